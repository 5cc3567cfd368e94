#include "browser/camoufox_bridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "browser/session_ids.h"
#include "common/keyed_locks.h"
#include "common/text.h"
#include "console/process_runner.h"
#include "console/shells.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "store/documents.h"
#include "store/http_client.h"
#include "update/signed_update.h"

extern char** environ;

namespace velkor::browser::camoufox_bridge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kMissingRuntimeText =
    "Bundled Camoufox runtime is missing or incomplete. Rebuild the Camoufox runtime with the runtime build "
    "command (or point VELKOR_CAMOUFOX_RUNTIME_DIR at a complete runtime folder), or reinstall Velkor.";
constexpr const char* kCancelledText = "Camoufox startup was cancelled because browser runtimes were cleaned up.";
constexpr const char* kTooLargeText = "Camoufox browser tool response was too large.";
constexpr const char* kProgramFolderName = "velkor-camoufox";
constexpr const char* kProgramFileName = "camoufox_bridge.py";
constexpr const char* kTokenVariable = "VELKOR_CAMOUFOX_TOKEN";
// The descriptor the bridge finds its bound loopback socket on.
constexpr int kListenFd = 3;

constexpr auto kReadinessLimit = 60s;
constexpr auto kReadinessPollPause = 350ms;
constexpr auto kToolTimeout = 30s;
constexpr auto kStatusProbeTimeout = 2s;
constexpr auto kStartProbeTimeout = 3s;
constexpr auto kShutdownRequestTimeout = 2s;
constexpr auto kShutdownExitWait = 5s;
constexpr auto kExitPollPause = 50ms;
constexpr auto kSecondProbePause = 200ms;
// Longer than this on one browser action means the bridge is stuck.
constexpr std::int64_t kStuckBusyMs = 40000;
constexpr std::size_t kMaxToolResponseBytes = 64u * 1024u * 1024u;
constexpr std::size_t kMaxHealthResponseBytes = 1024u * 1024u;
// How long an early-exit text waits for the rest of the bridge's standard error.
constexpr auto kStderrSettleWait = 1s;

std::atomic<std::int64_t> READINESS_LIMIT_MS{0};
std::atomic<std::int64_t> TOOL_TIMEOUT_MS{0};

std::chrono::milliseconds readiness_limit() {
  const auto ms = READINESS_LIMIT_MS.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kReadinessLimit);
}

std::chrono::milliseconds tool_timeout() {
  const auto ms = TOOL_TIMEOUT_MS.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kToolTimeout);
}

// ---- the bridge process ----

enum class PollState { kRunning, kExited, kFailed };

struct PollOutcome {
  PollState state = PollState::kRunning;
  int status = 0;     // waitpid's status when exited
  std::string error;  // when the poll failed
};

// One started bridge: its process (reaped at most once, by whoever polls or stops it first) and
// the capture of its standard error, which a drain thread fills for the bridge's whole life.
// Thread-safety: every member function may be called from any thread.
class BridgeChild {
 public:
  BridgeChild(pid_t pid, os::UniqueFd wake) : pid_(pid), wake_(std::move(wake)) {}
  BridgeChild(const BridgeChild&) = delete;
  BridgeChild& operator=(const BridgeChild&) = delete;

  pid_t pid() const { return pid_; }

  PollOutcome poll() {
    const std::lock_guard lock(reap_mu_);
    if (reaped_) return {PollState::kExited, status_, {}};
    int status = 0;
    const pid_t got = os::reap_child(pid_, &status, WNOHANG);
    if (got == 0) return {};
    if (got < 0) return {PollState::kFailed, 0, std::strerror(errno)};
    note_reaped(status);
    return {PollState::kExited, status_, {}};
  }

