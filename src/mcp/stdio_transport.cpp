#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_limits.h"
#include "common/text.h"
#include "console/process_runner.h"
#include "console/shells.h"
#include "mcp/bounded_text.h"
#include "os/process.h"

extern char** environ;

namespace velkor::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using namespace std::chrono_literals;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr auto kKillPause = 150ms;
// Time-outs beyond this are treated as this, so clock arithmetic cannot overflow.
constexpr auto kLongestWait = std::chrono::hours(24 * 365);
constexpr const char* kTimedOutCause = "the MCP server did not answer in time";
constexpr const char* kEarlyEndCause = "failed to fill whole buffer";
constexpr const char* kInvalidUtf8Cause = "stream did not contain valid UTF-8";
// A message within the byte limit may still hold more values than the host takes, or take more
// memory once parsed; it is refused before it is built.
constexpr JsonBounds kMessageBounds{.subject = "MCP message", .invalid_prefix = "Failed to parse MCP message JSON: "};
constexpr JsonBounds kPayloadBounds{.subject = "MCP message", .invalid_prefix = "Failed to parse MCP payload JSON: "};

std::string over_limit_cause() {
  std::string cause = "larger than the 64 MiB limit (";
  cause += std::to_string(kMaxMcpMessageBytes);
  cause += " bytes)";
  return cause;
}

