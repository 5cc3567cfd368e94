#include "console/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"
#include "console/shells.h"
#include "os/process.h"

namespace velkor::console {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kTerminalHeadBytes = 16000;
constexpr std::size_t kTerminalTailBytes = 8000;
// How much an abandoned reader still takes from its pipe: more than any pipe buffer holds, so
// everything written before the writers ended is kept, yet a writer that keeps printing cannot
// hold the reader.
constexpr std::size_t kFinalDrainBytes = 1u << 20;
// How long output readers may go on once the child has exited or been killed. Output that
// descendants still hold open after that is given up.
constexpr auto kOutputReaderGrace = 200ms;
constexpr auto kChildPollInterval = 25ms;
constexpr auto kKillPause = 150ms;
// How long the end of a run waits for the last of its process group to go once killed: only a
// process stuck in the kernel (a dead network file system) takes this long.
constexpr auto kGroupEndBound = 5s;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the UTF-8 sequence starting at text[at], counting only continuation bytes that are
// really there; 1 for a byte that cannot start a sequence.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t expected = 1;
  if (lead >= 0xC0 && lead < 0xE0)
    expected = 2;
  else if (lead >= 0xE0 && lead < 0xF0)
    expected = 3;
  else if (lead >= 0xF0 && lead < 0xF8)
    expected = 4;
  std::size_t len = 1;
  while (len < expected && at + len < text.size() && is_utf8_continuation(text[at + len])) ++len;
  return len;
}

void drain_available(int fd, BoundedProcessOutput& capture, char* buf) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
  std::size_t taken = 0;
  while (taken < kFinalDrainBytes) {
    const ssize_t got = ::read(fd, buf, kReadBufferBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    append_bounded_process_output(capture, std::string_view(buf, static_cast<std::size_t>(got)));
    taken += static_cast<std::size_t>(got);
  }
}

using ProcMap = std::map<pid_t, os::ProcessStat>;

ProcMap all_processes() {
  ProcMap found;
  for (const auto& p : os::list_processes()) found.emplace(p.pid, p);
  return found;
}

bool is_ancestor_of_host(pid_t pid, const ProcMap& procs) {
  pid_t at = ::getppid();
  for (int depth = 0; at > 0 && depth < 4096; ++depth) {
    if (at == pid) return true;
    const auto it = procs.find(at);
    if (it == procs.end()) return false;
    at = it->second.ppid;
  }
  return false;
}

// Every process below root, with its start time; the host and what lies below it are never
// included.
std::vector<std::pair<pid_t, unsigned long long>> descendants_of(pid_t root, const ProcMap& procs) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [id, info] : procs) children.emplace(info.ppid, id);
  std::vector<std::pair<pid_t, unsigned long long>> out;
  std::vector<pid_t> queue = {root};
  const pid_t host = ::getpid();
  while (!queue.empty()) {
    const pid_t at = queue.back();
    queue.pop_back();
    const auto [first, last] = children.equal_range(at);
    for (auto it = first; it != last; ++it) {
      if (it->second == host || it->second == root) continue;
      out.emplace_back(it->second, procs.at(it->second).start_time);
      queue.push_back(it->second);
    }
  }
  return out;
}

void run_kill(const char* signal, pid_t pid, bool group, const std::vector<pid_t>& others) {
  std::vector<std::string> argv = {"kill", signal, "--", std::to_string(pid)};
  if (group) argv.push_back(std::to_string(-pid));  // "-PID" names the process group
  for (const pid_t other : others) argv.push_back(std::to_string(other));
  (void)os::run_inheriting_output(argv);
}