  // Ends the bridge, its descendants and its process group, and reaps it. A bridge that a poll
  // already reaped is never signalled (its id may name another process by now); only the members
  // its group still had when it was reaped are, each while it is still the same process.
  void kill_tree() {
    {
      const std::lock_guard lock(reap_mu_);
      if (!reaped_) {
        console::kill_process_tree(static_cast<std::uint32_t>(pid_));
        int status = 0;
        if (os::reap_child(pid_, &status, 0) == pid_) note_reaped(status);
      } else if (!group_left_.empty()) {
        for (const auto& member : group_left_) os::signal_same_process(member.pid, member.start_time, SIGTERM);
        std::this_thread::sleep_for(150ms);
        for (const auto& member : group_left_) os::signal_same_process(member.pid, member.start_time, SIGKILL);
        group_left_.clear();
      }
    }
    abandon_drain();
  }

  // The drain thread's side.
  void append_stderr(std::string_view bytes) {
    const std::lock_guard lock(err_mu_);
    console::append_bounded_process_output(err_, bytes);
  }
  void finish_drain() {
    {
      const std::lock_guard lock(err_mu_);
      drained_ = true;
    }
    err_cv_.notify_all();
  }
  int wake_fd() const { return wake_.get(); }

  // What the bridge wrote to standard error so far, after waiting a little for its end.
  std::string stderr_text(std::chrono::milliseconds wait) {
    std::unique_lock lock(err_mu_);
    err_cv_.wait_for(lock, wait, [&] { return drained_; });
    return err_.render();
  }

