#include "window/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "ipc/ipc_server.h"
#include "os/process.h"

namespace velkor::window {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How often a later launch looks again for the socket of a host that is still starting.
constexpr std::chrono::milliseconds kConnectRetry{5};

// The id the hand-over's answer carries; the connection carries nothing else of ours.
constexpr int kHandOverId = 1;

#ifdef VELKOR_TEST_HOOKS
std::atomic<std::uint64_t> HAND_OVER_MISSES{0};
#endif

// The whole wait of a later launch. Builds with test hooks take VELKOR_TEST_HAND_OVER_MS instead
// when set, so that two launches at once on a busy machine are not decided by whether a
// sanitizer-built host reaches its socket within the few seconds a user would wait.
std::chrono::milliseconds hand_over_timeout() {
#ifdef VELKOR_TEST_HOOKS
  if (const auto ms = positive_decimal_from_environment("VELKOR_TEST_HAND_OVER_MS")) {
    return std::chrono::milliseconds(*ms);
  }
#endif
  return kHandOverTimeout;
}

// Milliseconds left until the deadline, rounded up, for poll.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// A connected, non-blocking descriptor for the socket at `path`; invalid while nothing accepts
// there (no socket yet, one left behind, a full backlog).
os::UniqueFd connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return os::UniqueFd();
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return os::UniqueFd();
  }
  return fd;
}

// Waits for the descriptor to be ready for `events` until the deadline; false when time is up.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

#ifdef VELKOR_TEST_HOOKS
std::uint64_t hand_over_misses() { return HAND_OVER_MISSES.load(); }
#endif

std::chrono::milliseconds hand_over_budget() {
  std::chrono::milliseconds age{0};
  const auto self = os::read_process_stat(::getpid());
  timespec now{};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // The start time counts clock ticks since boot, the clock CLOCK_BOOTTIME reads.
  if (self && ticks > 0 && ::clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
    const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    const long long started_ms = static_cast<long long>(self->start_time) * 1000 / ticks;
    age = std::chrono::milliseconds(std::max(0LL, now_ms - started_ms));
  }
  return std::max(kMinimumHandOver, hand_over_timeout() - age);
}

fs::path instance_lock_path(const fs::path& socket_path) {
  fs::path lock = socket_path;
  lock += ".lock";
  return lock;
}

Result<std::optional<os::UniqueFd>> try_instance_lock(const fs::path& path) {
  if (path.has_parent_path()) TRY_VOID(ipc::create_private_dirs(path.parent_path()));
  os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return err("Failed to open the instance lock " + path.string() + ": " + std::strerror(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<os::UniqueFd>();
    return err("Failed to lock " + path.string() + ": " + std::strerror(errno));
  }
  return std::optional<os::UniqueFd>(std::move(fd));
}

Result<void> hand_over_to_host(const fs::path& socket_path, const std::vector<std::string>& argv,
                               const std::string& cwd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto late = [&] {
    // Said as the whole time a launch waits, which the budget is a share of.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(hand_over_timeout()).count();
    return err("Velkor is already running but did not answer within " + std::to_string(seconds) +
               " seconds; not starting a second copy.");
  };

  // The lock holder may not have its socket yet (it is starting), or a socket of a killed host
  // may still lie there until the new holder replaces it.
  os::UniqueFd fd;
  while (!(fd = connect_to(socket_path)).valid()) {
#ifdef VELKOR_TEST_HOOKS
    HAND_OVER_MISSES.fetch_add(1);
#endif
    if (Clock::now() >= deadline) return late();
    std::this_thread::sleep_for(std::min<Clock::duration>(kConnectRetry, deadline - Clock::now()));
  }

  const Json message = {
      {"type", "shell"}, {"id", kHandOverId}, {"action", "second-instance"}, {"argv", argv}, {"cwd", cwd}};
  const std::string line = dump_lossy(message) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd.get(), POLLOUT, deadline)) return late();
    } else {
      return err("The running Velkor host closed the connection before answering.");
    }
  }

  // Events sent to every connection may come before the answer; they are passed over.
  std::string in;
  char chunk[4096];
  while (true) {
    for (size_t nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
      auto parsed = parse_json(std::string_view(in).substr(0, nl));
      in.erase(0, nl + 1);
      if (!parsed.ok()) continue;
      const Json* type = json_member(*parsed, "type");
      const Json* id = json_member(*parsed, "id");
      if (type == nullptr || *type != "reply" || id == nullptr || *id != kHandOverId) continue;
      if (const Json* error = json_member(*parsed, "error")) {
        return err("The running Velkor host refused the hand-over: " +
                   (error->is_string() ? error->get<std::string>() : dump_lossy(*error)));
      }
      return ok();
    }
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      in.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd.get(), POLLIN, deadline)) return late();
    } else {
      return err("The running Velkor host closed the connection before answering.");
    }
  }
}

}  // namespace velkor::window