// What the scopes select right now, with each process's start time.
std::vector<std::pair<pid_t, unsigned long long>> scope_members(const std::vector<ProcessScope>& scopes) {
  const ProcMap procs = all_processes();
  const pid_t host = ::getpid();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [id, stat] : procs) children.emplace(stat.ppid, id);
  std::vector<pid_t> below;
  std::set<pid_t> seen = {host};
  for (std::vector<pid_t> queue = {host}; !queue.empty();) {
    const pid_t at = queue.back();
    queue.pop_back();
    const auto [first, last] = children.equal_range(at);
    for (auto it = first; it != last; ++it) {
      // Parent links read at different moments could loop when ids are reused meanwhile.
      if (!seen.insert(it->second).second) continue;
      below.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  const auto session_of = [&](const ProcessScope& scope) -> pid_t {
    if (!scope.root_session || scope.root <= 0) return 0;
    const auto leader = procs.find(scope.root);
    return leader == procs.end() || leader->second.start_time == scope.root_start_time ? scope.root : 0;
  };

  const auto host_value = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto own_terminal = host_value(kTerminalIdVariable);
  const auto own_worker = host_value(kWorkerIdVariable);
  bool by_tag = false;
  for (const auto& scope : scopes) {
    by_tag = by_tag || scope.every_tagged || !scope.terminal_id.empty() || !scope.worker_id.empty();
  }

  std::set<pid_t> members;
  for (const pid_t id : below) {
    const auto& stat = procs.at(id);
    std::optional<std::string> terminal;
    std::optional<std::string> worker;
    if (by_tag) {
      terminal = os::read_process_env(id, kTerminalIdVariable);
      worker = os::read_process_env(id, kWorkerIdVariable);
    }
    for (const auto& scope : scopes) {
      const bool selected =
          (scope.root > 0 && id == scope.root && stat.start_time == scope.root_start_time) ||
          (session_of(scope) > 0 && stat.sid == session_of(scope)) ||
          (!scope.terminal_id.empty() && terminal == scope.terminal_id) ||
          (!scope.worker_id.empty() && worker == scope.worker_id) ||
          (scope.every_tagged && ((terminal && terminal != own_terminal) || (worker && worker != own_worker)));
      if (selected) members.insert(id);
    }
  }
  // Everything below a member, and every process in a member's group (never the host's own).
  const pid_t host_group = ::getpgrp();
  for (bool grew = !members.empty(); grew;) {
    grew = false;
    std::set<pid_t> groups;
    for (const pid_t id : members) {
      if (procs.at(id).pgid != host_group) groups.insert(procs.at(id).pgid);
    }
    for (const pid_t id : below) {
      const auto& stat = procs.at(id);
      if (members.count(id) == 0 && (members.count(stat.ppid) != 0 || groups.count(stat.pgid) != 0)) {
        members.insert(id);
        grew = true;
      }
    }
  }
  std::vector<std::pair<pid_t, unsigned long long>> out;
  for (const pid_t id : members) {
    if (procs.at(id).state != 'Z') out.emplace_back(id, procs.at(id).start_time);
  }
  return out;
}

// A reader thread and the capture it hands back.
class StreamReader {
 public:
  StreamReader(os::UniqueFd pipe, const ReadAbandon& abandon) {
    result_ = promise_.get_future();
    // The pipe lives in the thread's function, so it is closed also when no thread can be made.
    thread_ = std::thread([this, fd = std::move(pipe), &abandon]() mutable {
      BoundedProcessOutput capture;
      try {
        capture = read_bounded_process_output(std::move(fd), &abandon);
      } catch (...) {
        capture = {};  // a reader that failed counts as an empty stream
      }
      promise_.set_value(std::move(capture));
    });
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() {
    if (thread_.joinable()) thread_.join();
  }

  void wait_until(Clock::time_point deadline) const { result_.wait_until(deadline); }

  // Joins the thread; the abandon must have been triggered or the pipe be at its end.
  BoundedProcessOutput take() {
    thread_.join();
    return result_.get();
  }

 private:
  std::promise<BoundedProcessOutput> promise_;
  std::future<BoundedProcessOutput> result_;
  std::thread thread_;
};

// Whether a process of the group `group` is still alive (not merely waiting to be reaped).
bool group_alive(pid_t group) {
  if (::kill(-group, 0) != 0) return false;
  const auto procs = os::list_processes();
  return std::any_of(procs.begin(), procs.end(),
                     [&](const os::ProcessStat& p) { return p.pgid == group && p.state != 'Z'; });
}

// Kills the child's whole process group and reaps the child, then waits until nothing of the
// group is alive, killing again what is (within kGroupEndBound): the caller's check after the run
// sees nothing of it still at work. The child must not have been reaped yet, so its id (the
// group's id) cannot have been handed to another process; while a member lives, the id names no
// other group. A child in a PID namespace of its own takes everything it started with it before
// it is reaped.
void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  (void)os::reap_child(pid, &status, 0);
  const auto deadline = Clock::now() + kGroupEndBound;
  while (group_alive(pid) && Clock::now() < deadline) {
    ::kill(-pid, SIGKILL);
    std::this_thread::sleep_for(5ms);
  }
}

// The runner's child as its caller's watch sees it: announced once started, and withdrawn once,
// before it is reaped (its id may then be reused) or when the runner gives up on it.
class WatchedChild {
 public:
  WatchedChild(const ChildWatch& watch, pid_t pid) : watch_(watch), pid_(pid) {
    if (!watch_) return;
    try {
      watch_(static_cast<std::uint32_t>(pid_), true);
    } catch (...) {
      kill_group_and_reap(pid_);
      throw;
    }
  }
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;
  ~WatchedChild() { withdraw(); }

  void withdraw() noexcept {
    if (!watch_ || withdrawn_) return;
    withdrawn_ = true;
    try {
      watch_(static_cast<std::uint32_t>(pid_), false);
    } catch (...) {
      // The caller's bookkeeping failing must not keep the child from being reaped.
    }
  }

  void kill_and_reap() {
    withdraw();
    kill_group_and_reap(pid_);
  }

 private:
  const ChildWatch& watch_;
  pid_t pid_;
  bool withdrawn_ = false;
};

}  // namespace