  void abandon_drain() {
    if (!wake_.valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  // Called with reap_mu_ held, right after the reap.
  void note_reaped(int status) {
    reaped_ = true;
    status_ = status;
    // Once the leader is gone its id may be reused; its group's members, started before, are
    // remembered by start time so a later stop can end them and nothing else.
    group_left_.clear();
    for (const auto& process : os::list_processes()) {
      if (process.pgid == pid_ && process.pid != pid_) group_left_.push_back(process);
    }
  }

  const pid_t pid_;
  os::UniqueFd wake_;
  std::mutex reap_mu_;
  bool reaped_ = false;
  int status_ = 0;
  std::vector<os::ProcessStat> group_left_;
  std::mutex err_mu_;
  std::condition_variable err_cv_;
  console::BoundedProcessOutput err_;
  bool drained_ = false;
};

// Reads the bridge's standard error into its capture until the pipe ends or the bridge is stopped
// (a process that escaped the stop may hold the pipe open for ever).
void start_stderr_drain(const std::shared_ptr<BridgeChild>& child, os::UniqueFd pipe) {
  try {
    std::thread([child, fd = pipe.release()] {
      os::UniqueFd owned(fd);
      char buf[8192];
      for (;;) {
        pollfd fds[2] = {{owned.get(), POLLIN, 0}, {child->wake_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, child->wake_fd() >= 0 ? 2 : 1, -1);
        if (ready < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t got = ::read(owned.get(), buf, sizeof buf);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          child->append_stderr(std::string_view(buf, static_cast<std::size_t>(got)));
          continue;
        }
        if (child->wake_fd() >= 0 && (fds[1].revents & POLLIN) != 0) break;
      }
      child->finish_drain();
    }).detach();
  } catch (const std::system_error&) {
    // No drain: the pipe closes here and the bridge's writes to standard error fail instead.
    child->finish_drain();
  }
}

std::string exit_status_text(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + " (" + (abbrev != nullptr ? "SIG" + std::string(abbrev) : "unknown") +
           ")";
  }
  return "exit status: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

// ---- the host's record of running bridges ----

struct CamoufoxSession {
  std::shared_ptr<BridgeChild> child;
  std::uint16_t port = 0;
  bool visible = false;
  std::string token;
  // A stand-in without a process (tests): stopping it runs this instead.
  std::function<void()> stand_in_stop;
};

using SessionMap = std::map<std::string, CamoufoxSession, std::less<>>;

struct Sessions {
  std::mutex mutex;
  SessionMap map;
};

// Never destroyed: bridges may still be stopped by a thread that outlives static destruction.
Sessions& sessions() {
  static auto* s = new Sessions();
  return *s;
}

std::unique_lock<std::mutex> session_guard() { return std::unique_lock<std::mutex>(sessions().mutex); }

// CAMOUFOX_LIFECYCLE_LOCKS: weak handles, so an id's mutex lives only while someone holds it.
KeyedLocks& lifecycle_locks() {
  static auto* l = new KeyedLocks();
  return *l;
}

std::atomic<std::uint64_t> CAMOUFOX_CLEANUP_GENERATION{0};

struct BridgeScript {
  std::mutex mutex;
  std::optional<fs::path> path;
};

BridgeScript& bridge_script() {
  static auto* b = new BridgeScript();
  return *b;
}

std::string normalize_session_id(std::string_view id) { return normalize_browser_session_id(std::string(id)); }

std::shared_ptr<std::mutex> lifecycle_lock(const std::string& id) { return lifecycle_locks().lock_for(id); }

// ---- HTTP ----

struct HttpClients {
  store::HttpClientCell probe;    // connect time-out 1 s
  store::HttpClientCell request;  // connect time-out 3 s
};

HttpClients& http_clients() {
  static auto* c = new HttpClients();
  return *c;
}

Result<std::shared_ptr<store::HttpClient>> http_client(bool probe) {
  auto& cell = probe ? http_clients().probe : http_clients().request;
  const long connect = probe ? 1 : 3;
  return store::detail::shared_http_client(cell, "Camoufox bridge", 0,
                                           [connect](const store::HttpClientSettings& settings) {
                                             auto adjusted = settings;
                                             adjusted.connect_timeout_seconds = connect;
                                             return store::HttpClient::build(adjusted);
                                           });
}

store::HttpRequest bridge_request(std::string method, std::uint16_t port, std::string_view path,
                                  const std::string& token, std::chrono::milliseconds timeout) {
  store::HttpRequest request;
  request.method = std::move(method);
  request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + token});
  if (request.method == "POST") request.headers.push_back({"Content-Type", "application/json"});
  request.follow_redirects = false;
  request.proxy = std::string();  // loopback: never through a proxy, whatever the environment says
  request.deadline = Clock::now() + timeout;
  return request;
}

std::string status_with_reason(long status) {
  const auto reason = update::http_reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

struct BridgeHealth {
  bool ok = false;
  bool fatal = false;
  bool starting = false;
  std::int64_t busy_for_ms = 0;
  std::optional<std::string> error;
};

BridgeHealth read_health(const Json& body) {
  BridgeHealth health;
  const auto flag = [&](const char* key) {
    const Json* value = json_member(body, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
  };
  health.ok = flag("ok");
  health.fatal = flag("fatal");
  health.starting = flag("starting");
  if (const Json* busy = json_member(body, "busyForMs"); busy != nullptr) {
    if (busy->is_number_unsigned()) {
      health.busy_for_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(busy->get<std::uint64_t>(), INT64_MAX));
    } else if (busy->is_number_integer() && busy->get<std::int64_t>() >= 0) {
      health.busy_for_ms = busy->get<std::int64_t>();
    }
  }
  if (const Json* error = json_member(body, "error"); error != nullptr && error->is_string()) {
    health.error = error->get<std::string>();
  }
  return health;
}

Result<BridgeHealth> bridge_health(std::uint16_t port, const std::string& token, std::chrono::milliseconds timeout) {
  TRY(auto client, http_client(true));
  auto request = bridge_request("GET", port, "/health", token, timeout);
  request.max_body_bytes = kMaxHealthResponseBytes;
  auto response = client->perform(request);
  if (!response.ok()) return err("Camoufox bridge health check failed: " + response.error());
  const long status = response->status;
  if (status < 200 || status > 299) {
    return err("Camoufox bridge health check returned HTTP " + status_with_reason(status) + ".");
  }
  auto body = parse_json(response->body);
  if (!body.ok()) return err("Camoufox bridge health response was invalid JSON: " + body.error());
  return read_health(*body);
}

// ---- stopping ----

void kill_child_process_tree(const CamoufoxSession& record) {
  if (record.child) record.child->kill_tree();
}

void stop_session(const CamoufoxSession& record) {
  if (record.stand_in_stop) {
    try {
      record.stand_in_stop();
    } catch (...) {
    }
    return;
  }
  if (!record.child) return;
  bool told = false;
  if (auto client = http_client(false); client.ok()) {
    auto request = bridge_request("POST", record.port, "/shutdown", record.token, kShutdownRequestTimeout);
    request.body = "{}";
    request.max_body_bytes = kMaxHealthResponseBytes;
    auto response = (*client)->perform(request);
    told = response.ok() && response->status >= 200 && response->status <= 299;
  }
  if (told) {
    const auto deadline = Clock::now() + kShutdownExitWait;
    for (;;) {
      const auto polled = record.child->poll();
      if (polled.state != PollState::kRunning) break;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kExitPollPause);
    }
  }
  // Also after an orderly exit: what the bridge started in its group (the browser) goes with it.
  kill_child_process_tree(record);
}

std::optional<CamoufoxSession> take_session(const std::string& id) {
  auto guard = session_guard();
  auto& map = sessions().map;
  const auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  CamoufoxSession record = std::move(it->second);
  map.erase(it);
  return record;
}

void reap_session(const std::string& id) {
  if (auto record = take_session(id)) stop_session(*record);
}

// ---- the runtime folder ----

std::optional<fs::path> runtime_interpreter(const fs::path& folder) {
  std::error_code ec;
  for (const auto& candidate : {folder / "python" / "python.exe", folder / "python" / "bin" / "python3",
                                folder / "python" / "bin" / "python"}) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> runtime_browser_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path browser = folder / "browser";
  const bool executable = fs::is_regular_file(browser / "camoufox.exe", ec) ||
                          fs::is_regular_file(browser / "camoufox-bin", ec) || fs::exists(browser / "Camoufox.app", ec);
  if (executable && fs::is_regular_file(browser / "version.json", ec)) return browser;
  return std::nullopt;
}

// ---- the private program file ----

Result<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

// True when the file in the folder is ours, private, and holds exactly the program.
bool program_file_current(int dir_fd) {
  os::UniqueFd fd(::openat(dir_fd, kProgramFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return false;
  }
  const auto expected = bridge_program();
  if (static_cast<std::size_t>(st.st_size) != expected.size()) return false;
  std::string got(expected.size(), '\0');
  std::size_t done = 0;
  while (done < got.size()) {
    const ssize_t n = ::read(fd.get(), got.data() + done, got.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return got == expected;
}

Result<fs::path> ensure_program_file(const fs::path& folder) {
  auto& script = bridge_script();
  const std::lock_guard lock(script.mutex);
  const auto folder_error = [&](const std::string& why) {
    return err("Failed to create Camoufox bridge directory " + folder.string() + ": " + why);
  };
  if (const auto made = store::make_private_dirs(folder); !made.ok()) return folder_error(made.error());
  // A link in the folder's place is refused rather than followed.
  os::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return folder_error(std::strerror(errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return folder_error(std::strerror(errno));
  if (st.st_uid != ::geteuid()) return folder_error("the folder belongs to another user");
  if ((st.st_mode & 0077) != 0 && ::fchmod(dir.get(), 0700) != 0) return folder_error(std::strerror(errno));

  const fs::path path = folder / kProgramFileName;
  if (!program_file_current(dir.get())) {
    const auto file_error = [&](const std::string& why) {
      return err("Failed to write Camoufox bridge script " + path.string() + ": " + why);
    };
    const std::string temp = std::string(".") + kProgramFileName + "." + std::to_string(::getpid()) + ".tmp";
    (void)::unlinkat(dir.get(), temp.c_str(), 0);
    os::UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return file_error(std::strerror(errno));
    auto wrote = write_all_fd(out.get(), bridge_program());
    if (wrote.ok() && ::fsync(out.get()) != 0) wrote = err(std::strerror(errno));
    out.reset();
    if (wrote.ok() && ::renameat(dir.get(), temp.c_str(), dir.get(), kProgramFileName) != 0) {
      wrote = err(std::strerror(errno));
    }
    if (!wrote.ok()) {
      (void)::unlinkat(dir.get(), temp.c_str(), 0);
      return file_error(wrote.error());
    }
  }
  script.path = path;
  return path;
}

// The folder the program copy lives in: beside the profile base (in the runtime folder), else a
// private folder of this user.
Result<fs::path> program_folder(const std::optional<fs::path>& profile_base) {
  if (profile_base && !profile_base->empty() && profile_base->has_parent_path()) {
    return profile_base->parent_path() / kProgramFolderName;
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      return fs::path(xdg) / kProgramFolderName;
    }
  }
  // One fresh folder per host process: nothing in the shared temporary folder is trusted.
  static std::mutex made_mutex;
  static std::optional<fs::path> made;
  const std::lock_guard lock(made_mutex);
  if (made) return *made / kProgramFolderName;
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "velkor-camoufox-XXXXXX").string();
  if (ec) pattern = "/tmp/velkor-camoufox-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err("Failed to create Camoufox bridge directory " + pattern + ": " + std::strerror(errno));
  }
  made = fs::path(pattern);
  return *made / kProgramFolderName;
}

// ---- starting ----

struct BoundListener {
  os::UniqueFd fd;
  std::uint16_t port = 0;
};

Result<BoundListener> bind_loopback() {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err(std::string("Failed to reserve a local Camoufox bridge port: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return err(std::string("Failed to reserve a local Camoufox bridge port: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return err(std::string("Failed to read reserved Camoufox bridge port: ") + std::strerror(errno));
  }
  BoundListener listener;
  listener.port = ntohs(address.sin_port);
  // dup2 onto the same number would leave close-on-exec set, so the socket never sits on 3 here.
  if (fd.get() == kListenFd) {
    os::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kListenFd + 1));
    if (!moved.valid()) {
      return err(std::string("Failed to reserve a local Camoufox bridge port: ") + std::strerror(errno));
    }
    fd = std::move(moved);
  }
  listener.fd = std::move(fd);
  return listener;
}

Result<std::string> new_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string("Failed to launch Camoufox bridge: no random bytes for its access token: ") +
                 std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (const unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

struct Launch {
  std::string interpreter;
  fs::path program;
  std::uint16_t port = 0;
  int listen_fd = -1;
  std::vector<std::string> env;
};

Result<pid_t> spawn_bridge(const Launch& launch, int stderr_fd) {
  const std::vector<std::string> args = {
      launch.interpreter, launch.program.string(),   "--port",       std::to_string(launch.port),
      "--listen-fd",      std::to_string(kListenFd), "--parent-pid", std::to_string(::getpid())};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : launch.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const os::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return err(std::strerror(errno));
  const std::optional<rlimit> limit = os::children_open_file_limit();
  // A bare name is looked up on PATH, as a developer's VELKOR_CAMOUFOX_PYTHON=python3 expects.
  pid_t pid = -1;
  const int code = os::start_forked(
      launch.interpreter, argv.data(), envp.data(),
      [&]() noexcept {
        if (const int code = os::own_group_with_streams(null_fd.get(), null_fd.get(), stderr_fd); code != 0) {
          return code;
        }
        if (::dup2(launch.listen_fd, kListenFd) < 0) return errno;
        return os::keep_only_child_descriptors(kListenFd, limit);
      },
      pid);
  if (code != 0) return err(std::strerror(code));
  return pid;
}

// "{first}. {second}", with the first text's own closing full stop not doubled.
std::string sentence_then(std::string_view first, std::string_view second) {
  while (!first.empty() && first.back() == '.') first.remove_suffix(1);
  return std::string(first) + ". " + std::string(second);
}

Result<void> start_browser_locked(const std::string& id, const std::optional<fs::path>& runtime_dir,
                                  const std::optional<fs::path>& profile_base,
                                  const std::optional<std::string>& template_id, bool visible) {
  if (get_status(id).running) return ok();
  reap_session(id);
  const std::uint64_t generation = CAMOUFOX_CLEANUP_GENERATION.load();

  TRY(BoundListener listener, bind_loopback());
  TRY(fs::path folder, program_folder(profile_base));
  TRY(fs::path program, ensure_program_file(folder));

  std::optional<fs::path> interpreter_found;
  std::optional<fs::path> browser_folder;
  if (runtime_dir) {
    interpreter_found = runtime_interpreter(*runtime_dir);
    browser_folder = runtime_browser_folder(*runtime_dir);
  }
  std::string interpreter;
  if (const char* python = std::getenv("VELKOR_CAMOUFOX_PYTHON"); python != nullptr) {
    interpreter = python;
  } else if (const char* plain = std::getenv("VELKOR_PYTHON"); plain != nullptr) {
    interpreter = plain;
  } else {
    if (!interpreter_found || !browser_folder) return err(kMissingRuntimeText);
    interpreter = interpreter_found->string();
  }

  TRY(std::string token, new_token());
  console::ChildEnvironment env = console::ChildEnvironment::from_host();
  // The child gets exactly what this start decided, not what the host happened to inherit.
  for (const char* name :
       {"VELKOR_CAMOUFOX_BROWSER_DIR", "VELKOR_CAMOUFOX_PROFILE_BASE", "VELKOR_CAMOUFOX_PROFILE_TEMPLATE_ID"}) {
    env.remove(name);
  }
  if (browser_folder) env.set("VELKOR_CAMOUFOX_BROWSER_DIR", browser_folder->string());
  if (profile_base && !is_blank(profile_base->string()))
    env.set("VELKOR_CAMOUFOX_PROFILE_BASE", profile_base->string());
  if (template_id && !is_blank(*template_id)) {
    env.set("VELKOR_CAMOUFOX_PROFILE_TEMPLATE_ID", std::string(trim_unicode(*template_id)));
  }
  env.set("VELKOR_CAMOUFOX_SESSION_ID", id);
  env.set("VELKOR_CAMOUFOX_VISIBLE", visible ? "1" : "0");
  env.set(kTokenVariable, token);
  if (interpreter_found) env.set("PYTHONNOUSERSITE", "1");

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return err(
        std::string("Failed to launch Camoufox bridge. ") + kMissingRuntimeText +
        " Set VELKOR_CAMOUFOX_PYTHON or VELKOR_PYTHON only for local development. Details: " + std::strerror(errno));
  }
  os::UniqueFd err_read(err_pipe[0]);
  os::UniqueFd err_write(err_pipe[1]);
  os::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  Launch launch{interpreter, program, listener.port, listener.fd.get(), env.entries()};
  auto spawned = spawn_bridge(launch, err_write.get());
  err_write.reset();
  // The bridge holds the socket now; the host's copy would only keep the port open after it ends.
  listener.fd.reset();
  if (!spawned.ok()) {
    return err(std::string("Failed to launch Camoufox bridge. ") + kMissingRuntimeText +
               " Set VELKOR_CAMOUFOX_PYTHON or VELKOR_PYTHON only for local development. Details: " + spawned.error());
  }

  CamoufoxSession record;
  record.child = std::make_shared<BridgeChild>(*spawned, std::move(wake));
  record.port = listener.port;
  record.visible = visible;
  record.token = token;
  start_stderr_drain(record.child, std::move(err_read));

  const auto fail = [&](std::string text) -> Result<void> {
    kill_child_process_tree(record);
    return err(std::move(text));
  };

  const auto started = Clock::now();
  const auto limit = readiness_limit();
  std::string last_problem;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(kReadinessPollPause);
    if (Clock::now() - started >= limit) {
      return fail("Timed out waiting for Camoufox bridge to start. " +
                  sentence_then(last_problem, kMissingRuntimeText));
    }
    const auto polled = record.child->poll();
    if (polled.state == PollState::kFailed) return fail("Failed to inspect Camoufox bridge process: " + polled.error);
    if (polled.state == PollState::kExited) {
      const std::string output(trim_unicode(record.child->stderr_text(kStderrSettleWait)));
      const std::string details = output.empty() ? "" : " Error details: " + output;
      return fail("Camoufox bridge exited before it became ready (" + exit_status_text(polled.status) + ")." + details +
                  " " + kMissingRuntimeText);
    }
    auto health = bridge_health(record.port, record.token, kStartProbeTimeout);
    if (!health.ok()) {
      last_problem = health.error();
      continue;
    }
    if (health->ok) break;
    if (health->fatal) {
      return fail(sentence_then(health->error.value_or("Camoufox browser failed to start."), kMissingRuntimeText));
    }
    last_problem = health->error      ? *health->error
                   : health->starting ? "Camoufox bridge is still starting."
                                      : "Camoufox bridge health check failed.";
  }

  if (CAMOUFOX_CLEANUP_GENERATION.load() != generation) return fail(kCancelledText);
  {
    auto guard = session_guard();
    sessions().map.insert_or_assign(id, std::move(record));
  }
  return ok();
}

}  // namespace