// Milliseconds a poll may wait for the deadline: -1 without one, 0 once it has passed.
int poll_wait_ms(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// A write to a pipe whose reader has gone raises SIGPIPE on the writing thread, which would end
// the host. While this is alive SIGPIPE is blocked on this thread; on the way out a SIGPIPE that
// the writes raised is taken off the thread before the old mask comes back, so the write's
// EPIPE error is all that is left of it.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Writes all of data; the cause of a failure otherwise. With a deadline, each piece waits for
// room in the pipe until then, and pieces are no larger than the pipe's atomic size, so a write
// that poll allowed cannot block: a server that stopped reading cannot hold the caller.
std::optional<std::string> write_all(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    std::size_t piece = data.size();
    if (deadline) {
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, poll_wait_ms(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::string(std::strerror(errno));
      }
      if (ready == 0) return std::string(kTimedOutCause);
      piece = std::min<std::size_t>(piece, PIPE_BUF);
    }
    const ssize_t wrote = ::write(fd, data.data(), piece);
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::string(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return std::nullopt;
}

Result<void> write_body_until(int fd, std::string_view body, McpStdioFraming framing, const Deadline& deadline) {
  SigpipeBlock no_sigpipe;
  if (framing == McpStdioFraming::kContentLength) {
    const std::string header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (auto cause = write_all(fd, header, deadline)) return err("Failed to write MCP header: " + *cause);
    if (auto cause = write_all(fd, body, deadline)) return err("Failed to write MCP payload: " + *cause);
    return ok();
  }
  if (auto cause = write_all(fd, body, deadline)) return err("Failed to write MCP payload: " + *cause);
  if (auto cause = write_all(fd, "\n", deadline)) return err("Failed to write MCP newline: " + *cause);
  return ok();
}

Result<void> write_message_until(int fd, const Json& message, McpStdioFraming framing, const Deadline& deadline) {
  return write_body_until(fd, dump_lossy(message), framing, deadline);
}

Json notification(std::string_view method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
}

void shutdown_until(int fd, McpStdioFraming framing, const Deadline& deadline) {
  const Json request{{"id", "shutdown-1"}, {"jsonrpc", "2.0"}, {"method", "shutdown"}, {"params", Json::object()}};
  (void)write_message_until(fd, request, framing, deadline);
  (void)write_message_until(fd, notification("exit", Json::object()), framing, deadline);
}

// Removes every trailing CR and LF.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// An unsigned 64-bit decimal, one leading '+' allowed, with the usual causes of failure.
Result<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty()) return err("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return err("invalid digit found in string");
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return err("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return err("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

#ifdef VELKOR_TEST_HOOKS
std::mutex& signal_observer_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::function<void(pid_t, McpChildEvent)>& signal_observer() {
  static auto* observer = new std::function<void(pid_t, McpChildEvent)>();
  return *observer;
}

void observe_child(pid_t pid, McpChildEvent event) {
  std::lock_guard lock(signal_observer_mutex());
  if (signal_observer()) signal_observer()(pid, event);
}
#endif

// The started server, its process group and whatever it started. Signals go out only while the
// server is not yet reaped, under the same lock that marks it reaped, so neither the watchdog nor
// a late caller can signal an id or group that the system may have handed on.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}

  // Sends the signal to the server's group, to the server, and to every process found below it,
  // now or at an earlier call (such a process may have left the group or lost its parent since);
  // those are signalled only while each is still the same process.
  void signal_all(int signal) {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    collect_locked();
#ifdef VELKOR_TEST_HOOKS
    observe_child(pid_, McpChildEvent::kSignalled);
#endif
    ::kill(-pid_, signal);
    ::kill(pid_, signal);
    for (const auto& [id, started] : found_) {
      if (id != pid_) (void)os::signal_same_process(id, started, signal);
    }
  }

  // Records the processes the server has started, while it still runs to be their parent: one
  // that leaves the group is found by its parent alone, and loses it when the server exits.
  void note_tree() {
    std::lock_guard lock(mu_);
    if (!reaped_) collect_locked();
  }

  // Waits for the server to end (without taking its status, so its id stays reserved while the
  // lock is taken), then reaps it. Once.
  void reap() {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (reaped_) return;
    int status = 0;
    (void)os::reap_child(pid_, &status, 0);
    reaped_ = true;
#ifdef VELKOR_TEST_HOOKS
    observe_child(pid_, McpChildEvent::kReaped);
#endif
  }

  // Whether the server has ended, without waiting and without reaping it: its id stays reserved,
  // so a later signal_all still reaches only what it started. Ended once reaped.
  Result<bool> ended() {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno != EINTR) return err(std::strerror(errno));
    }
    return info.si_pid != 0;
  }

  pid_t pid() const { return pid_; }

 private:
  void collect_locked() {
    if (collect_tree_locked()) return;
    collect_by_scan_locked();
  }

  // The server's tree read through the kernel's child lists, starting from the server and from
  // every process found before that is still the same: the group itself is signalled whole, so
  // only what is below these matters. False when the kernel keeps no child lists.
  bool collect_tree_locked() {
    const pid_t host = ::getpid();
    std::vector<pid_t> queue{pid_};
    for (const auto& [id, started] : found_) {
      const auto stat = os::read_process_stat(id);
      if (stat && stat->start_time == started) queue.push_back(id);
    }
    std::set<pid_t> seen;
    while (!queue.empty()) {
      const pid_t at = queue.back();
      queue.pop_back();
      if (!seen.insert(at).second) continue;
      auto children = os::list_child_processes(at);
      if (!children) return false;
      queue.insert(queue.end(), children->begin(), children->end());
    }
    for (const pid_t id : seen) {
      if (id <= 1 || id == host || id == pid_) continue;
      const auto stat = os::read_process_stat(id);
      if (stat && stat->state != 'Z') found_[id] = stat->start_time;
    }
    return true;
  }

  // Every process read, for kernels without child lists: members of the group and everything
  // below them or below what was found before.
  void collect_by_scan_locked() {
    const pid_t host = ::getpid();
    const auto procs = os::list_processes();
    std::multimap<pid_t, const os::ProcessStat*> children;
    std::set<pid_t> members = {pid_};
    for (const auto& p : procs) {
      children.emplace(p.ppid, &p);
      if (p.pgid == pid_) members.insert(p.pid);
    }
    for (const auto& p : procs) {
      const auto known = found_.find(p.pid);
      if (known != found_.end() && known->second == p.start_time) members.insert(p.pid);
    }
    std::vector<pid_t> queue(members.begin(), members.end());
    while (!queue.empty()) {
      const pid_t at = queue.back();
      queue.pop_back();
      const auto [first, last] = children.equal_range(at);
      for (auto it = first; it != last; ++it) {
        if (members.insert(it->second->pid).second) queue.push_back(it->second->pid);
      }
    }
    for (const auto& p : procs) {
      if (p.pid <= 1 || p.pid == host || p.state == 'Z' || members.count(p.pid) == 0) continue;
      // Found as a member now, so an id recorded earlier for a process since gone is ours again.
      found_[p.pid] = p.start_time;
    }
  }

  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  std::map<pid_t, unsigned long long> found_;
};