std::string BoundedProcessOutput::render() const {
  std::string text = utf8_lossy(head);
  const std::uint64_t kept = head.size() + tail.size();
  if (kept < total) {
    text += "\n\n[...";
    text += std::to_string(total - kept);
    text += " bytes truncated while reading process output...]\n\n";
  }
  text += utf8_lossy(tail);
  return text;
}

void append_bounded_process_output(BoundedProcessOutput& capture, std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - capture.total;
  capture.total = n > room ? std::numeric_limits<std::uint64_t>::max() : capture.total + n;

  std::string_view rest = bytes;
  if (capture.head.size() < kBoundedOutputHeadBytes) {
    const std::size_t take = std::min(rest.size(), kBoundedOutputHeadBytes - capture.head.size());
    capture.head.append(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  if (rest.empty()) return;
  if (rest.size() < kBoundedOutputTailBytes) {
    const std::size_t combined = capture.tail.size() + rest.size();
    if (combined > kBoundedOutputTailBytes) capture.tail.erase(0, combined - kBoundedOutputTailBytes);
    capture.tail.append(rest);
  } else {
    capture.tail.assign(rest.substr(rest.size() - kBoundedOutputTailBytes));
  }
}

ReadAbandon::ReadAbandon() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReadAbandon::trigger() {
  if (!fd_.valid()) return;
  const std::uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

BoundedProcessOutput read_bounded_process_output(os::UniqueFd pipe, const ReadAbandon* abandon) {
  BoundedProcessOutput capture;
  capture.head.reserve(kBoundedOutputHeadBytes);
  capture.tail.reserve(kBoundedOutputTailBytes);
  char buf[kReadBufferBytes];
  const int wake = abandon != nullptr ? abandon->wake_fd() : -1;
  while (true) {
    if (wake >= 0) {
      pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The abandon is looked at first, so a writer that never stops cannot keep the reader.
      if (fds[1].revents != 0) {
        drain_available(pipe.get(), capture, buf);
        break;
      }
    }
    const ssize_t got = ::read(pipe.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of stream, or a read error that ends this stream's capture
    append_bounded_process_output(capture, std::string_view(buf, static_cast<std::size_t>(got)));
  }
  pipe.reset();
  return capture;
}

std::string combine_command_output(const BoundedProcessOutput& out, const BoundedProcessOutput& err) {
  std::string out_text = out.render();
  const std::string err_text = err.render();
  std::string text;
  if (!is_blank(err_text)) {
    text = is_blank(out_text) ? "STDERR: " + err_text : std::move(out_text) + "\nSTDERR: " + err_text;
  } else {
    text = std::move(out_text);
  }
  return truncate_terminal_output(std::move(text));
}

std::string truncate_terminal_output(std::string text) {
  if (text.size() <= kTerminalOutputLimit) return text;
  std::size_t head_end = kTerminalHeadBytes;
  while (head_end > 0 && is_utf8_continuation(text[head_end])) --head_end;
  std::size_t tail_start = text.size() - kTerminalTailBytes;
  while (tail_start < text.size() && is_utf8_continuation(text[tail_start])) ++tail_start;
  std::string out;
  out.reserve(head_end + (text.size() - tail_start) + 64);
  out.append(text, 0, head_end);
  out += "\n\n[\u2026";
  out += std::to_string(tail_start - head_end);
  out += " bytes truncated\u2026]\n\n";
  out.append(text, tail_start, std::string::npos);
  return out;
}

std::string strip_ansi_sequences(std::string_view text) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t esc = text.find(kEsc, at);
    out.append(text.substr(at, esc == std::string_view::npos ? std::string_view::npos : esc - at));
    if (esc == std::string_view::npos || esc + 1 >= text.size()) break;
    const char kind = text[esc + 1];
    if (kind == '[') {
      std::size_t end = esc + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
      if (end >= text.size()) break;
      at = end + 1;
    } else if (kind == ']') {
      std::size_t end = std::string_view::npos;
      for (std::size_t i = esc + 2; i < text.size(); ++i) {
        if (text[i] == '\x07') {
          end = i + 1;
          break;
        }
        if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') {
          end = i + 2;
          break;
        }
      }
      if (end == std::string_view::npos) break;
      at = end;
    } else {
      // The whole character after ESC goes, so a multi-byte one is not split.
      at = esc + 1 + utf8_sequence_length(text, esc + 1);
    }
  }
  return out;
}

void kill_process_tree(std::uint32_t pid_number) {
  // 0 and ids beyond the signed range would address a process group or every process; 1 is
  // init, whose tree is the whole system.
  if (pid_number <= 1 || pid_number > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto pid = static_cast<pid_t>(pid_number);
  if (pid == ::getpid()) return;

  const auto procs = all_processes();
  // Killing an ancestor of the host is the caller's call, but its other children are not part of
  // that request.
  const bool whole_tree = !is_ancestor_of_host(pid, procs);
  const auto below = whole_tree ? descendants_of(pid, procs) : std::vector<std::pair<pid_t, unsigned long long>>{};
  const bool group = whole_tree && ::getpgid(pid) == pid && pid != ::getpgrp();

  std::vector<pid_t> others;
  for (const auto& [id, started] : below) others.push_back(id);
  run_kill("-TERM", pid, group, others);
  std::this_thread::sleep_for(kKillPause);

  // Only those still running as the same process: an id freed in the pause may be someone else's.
  others.clear();
  for (const auto& [id, started] : below) {
    const auto now = os::read_process_stat(id);
    if (now && now->start_time == started) others.push_back(id);
  }
  run_kill("-KILL", pid, group, others);
}

void end_process_scopes(const std::vector<ProcessScope>& scopes) {
  const auto first = scope_members(scopes);
  // Nothing running now means nothing that could start more.
  if (first.empty()) return;
  for (const auto& [id, started] : first) os::signal_same_process(id, started, SIGTERM);
  std::this_thread::sleep_for(kKillPause);
  // What was found first, if still the same process, and whatever the scopes select now (a
  // process may have started something in the pause).
  for (const auto& [id, started] : first) os::signal_same_process(id, started, SIGKILL);
  for (const auto& [id, started] : scope_members(scopes)) os::signal_same_process(id, started, SIGKILL);
}

std::vector<std::string> kept_host_environment(const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  const ChildEnvironment host = ChildEnvironment::from_host();
  for (const std::string& entry : host.entries()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const bool kept = std::any_of(keep.begin(), keep.end(), [&](const std::string& allowed) {
      if (allowed.ends_with('*')) return name.starts_with(std::string_view(allowed).substr(0, allowed.size() - 1));
      return name == allowed;
    });
    if (kept) out.push_back(entry);
  }
  return out;
}

Result<std::string> run_program_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                             const ProgramRunOptions& run) {
  static std::atomic<std::uint64_t> run_seq{0};
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const EnvironmentChanges& changes = run.environment;
  ChildEnvironment env =
      changes.keep ? ChildEnvironment(kept_host_environment(*changes.keep)) : ChildEnvironment::from_host();
  scrub_pty_env(env, true);
  tag_child_environment(env, "run-" + std::to_string(run_seq.fetch_add(1) + 1), run.worker_id);
  for (const auto& name : changes.remove) env.remove(name);
  for (const auto& [name, value] : changes.set) env.set(name, value);
  const ChildConfinement& confinement = run.confinement;
  os::PipedSpawnOptions options;
  if (run.cwd) options.cwd = run.cwd->string();
  options.cwd_fd = confinement.cwd_fd;
  options.landlock_ruleset_fd = confinement.landlock_ruleset_fd;
  options.namespaces = confinement.namespaces;
  options.syscall_filter = confinement.syscall_filter;
  options.data_limit = confinement.data_limit;
  options.open_file_limit = confinement.open_file_limit;
  options.stack_limit = confinement.stack_limit;
  options.file_size_limit = confinement.file_size_limit;
  options.cgroup = confinement.cgroup;
  options.env = env.entries();

  auto spawned = os::spawn_piped(argv, options);
  if (!spawned.ok()) return err("Failed to run " + program + ": " + spawned.error());
  os::PipedChild child = std::move(spawned).value();
  const pid_t pid = child.pid;
  WatchedChild watched(run.watch, pid);

  ReadAbandon abandon;
  std::optional<StreamReader> out_reader;
  std::optional<StreamReader> err_reader;
  try {
    out_reader.emplace(std::move(child.out), abandon);
    err_reader.emplace(std::move(child.err), abandon);
  } catch (const std::system_error& e) {
    watched.kill_and_reap();
    abandon.trigger();
    return err("Failed to run " + program + ": " + e.code().message());
  }

  // Readers may finish what the child left in its pipes; then whatever still holds them is
  // abandoned, and both captures are merged.
  const auto wait_readers = [&] {
    const auto deadline = Clock::now() + kOutputReaderGrace;
    out_reader->wait_until(deadline);
    err_reader->wait_until(deadline);
  };
  const auto collect = [&] {
    abandon.trigger();
    BoundedProcessOutput out = out_reader->take();
    BoundedProcessOutput err_capture = err_reader->take();
    return std::string(trim_unicode(combine_command_output(out, err_capture)));
  };

  const std::optional<std::uint64_t>& timeout_ms = run.timeout_ms;
  const bool limited = timeout_ms.has_value();
  const std::uint64_t limit_ms = limited ? std::max<std::uint64_t>(*timeout_ms, 1) : 0;
  const auto started = Clock::now();
  siginfo_t info{};
  while (true) {
    info = {};
    // WNOWAIT leaves the child unreaped, so its id keeps naming its process group until the
    // leftovers of that group have been killed.
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (limited ? WNOHANG : 0));
    if (rc < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      if (limited) watched.kill_and_reap();
      wait_readers();
      (void)collect();
      return err("Failed while waiting for " + program + ": " + reason);
    }
    if (info.si_pid == pid) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (static_cast<std::uint64_t>(elapsed) >= limit_ms) {
      watched.kill_and_reap();
      wait_readers();
      const std::string output = collect();
      std::string text = "Command timed out after " + std::to_string(*timeout_ms) + "ms while running " + program + ".";
      if (!output.empty()) text += "\nOutput before timeout:\n" + output;
      return err(std::move(text));
    }
    std::this_thread::sleep_for(kChildPollInterval);
  }

  // The child has ended: what it started in the background may still write for a moment, then
  // it goes with the rest of the group.
  wait_readers();
  watched.kill_and_reap();
  std::string output = collect();
  if (info.si_code == CLD_EXITED && info.si_status == 0) return output;
  // Some programs answer "nothing matched" by failing without a word; callers tell that apart.
  if (output.empty()) return err(ErrorKind::kFailedSilently, std::string());
  return err(std::move(output));
}

}  // namespace velkor::console