Result<void> start_browser(std::string_view session_id, const BrowserStartOptions& options) {
  const std::string id = normalize_session_id(session_id);
  const auto lifecycle = lifecycle_lock(id);
  const std::lock_guard hold(*lifecycle);
  if (options.still_wanted && !options.still_wanted())
    return err(ErrorKind::kCancelled, std::string(kStartWithdrawnText));
  return start_browser_locked(id, options.runtime_dir, options.profile_base, options.template_id, options.visible);
}

BridgeStatus get_status(std::string_view session_id) {
  const std::string id = normalize_session_id(session_id);
  auto guard = session_guard();
  auto& map = sessions().map;
  const auto it = map.find(id);
  if (it == map.end()) return {};
  const auto drop = [&]() -> BridgeStatus {
    CamoufoxSession record = std::move(it->second);
    map.erase(it);
    guard.unlock();
    stop_session(record);
    return {};
  };
  const CamoufoxSession& record = it->second;
  if (!record.child) return drop();  // a stand-in has no process to probe
  if (record.child->poll().state != PollState::kRunning) return drop();
  auto health = bridge_health(record.port, record.token, kStatusProbeTimeout);
  if (health.ok() && health->fatal) return drop();
  if (!health.ok() || !health->ok) {
    std::this_thread::sleep_for(kSecondProbePause);
    health = bridge_health(record.port, record.token, kStatusProbeTimeout);
    if (!health.ok() || !health->ok) return drop();
  }
  if (health->busy_for_ms > kStuckBusyMs) return drop();
  BridgeStatus status;
  status.running = true;
  status.mode = record.visible ? "stealth-visible" : "stealth-headless";
  status.pid = static_cast<std::uint32_t>(record.child->pid());
  return status;
}