// Arms a thread that, unless stopped first, marks the time-out and ends the server's whole tree:
// TERM, a pause, then KILL.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<ChildGuard> child, std::chrono::seconds timeout) : state_(std::make_shared<State>()) {
    const auto wait = std::min<std::chrono::seconds>(std::max<std::chrono::seconds>(timeout, 0s),
                                                     std::chrono::duration_cast<std::chrono::seconds>(kLongestWait));
    try {
      std::thread([state = state_, child = std::move(child), wait] {
        {
          std::unique_lock lock(state->mu);
          if (state->cv.wait_for(lock, wait, [&] { return state->stopped; })) return;
          state->timed_out = true;
        }
        child->signal_all(SIGTERM);
        std::this_thread::sleep_for(kKillPause);
        child->signal_all(SIGKILL);
      }).detach();
    } catch (const std::system_error&) {
      // No watchdog: the readers' deadline still bounds the exchange.
    }
  }
  ~Watchdog() { (void)stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the thread if it has not fired; whether it fired.
  bool stop() {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->cv.notify_all();
    return state_->timed_out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool timed_out = false;
  };
  std::shared_ptr<State> state_;
};

// The program a bare command names: the first PATH folder holding a regular file of that name
// (made absolute, since the child starts in its own folder), else the command unchanged.
std::string resolve_program(const std::string& command) {
  if (command.find('/') != std::string::npos) return command;
  const char* path = std::getenv("PATH");
  if (path == nullptr || !utf8_valid(path)) return command;
  const auto found = os::first_file_on_path(command);
  if (!found) return command;
  std::error_code ec;
  return utf8_lossy(std::filesystem::absolute(*found, ec).string());
}

// Reads the server's standard error to its end and writes what it held as one diagnostic.
void start_stderr_drain(os::UniqueFd pipe, const std::string& name) {
  const int fd = pipe.get();
  try {
    std::thread([fd, name] {
      const console::BoundedProcessOutput capture = console::read_bounded_process_output(os::UniqueFd(fd));
      const std::string text = capture.render();
      if (is_blank(text)) return;
      const std::string line = "[mcp-stderr " + name + "] " + text + "\n";
      (void)write_all(STDERR_FILENO, line, std::nullopt);
    }).detach();
    (void)pipe.release();
  } catch (const std::system_error&) {
    // No drain: the pipe closes here, and the server's writes to standard error fail instead.
  }
}

Result<std::pair<os::UniqueFd, os::UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::strerror(errno));
  return std::pair{os::UniqueFd(fds[0]), os::UniqueFd(fds[1])};
}

Result<McpSpawnedServer> spawn_child(const McpServerConfig& server) {
  os::await_child_environment();
  TRY(auto in_pipe, make_pipe());
  TRY(auto out_pipe, make_pipe());
  TRY(auto err_pipe, make_pipe());

  console::ChildEnvironment env = console::ChildEnvironment::from_host();
  const char* host_path = std::getenv("PATH");
  if (host_path != nullptr && utf8_valid(host_path)) env.set("PATH", host_path);
  for (const auto& [name, value] : server.env) env.set(name, value);
  std::vector<char*> envp;
  for (const auto& entry : env.entries()) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const std::string program = resolve_program(server.command);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : server.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const std::optional<rlimit> limit = os::children_open_file_limit();
  pid_t pid = -1;
  const int code = os::start_forked(
      program, argv.data(), envp.data(),
      [&]() noexcept {
        const int code = os::own_group_with_streams(in_pipe.first.get(), out_pipe.second.get(), err_pipe.second.get());
        if (code != 0) return code;
        if (server.cwd && ::chdir(server.cwd->c_str()) != 0) return errno;
        return os::keep_only_child_descriptors(-1, limit);
      },
      pid);
  if (code != 0) return err(std::strerror(code));
  McpSpawnedServer spawned;
  spawned.pid = pid;
  spawned.input = std::move(in_pipe.second);
  spawned.output = std::move(out_pipe.first);
  start_stderr_drain(std::move(err_pipe.first), server.name);
  return spawned;
}

}  // namespace

// ---- reading ----

struct McpMessageReader::Impl {
  os::UniqueFd fd;
  std::array<char, kReadBufferBytes> buf{};
  std::size_t pos = 0;
  std::size_t len = 0;
  Deadline deadline;
  bool deadline_passed = false;

  // Bytes ready in the buffer, 0 at the end of the stream, or the cause of a failure.
  Result<std::size_t> fill() {
    while (pos == len) {
      if (deadline) {
        pollfd pfd{fd.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, poll_wait_ms(deadline));
        if (ready < 0) {
          if (errno == EINTR) continue;
          return err(std::strerror(errno));
        }
        if (ready == 0) {
          deadline_passed = true;
          return err(kTimedOutCause);
        }
      }
      const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return err(std::strerror(errno));
      }
      if (got == 0) return std::size_t{0};
      pos = 0;
      len = static_cast<std::size_t>(got);
    }
    return len - pos;
  }

  // One line with its LF; nullopt when the stream ended before any byte. A line longer than the
  // message limit fails before more of it is kept.
  Result<std::optional<std::string>> read_line() {
    std::string line;
    while (true) {
      TRY(const std::size_t available, fill());
      if (available == 0) {
        if (line.empty()) return std::optional<std::string>();
        break;
      }
      const char* start = buf.data() + pos;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
      const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - start) + 1 : available;
      line.append(start, take);
      pos += take;
      if (line.size() - (newline != nullptr ? 1 : 0) > kMaxMcpMessageBytes)
        return err("the message is " + over_limit_cause());
      if (newline != nullptr) break;
    }
    if (!utf8_valid(line)) return err(kInvalidUtf8Cause);
    return std::optional<std::string>(std::move(line));
  }

  Result<void> read_exact(std::string& out, std::size_t count) {
    out.clear();
    out.reserve(count);
    while (out.size() < count) {
      TRY(const std::size_t available, fill());
      if (available == 0) return err(kEarlyEndCause);
      const std::size_t take = std::min(available, count - out.size());
      out.append(buf.data() + pos, take);
      pos += take;
    }
    return ok();
  }

  Result<Json> read_newline_message() {
    auto line = read_line();
    if (!line.ok()) return err("Failed to read MCP message: " + line.error());
    if (!line.value()) return err("MCP server closed the stream unexpectedly");
    auto parsed = parse_json_bounded(without_line_end(**line), kMessageBounds);
    if (!parsed.ok()) return err(mcp_bounded_text(parsed.error(), kMaxMcpErrorTextBytes));
    return std::move(parsed).value();
  }

  Result<Json> read_content_length_message() {
    std::optional<std::uint64_t> length;
    std::string length_text;
    while (true) {
      auto line = read_line();
      if (!line.ok()) return err("Failed to read MCP header: " + line.error());
      if (!line.value()) return err("MCP server closed the stream unexpectedly");
      const std::string_view header = without_line_end(**line);
      if (header.empty()) break;
      constexpr std::string_view kName = "content-length:";
      if (header.size() < kName.size()) continue;
      bool named = true;
      for (std::size_t i = 0; i < kName.size() && named; ++i) {
        const char c = header[i];
        named = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kName[i];
      }
      if (!named) continue;
      const std::string_view value = trim_unicode(header.substr(header.find(':') + 1));
      auto parsed = parse_length(value);
      if (!parsed.ok()) {
        return err("Invalid Content-Length value '" + mcp_bounded_text(value, kMaxMcpQuotedValueBytes) +
                   "': " + parsed.error());
      }
      length = parsed.value();
      length_text = mcp_bounded_text(value, kMaxMcpQuotedValueBytes);
    }
    if (!length) return err("Missing Content-Length header from MCP server");
    if (*length > kMaxMcpMessageBytes) {
      return err("Invalid Content-Length value '" + length_text + "': " + over_limit_cause());
    }
    std::string body;
    auto read = read_exact(body, static_cast<std::size_t>(*length));
    if (!read.ok()) return err("Failed to read MCP payload body: " + read.error());
    auto parsed = parse_json_bounded(body, kPayloadBounds);
    if (!parsed.ok()) return err(mcp_bounded_text(parsed.error(), kMaxMcpErrorTextBytes));
    return std::move(parsed).value();
  }
};