Result<Json> call_tool(std::string_view session_id, std::string_view tool_name, const Json& args) {
  const std::string id = normalize_session_id(session_id);
  std::uint16_t port = 0;
  std::string token;
  {
    auto guard = session_guard();
    const auto it = sessions().map.find(id);
    if (it == sessions().map.end()) return err("Camoufox browser session " + id + " is not started.");
    port = it->second.port;
    token = it->second.token;
  }
  TRY(auto client, http_client(false));
  auto request = bridge_request("POST", port, "/tool", token, tool_timeout());
  // {"args", "toolName"} written from the arguments where they are: an object holding a copy of
  // them would wait with the call as long as the browser takes.
  request.body = "{\"args\":";
  append_json_lossy(request.body, args);
  request.body += ",\"toolName\":";
  append_json_lossy(request.body, Json(std::string(tool_name)));
  request.body += '}';
  request.max_body_bytes = kMaxToolResponseBytes;
  auto response = client->perform(request);
  const std::string tool(tool_name);
  const auto session_text = [&](const char* reason) {
    return "Camoufox browser session " + id + " is not started (" + reason +
           "). Retry the browser action to relaunch it.";
  };
  if (!response.ok()) {
    const std::string& error = response.error();
    if (response.error_kind() == ErrorKind::kTooLarge) return err(kTooLargeText);
    if (response.error_kind() == ErrorKind::kTimedOut) {
      auto health = bridge_health(port, token, kStatusProbeTimeout);
      if (!health.ok() || !health->ok || health->busy_for_ms > kStuckBusyMs) {
        reap_session(id);
        return err("Camoufox browser tool failed (" + tool +
                   "): " + session_text("the bridge stopped responding and was recycled"));
      }
      return err("Camoufox browser tool timed out (" + tool +
                 "): the browser is still busy with a previous action. Wait a moment and retry, or use a "
                 "simpler action.");
    }
    reap_session(id);
    return err("Camoufox browser tool failed (" + tool + "): " + error + ". " +
               session_text("the bridge process exited"));
  }
  auto parsed = parse_json(response->body);
  if (!parsed.ok()) return err("Camoufox browser tool response was invalid JSON: " + parsed.error());
  if (response->status < 200 || response->status > 299) {
    return err("Camoufox browser tool returned HTTP " + std::to_string(response->status) + ": " + dump_lossy(*parsed));
  }
  return std::move(parsed).value();
}