McpMessageReader::McpMessageReader(os::UniqueFd fd) : impl_(std::make_shared<Impl>()) { impl_->fd = std::move(fd); }

Result<Json> McpMessageReader::read_message(McpStdioFraming framing) {
  return framing == McpStdioFraming::kContentLength ? impl_->read_content_length_message()
                                                    : impl_->read_newline_message();
}

void McpMessageReader::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  impl_->deadline = deadline;
}

std::optional<std::chrono::steady_clock::time_point> McpMessageReader::deadline() const { return impl_->deadline; }

bool McpMessageReader::deadline_passed() const { return impl_->deadline_passed; }

int McpMessageReader::fd() const { return impl_->fd.get(); }

// ---- messages ----

McpStdioFraming mcp_framing_for(const McpServerConfig& server) {
  if (server.raw.is_object()) {
    const auto it = server.raw.find("framing");
    if (it != server.raw.end() && it->is_string() && it->get_ref<const std::string&>() == "content-length") {
      return McpStdioFraming::kContentLength;
    }
  }
  return McpStdioFraming::kNewlineDelimited;
}

Result<void> mcp_write_message(int input_fd, const Json& message, McpStdioFraming framing) {
  return write_message_until(input_fd, message, framing, std::nullopt);
}

Result<Json> mcp_request(int input_fd, McpMessageReader& reader, std::string_view id, std::string_view method,
                         const McpParams& params, McpStdioFraming framing) {
  // Written from the params where they are, and let go of once sent: the reply may be long in
  // coming, and the request's text need not wait with it.
  {
    const std::string request = mcp_request_text(id, method, params);
    TRY_VOID(write_body_until(input_fd, request, framing, reader.deadline()));
  }
  for (int read = 0; read < kMaxMessagesPerRequest; ++read) {
    TRY(Json message, reader.read_message(framing));
    if (!mcp_response_matches_id(message, id)) continue;
    const auto error = message.find("error");
    if (error != message.end()) {
      return err(
          mcp_bounded_text("MCP " + std::string(method) + " failed: " + dump_lossy(*error), kMaxMcpErrorTextBytes));
    }
    return message;
  }
  return err("MCP server did not return a response for method '" + std::string(method) + "'");
}

Result<void> mcp_write_notification(int input_fd, std::string_view method, const Json& params,
                                    McpStdioFraming framing) {
  return write_message_until(input_fd, notification(method, params), framing, std::nullopt);
}

void mcp_shutdown(int input_fd, McpStdioFraming framing) { shutdown_until(input_fd, framing, std::nullopt); }

bool mcp_response_matches_id(const Json& message, std::string_view id) {
  if (!message.is_object()) return false;
  const auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == id;
  if (it->is_number()) return it->dump() == id;
  return false;
}

Json mcp_initialize_params() {
  return Json{{"capabilities", Json::object()},
              {"clientInfo", {{"name", "velkor-desktop"}, {"version", "0.1.0"}}},
              {"protocolVersion", "2024-11-05"}};
}

// ---- servers ----