void stop_browser(std::string_view session_id) {
  const std::string id = normalize_session_id(session_id);
  const auto lifecycle = lifecycle_lock(id);
  const std::lock_guard hold(*lifecycle);
  reap_session(id);
}

void stop_browser_and_hold(std::string_view session_id, const std::function<void()>& body) {
  const std::string id = normalize_session_id(session_id);
  const auto lifecycle = lifecycle_lock(id);
  const std::lock_guard hold(*lifecycle);
  reap_session(id);
  if (body) body();
}

namespace {

std::size_t stop_matching(const std::function<bool(const std::string&)>& matches) {
  std::vector<CamoufoxSession> taken;
  {
    auto guard = session_guard();
    auto& map = sessions().map;
    for (auto it = map.begin(); it != map.end();) {
      if (matches(it->first)) {
        taken.push_back(std::move(it->second));
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& record : taken) stop_session(record);
  return taken.size();
}

}  // namespace

std::size_t stop_profile_family(std::string_view session_id) {
  const std::string id = normalize_session_id(session_id);
  const std::string family = id + "::";
  return stop_matching([&](const std::string& key) { return key == id || key.rfind(family, 0) == 0; });
}

std::size_t stop_sessions_with_prefix(std::string_view prefix) {
  if (prefix.empty()) return 0;
  const std::string exact(prefix);
  return stop_matching([&](const std::string& key) { return key.rfind(exact, 0) == 0; });
}

std::function<void()> take_all_browsers() {
  CAMOUFOX_CLEANUP_GENERATION.fetch_add(1);
  auto taken = std::make_shared<SessionMap>();
  {
    auto guard = session_guard();
    taken->swap(sessions().map);
  }
  if (taken->empty()) return {};
  return [taken] {
    for (const auto& [id, record] : *taken) stop_session(record);
  };
}

void stop_all_browsers() {
  if (auto stop = take_all_browsers()) stop();
}

bool session_registered(std::string_view session_id) {
  const std::string id = normalize_session_id(session_id);
  auto guard = session_guard();
  return sessions().map.find(id) != sessions().map.end();
}

std::optional<fs::path> bundled_camoufox_runtime_dir(const fs::path& resource_dir) {
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("VELKOR_CAMOUFOX_RUNTIME_DIR"); env != nullptr) candidates.emplace_back(env);
  if (!resource_dir.empty()) candidates.push_back(resource_dir / "camoufox");
  for (const auto& candidate : candidates) {
    if (camoufox_runtime_complete(candidate)) return candidate;
  }
  return std::nullopt;
}

bool camoufox_runtime_complete(const fs::path& folder) {
  return runtime_interpreter(folder).has_value() && runtime_browser_folder(folder).has_value();
}

#ifdef VELKOR_TEST_HOOKS
void set_readiness_limit_for_testing(std::chrono::milliseconds limit) { READINESS_LIMIT_MS.store(limit.count()); }
void set_tool_timeout_for_testing(std::chrono::milliseconds limit) { TOOL_TIMEOUT_MS.store(limit.count()); }

bool register_session_for_testing(std::string_view session_id, std::function<void()> on_stop) {
  CamoufoxSession record;
  record.stand_in_stop = on_stop ? std::move(on_stop) : [] {};
  auto guard = session_guard();
  return sessions().map.try_emplace(normalize_session_id(session_id), std::move(record)).second;
}
#endif

}  // namespace velkor::browser::camoufox_bridge