Result<McpSpawnedServer> mcp_spawn_server(const McpServerConfig& server) {
  if (is_blank(server.command)) return err("MCP server '" + server.name + "' has no command configured");
  auto spawned = spawn_child(server);
  if (!spawned.ok()) return err("Failed to start MCP server '" + server.name + "': " + spawned.error());
  return std::move(spawned).value();
}

struct McpStdioConnection::Impl {
  std::shared_ptr<ChildGuard> child;
  os::UniqueFd input;
  McpMessageReader reader;
  McpStdioFraming framing;
  bool closed = false;

  Impl(McpSpawnedServer server, McpStdioFraming f)
      : child(std::make_shared<ChildGuard>(server.pid)),
        input(std::move(server.input)),
        reader(std::move(server.output)),
        framing(f) {}
};

McpStdioConnection::McpStdioConnection(McpSpawnedServer server, McpStdioFraming framing)
    : impl_(std::make_unique<Impl>(std::move(server), framing)) {}

McpStdioConnection::~McpStdioConnection() { close(); }

Result<Json> McpStdioConnection::request(std::string_view id, std::string_view method, const McpParams& params) {
  if (impl_->closed) return err("MCP server closed the stream unexpectedly");
  return mcp_request(impl_->input.get(), impl_->reader, id, method, params, impl_->framing);
}

Result<void> McpStdioConnection::notify(std::string_view method, const Json& params) {
  if (impl_->closed) return err("MCP server closed the stream unexpectedly");
  return write_message_until(impl_->input.get(), notification(method, params), impl_->framing,
                             impl_->reader.deadline());
}

void McpStdioConnection::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  // "exit" may end the server before the kill below looks for what it started.
  impl_->child->note_tree();
  // A kept connection reads without a deadline between requests; a server that stopped reading
  // must not hold its closing on a full pipe, and the kill below ends it anyway.
  shutdown_until(impl_->input.get(), impl_->framing, impl_->reader.deadline().value_or(Clock::now() + kKillPause));
  impl_->child->signal_all(SIGKILL);
  impl_->child->reap();
  impl_->input.reset();
}

Result<bool> McpStdioConnection::has_ended() const { return impl_->child->ended(); }

void McpStdioConnection::kill_now() { impl_->child->signal_all(SIGKILL); }

pid_t McpStdioConnection::pid() const { return impl_->child->pid(); }

McpMessageReader& McpStdioConnection::reader() { return impl_->reader; }

Result<Json> mcp_stdio_exchange(const McpServerConfig& server, std::chrono::seconds timeout, std::string_view id,
                                std::string_view method, const McpParams& params, const std::string& timeout_text) {
  TRY(McpSpawnedServer spawned, mcp_spawn_server(server));
  const auto deadline =
      Clock::now() + std::min<std::chrono::seconds>(std::max<std::chrono::seconds>(timeout, 0s),
                                                    std::chrono::duration_cast<std::chrono::seconds>(kLongestWait));
  McpStdioConnection connection(std::move(spawned), mcp_framing_for(server));
  connection.reader().set_deadline(deadline);
  Watchdog watchdog(connection.impl_->child, timeout);

  Result<Json> outcome = connection.request("init-1", "initialize", mcp_initialize_params());
  if (outcome.ok()) {
    auto initialized = connection.notify("notifications/initialized", Json::object());
    outcome = initialized.ok() ? connection.request(id, method, params) : Result<Json>(Err{initialized.error()});
  }
  connection.close();
  const bool fired = watchdog.stop();
  // The readers' own deadline is the same bound: should it pass before the watchdog has fired,
  // the call has timed out all the same.
  if (fired || connection.reader().deadline_passed()) return err(timeout_text);
  return outcome;
}

#ifdef VELKOR_TEST_HOOKS
void set_mcp_child_observer_for_testing(std::function<void(pid_t, McpChildEvent)> observer) {
  std::lock_guard lock(signal_observer_mutex());
  signal_observer() = std::move(observer);
}
#endif

}  // namespace velkor::mcp
