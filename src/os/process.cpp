#include "os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "os/landlock.h"
#include "os/namespaces.h"
#include "os/run_cgroup.h"
#include "os/seccomp.h"

extern char** environ;

namespace velkor::os {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Result<void> make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::strerror(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return ok();
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// The open-file limit the process was started with, read before main runs (and so before the host
// raises its own); nullopt when it could not be read.
std::optional<rlimit> read_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return limit;
}
const std::optional<rlimit> STARTING_OPEN_FILE_LIMIT = read_open_file_limit();

}  // namespace

std::optional<rlimit> children_open_file_limit() {
  if (!STARTING_OPEN_FILE_LIMIT) return std::nullopt;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
  rlimit out = now;
  out.rlim_cur = std::min(STARTING_OPEN_FILE_LIMIT->rlim_cur, now.rlim_max);
  if (out.rlim_cur == now.rlim_cur) return std::nullopt;
  return out;
}

int keep_only_child_descriptors(int keep_fd, const std::optional<rlimit>& limit) noexcept {
  // Marked rather than closed: a descriptor the child still needs until its program starts (the
  // pipe that reports a failed start) goes with the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit now{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top && fd < (1U << 20); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (keep_fd > 2 && ::fcntl(keep_fd, F_SETFD, 0) != 0) return errno;
  if (limit && ::setrlimit(RLIMIT_NOFILE, &*limit) != 0) return errno;
  return 0;
}

int own_group_with_streams(int in, int out, int err) noexcept {
  if (::setpgid(0, 0) != 0) return errno;
  const int streams[] = {in, out, err};
  for (int target = 0; target <= 2; ++target) {
    const int fd = streams[target];
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) < 0) return errno;
  }
  return 0;
}

namespace {

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    (void)reap_child(pid, &status, 0);
  }).detach();
}

// The listed children (an id may be listed twice while a reaped child's id is reused). Never
// destroyed: detached reapers may still unlist while the process ends.
std::mutex& child_table_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::multiset<pid_t>& child_table() {
  static auto* table = new std::multiset<pid_t>();
  return *table;
}

// A whole decimal field, nothing else.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reaps every exited child of the host that is not listed.
void reap_unlisted_orphans() {
  const pid_t host = ::getpid();
  std::vector<pid_t> exited;
  for (const auto& p : list_processes()) {
    if (p.ppid == host && p.state == 'Z') exited.push_back(p.pid);
  }
  if (exited.empty()) return;
  std::lock_guard lock(child_table_mutex());
  for (const pid_t pid : exited) {
    if (child_table().count(pid) != 0) continue;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// The latch of the children's environment: pending while it is being rebuilt. The lock and the
// condition are never destroyed, like the child table.
std::mutex& environment_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::condition_variable& environment_rebuilt() {
  static auto* cv = new std::condition_variable();
  return *cv;
}

std::atomic<bool> CHILD_ENVIRONMENT_PENDING{false};
thread_local bool REBUILDING_CHILD_ENVIRONMENT = false;
// Threads blocked until the rebuild ends; under environment_mutex().
std::size_t CHILD_ENVIRONMENT_WAITERS = 0;

void finish_child_environment() {
  {
    std::lock_guard lock(environment_mutex());
    CHILD_ENVIRONMENT_PENDING.store(false, std::memory_order_release);
  }
  environment_rebuilt().notify_all();
}

void run_rebuild(const std::function<void()>& rebuild) {
  REBUILDING_CHILD_ENVIRONMENT = true;
  try {
    rebuild();
  } catch (...) {
    // A failed rebuild leaves the environment as it was; children must still be able to start.
  }
  REBUILDING_CHILD_ENVIRONMENT = false;
  finish_child_environment();
}

}  // namespace

void rebuild_child_environment_in_background(std::function<void()> rebuild) {
  {
    std::lock_guard lock(environment_mutex());
    CHILD_ENVIRONMENT_PENDING.store(true, std::memory_order_release);
  }
  try {
    std::thread([rebuild = std::move(rebuild)]() mutable { run_rebuild(rebuild); }).detach();
  } catch (const std::system_error&) {
    run_rebuild(rebuild);
  }
}

void await_child_environment() {
  if (!CHILD_ENVIRONMENT_PENDING.load(std::memory_order_acquire) || REBUILDING_CHILD_ENVIRONMENT) return;
  std::unique_lock lock(environment_mutex());
  ++CHILD_ENVIRONMENT_WAITERS;
  environment_rebuilt().wait(lock, [] { return !CHILD_ENVIRONMENT_PENDING.load(std::memory_order_acquire); });
  --CHILD_ENVIRONMENT_WAITERS;
}

std::size_t child_environment_waiters() {
  std::lock_guard lock(environment_mutex());
  return CHILD_ENVIRONMENT_WAITERS;
}

namespace {

// A start reads the environment and PATH only once it holds the listing.
std::mutex& child_table_mutex_once_environment_is_ready() {
  await_child_environment();
  return child_table_mutex();
}

}  // namespace

ChildListing::ChildListing() : lock_(child_table_mutex_once_environment_is_ready()) {}

void ChildListing::add(pid_t pid) { child_table().insert(pid); }

pid_t reap_child(pid_t pid, int* status, int options) {
  pid_t done = -1;
  while ((done = ::waitpid(pid, status, options)) < 0 && errno == EINTR) {
  }
  if (done == pid) {
    std::lock_guard lock(child_table_mutex());
    const auto it = child_table().find(pid);
    if (it != child_table().end()) child_table().erase(it);
  }
  return done;
}

void start_orphan_reaper() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] {
        using namespace std::chrono_literals;
        while (true) {
          // Waits, without reaping, until some child has ended; a listed one is left to its
          // starter, so after a sweep the loop pauses instead of spinning on it.
          siginfo_t info{};
          if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            std::this_thread::sleep_for(500ms);  // no children at all right now
            continue;
          }
          reap_unlisted_orphans();
          std::this_thread::sleep_for(100ms);
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: orphans stay zombies until the host ends, which is all that is lost.
    }
  });
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  const std::string_view rest = std::string_view(line).substr(close + 1);
  std::size_t at = 0;
  while (fields.size() < 20) {
    at = rest.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    const auto end = rest.find(' ', at);
    fields.push_back(rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end;
  }
  // From the state on: state, parent, group, session, terminal, ..., start time (the 20th).
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  const auto ppid = parse_number<pid_t>(fields[1]);
  const auto pgid = parse_number<pid_t>(fields[2]);
  const auto sid = parse_number<pid_t>(fields[3]);
  const auto start = parse_number<unsigned long long>(fields[19]);
  if (!ppid || !pgid || !sid || !start) return std::nullopt;
  ProcessStat out;
  out.pid = pid;
  out.state = fields[0][0];
  out.ppid = *ppid;
  out.pgid = *pgid;
  out.sid = *sid;
  out.start_time = *start;
  return out;
}

std::vector<ProcessStat> list_processes() {
  std::vector<ProcessStat> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || id <= 0) continue;
    if (auto stat = read_process_stat(static_cast<pid_t>(id))) found.push_back(*stat);
  }
  ::closedir(dir);
  return found;
}

std::optional<std::vector<pid_t>> list_child_processes(pid_t pid) {
  static const bool listed = ::access("/proc/self/task", F_OK) == 0 && [] {
    const std::string own = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
    return ::access(own.c_str(), R_OK) == 0;
  }();
  if (!listed) return std::nullopt;
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(tasks + "/" + entry->d_name + "/children");
    long id = 0;
    while (file >> id) {
      if (id > 0) children.push_back(static_cast<pid_t>(id));
    }
  }
  ::closedir(dir);
  return children;
}

std::optional<std::string> read_process_env(pid_t pid, std::string_view name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!file) return std::nullopt;
  std::string entry;
  while (std::getline(file, entry, '\0')) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

rlimit bounded_data_limit(const rlimit& now, std::uint64_t bound) noexcept {
  // RLIM_INFINITY is the largest value a limit takes, so the lesser of two is the tighter one.
  const rlim_t most = static_cast<rlim_t>(bound);
  return rlimit{.rlim_cur = std::min(now.rlim_cur, most), .rlim_max = std::min(now.rlim_max, most)};
}

bool signal_same_process(pid_t pid, unsigned long long start_time, int signal) {
  if (pid <= 1 || pid == ::getpid()) return false;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // A process handle is close-on-exec from the start.
  const UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (handle.valid()) {
    // The handle names this process for good: checked after it is taken, the start time cannot
    // belong to a successor.
    const auto now = read_process_stat(pid);
    return now && now->start_time == start_time &&
           ::syscall(SYS_pidfd_send_signal, handle.get(), signal, nullptr, 0) == 0;
  }
  if (errno != ENOSYS) return false;  // gone (ESRCH) or not ours to handle
#endif
  const auto now = read_process_stat(pid);
  return now && now->start_time == start_time && ::kill(pid, signal) == 0;
}

namespace {

// Drops every capability the child holds (in its own user namespace, or the host's when it has
// none) and locks that: bounding set, ambient, effective, permitted and inheritable sets emptied,
// and securebits set and locked so that running a program as root (uid 0, or a set-id program)
// gives none back. A root host's run then holds no more than any user's: the kernel itself
// refuses it new mounts, capabilities on files and leases on others' files. System calls only. 0,
// or the error number; EPERM when a capability is still held afterwards.
int drop_capabilities() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, sets) != 0) return errno;
  bool held = false;
  for (const auto& set : sets) held = held || set.effective != 0 || set.permitted != 0;
  // Without a capability nothing more can be set: a program it runs gets none either (the user is
  // not root here, and no_new_privs ignores set-id and file capabilities).
  if (held) {
    constexpr unsigned long kLocked = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                      SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                      SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, kLocked, 0, 0, 0) != 0) return errno;
    for (unsigned long cap = 0; cap < 64; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        if (errno == EINVAL) break;  // past the kernel's last capability
        return errno;
      }
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  if (::syscall(SYS_capget, &header, sets) != 0) return errno;
  for (const auto& set : sets) {
    if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) return EPERM;
  }
  return 0;
}

// The child's set-up before exec, in order: its process group and standard streams, the private
// namespaces and working folder, its descriptors and open-file limit, its data limit, its
// capabilities when it is filtered, the ruleset, the filter.
// 0, or the error number of the step that failed.
int prepare_piped_child(int null_fd, int out_fd, int err_fd, const PipedSpawnOptions& options,
                        const std::optional<rlimit>& limit, int host_pidfd) noexcept {
  int code = 0;
  if (options.namespaces != nullptr && options.namespaces->own_processes && (code = end_with_parent(host_pidfd)) != 0) {
    return code;
  }
  if ((code = own_group_with_streams(null_fd, out_fd, err_fd)) != 0) return code;
  if (options.namespaces != nullptr && (code = enter_private_namespaces(*options.namespaces, options.cwd_fd)) != 0) {
    return code;
  }
  if (options.namespaces == nullptr && options.cwd_fd >= 0) {
    if (::fchdir(options.cwd_fd) != 0) return errno;
  } else if (options.cwd_fd < 0 && !options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
    return errno;
  }
  if ((code = keep_only_child_descriptors(options.pass_fd, limit)) != 0) return code;
  // Both bounds only lower what is in force (bounded_data_limit keeps a lower limit the user set).
  const std::pair<int, std::uint64_t> bounds[] = {{RLIMIT_NOFILE, options.open_file_limit},
                                                  {RLIMIT_DATA, options.data_limit},
                                                  {RLIMIT_STACK, options.stack_limit},
                                                  {RLIMIT_FSIZE, options.file_size_limit}};
  for (const auto& [resource, bound] : bounds) {
    if (bound == 0) continue;
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) return errno;
    now = bounded_data_limit(now, bound);
    if (::setrlimit(resource, &now) != 0) return errno;
  }
  // A filtered child is a contained one: its mounts are made, and it needs no capability more.
  if (options.syscall_filter != nullptr && (code = drop_capabilities()) != 0) return code;
  if (options.landlock_ruleset_fd >= 0 && (code = enter_landlock_ruleset(options.landlock_ruleset_fd)) != 0) {
    return code;
  }
  if (options.syscall_filter != nullptr) return options.syscall_filter->load();
  return 0;
}

// The child's side of a start, between fork and exec: system calls only (the parent may run other
// threads, whose locks the child inherits held). Sends the error number of the step that failed
// through `report` and ends; on success exec closes `report`, which the parent sees.
// With `gate` open (its write end `gate_write` closed here), it first waits for the parent's word
// that it was placed in its control group: a byte, or the end of the pair when it was not.
[[noreturn]] void start_child(const char* program, char* const* argv, char* const* envp,
                              const std::function<int()>& prepare, int report, int gate, int gate_write) {
  // The host's handlers do not belong in the child; the signals the parent blocked for the fork
  // are unblocked only once every one is back at its default action.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &by_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (gate >= 0) {
    ::close(gate_write);
    char word = 0;
    ssize_t got = -1;
    while ((got = ::read(gate, &word, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::_exit(127);
  }
  int code = prepare();
  if (code == 0) {
    ::execve(program, argv, envp);
    code = errno;
  }
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// A start's failure for an error number, as the system words it; a missing program (or folder)
// is of kind kNotFound, which callers that can do without the program act on.
Err start_error(int code) {
  return err(code == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther, std::strerror(code));
}

}  // namespace

int end_with_parent(int host_pidfd) noexcept {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  // The host may have ended before the signal was asked for, which the kernel then never sends: a
  // process descriptor reads ready once its process has ended.
  if (host_pidfd >= 0) {
    pollfd ended{host_pidfd, POLLIN, 0};
    if (::poll(&ended, 1, 0) > 0) ::_exit(127);
  }
  return 0;
}

pid_t fork_in_namespaces(unsigned long clone_flags) noexcept {
  // No stack of its own: the child runs on the parent's copy, as after fork.
  return static_cast<pid_t>(::syscall(SYS_clone, clone_flags | SIGCHLD, 0L, 0L, 0L, 0L));
}

int start_forked(const std::string& program, char* const* argv, char* const* envp, const std::function<int()>& prepare,
                 pid_t& pid, unsigned long clone_flags, const RunCgroup* cgroup) {
  // The PATH searched is the children's, once it is rebuilt.
  await_child_environment();
  std::optional<std::string> found;
  if (program.find('/') == std::string::npos) {
    found = program_on_path(program);
    if (!found) return path_search_error(program);
  }
  const char* path = found ? found->c_str() : program.c_str();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd report_r(report[0]), report_w(report[1]);
  // A pair of sockets, not a pipe: the word is sent without SIGPIPE should the child be gone.
  Fd gate_r, gate_w;
  if (cgroup != nullptr) {
    int gate[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) return errno;
    gate_r = Fd(gate[0]);
    gate_w = Fd(gate[1]);
  }
  {
    ChildListing listing;
    pid = fork_listed_child(
        listing, [&] { start_child(path, argv, envp, prepare, report_w.fd, gate_r.fd, gate_w.fd); }, clone_flags);
    if (pid < 0) return errno;
  }
  report_w.reset();
  if (cgroup != nullptr) {
    gate_r.reset();
    const int placed = cgroup->place(pid);
    const char word = 1;
    if (placed != 0 || ::send(gate_w.fd, &word, 1, MSG_NOSIGNAL) != 1) {
      // Never placed, it must not run: it has done nothing yet but wait.
      ::kill(pid, SIGKILL);
      int status = 0;
      (void)reap_child(pid, &status, 0);
      pid = -1;
      return placed != 0 ? placed : EPIPE;
    }
    gate_w.reset();
  }
  int code = 0;
  ssize_t got = -1;
  while ((got = ::read(report_r.fd, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof code)) return 0;
  // The program never started: nothing of it is left to end, only the child to reap.
  int status = 0;
  (void)reap_child(pid, &status, 0);
  pid = -1;
  return code;
}

namespace {

// spawn_piped's start: the namespaces, ruleset, filter and open-file limit are set up between the
// fork and the exec.
Result<PipedChild> spawn_piped_forked(const std::vector<std::string>& argv, const PipedSpawnOptions& options, Fd& out_r,
                                      Fd& out_w, Fd& err_r, Fd& err_w) {
  const Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.fd < 0) return start_error(errno);
  auto args = c_argv(argv);
  auto envp = options.env ? c_argv(*options.env) : std::vector<char*>();
  char* const* child_env = options.env ? envp.data() : environ;
  const std::optional<rlimit> limit = children_open_file_limit();
  // The host as a process descriptor, for a child that must not outlive it (end_with_parent).
  Fd host;
  if (options.namespaces != nullptr && options.namespaces->own_processes) {
    host = Fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  }
  pid_t pid = -1;
  const int code = start_forked(
      argv[0], args.data(), child_env,
      [&] { return prepare_piped_child(null_fd.fd, out_w.fd, err_w.fd, options, limit, host.fd); }, pid,
      options.namespaces != nullptr ? namespace_clone_flags(*options.namespaces) : 0, options.cgroup);
  out_w.reset();
  err_w.reset();
  if (code != 0) return start_error(code);
  PipedChild child;
  child.pid = pid;
  child.out = UniqueFd(std::exchange(out_r.fd, -1));
  child.err = UniqueFd(std::exchange(err_r.fd, -1));
  return child;
}

}  // namespace

Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const PipedSpawnOptions& options) {
  if (argv.empty()) return err("No program to run");
  // Numbers 0 to 2 are the child's standard streams, set up below.
  if (options.pass_fd >= 0 && options.pass_fd <= 2) return err(std::strerror(EBADF));
  await_child_environment();
  Fd out_r, out_w, err_r, err_w;
  TRY_VOID(make_pipe(out_r, out_w));
  TRY_VOID(make_pipe(err_r, err_w));
  return spawn_piped_forked(argv, options, out_r, out_w, err_r, err_w);
}

namespace {

// Starts the program found on PATH with the host's standard streams but the first `null_streams`
// of them, which read and write the null device, in a session of its own when `new_session`;
// nothing else is inherited. 0 with `pid` set, or the error number of what failed.
int start_plain(const std::vector<std::string>& argv, int null_streams, bool new_session, pid_t& pid) {
  const Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return errno;
  auto args = c_argv(argv);
  const std::optional<rlimit> limit = children_open_file_limit();
  return start_forked(
      argv[0], args.data(), environ,
      [&]() noexcept {
        if (new_session && ::setsid() < 0) return errno;
        for (int fd = 0; fd < null_streams; ++fd) {
          if (::dup2(null_fd.fd, fd) < 0) return errno;
        }
        return keep_only_child_descriptors(-1, limit);
      },
      pid);
}

}  // namespace

Result<std::optional<int>> run_inheriting_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("No program to run");
  pid_t pid = -1;
  if (const int code = start_plain(argv, 1, false, pid); code != 0) return start_error(code);
  int status = 0;
  const pid_t done = reap_child(pid, &status, 0);
  if (done == pid && WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  return std::optional<int>();
}

Result<CapturedRun> run_captured(const std::vector<std::string>& argv, const RunOptions& options) {
  TRY(PipedChild child,
      spawn_piped(argv,
                  {.cwd = options.cwd, .cwd_fd = options.cwd_fd, .pass_fd = options.pass_fd, .env = options.env}));
  const pid_t pid = child.pid;
  Fd out_r(child.out.release());
  Fd err_r(child.err.release());

  CapturedRun run;
  // Time is measured from the start rather than against an absolute deadline, so that a limit
  // as large as milliseconds::max() cannot overflow the clock arithmetic.
  const auto started = Clock::now();
  const bool limited = options.timeout.count() > 0;
  const auto ms_left = [&] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return options.timeout.count() - elapsed.count();
  };
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  char buf[8192];
  while (open_streams > 0) {
    int wait_ms = -1;
    if (limited) {
      const auto left = ms_left();
      if (left <= 0) {
        run.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;  // revents are not meaningful after a failed poll
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (run.timed_out) ::kill(-pid, SIGKILL);

  int status = 0;
  bool reaped = false;
  while (true) {
    // Output closed but the child may still run (it handed its pipes on): keep the limit.
    const bool block = run.timed_out || !limited;
    const pid_t done = reap_child(pid, &status, block ? 0 : WNOHANG);
    if (done == pid) {
      reaped = true;
      break;
    }
    if (done < 0) {
      break;  // the status cannot be collected (e.g. SIGCHLD ignored): leave it unknown
    }
    if (ms_left() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reaped && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("No program to run");
  pid_t pid = -1;
  if (const int code = start_plain(argv, 0, false, pid); code != 0) return start_error(code);
  reap_in_background(pid);
  return ok();
}

std::variant<SessionChild, StartFailure> spawn_in_new_session(const std::vector<std::string>& argv) {
  if (argv.empty()) return StartFailure{true, std::strerror(ENOENT)};
  pid_t pid = -1;
  // What failed before there was a process is a shortage of processes or memory; anything else is
  // the program's own start failing.
  if (const int code = start_plain(argv, 3, true, pid); code != 0) {
    return StartFailure{code != EAGAIN && code != ENOMEM, std::strerror(code)};
  }
  auto exit = std::make_shared<SessionExit>();
  try {
    std::thread([pid, exit] {
      int status = 0;
      const pid_t done = reap_child(pid, &status, 0);
      const bool succeeded = done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      exit->set(succeeded ? SessionExit::State::kSucceeded : SessionExit::State::kFailed);
    }).detach();
  } catch (const std::system_error&) {
    // No reaper of its own: unlisted, the orphan reaper collects it; its end goes unrecorded.
    std::lock_guard lock(child_table_mutex());
    const auto it = child_table().find(pid);
    if (it != child_table().end()) child_table().erase(it);
  }
  return SessionChild{pid, std::move(exit)};
}

namespace {

// What a PATH search takes: any entry of the name, a regular file, or one this process may execute.
enum class PathMatch { kAnyEntry, kRegularFile, kExecutableFile };

// The first match of that name in the folders of a PATH text (an empty entry is the working folder).
std::optional<std::string> search_path(std::string_view folders, std::string_view name, PathMatch match) {
  while (true) {
    const std::size_t colon = folders.find(':');
    std::string candidate(folders.substr(0, colon));
    if (!candidate.empty()) candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 &&
        (match == PathMatch::kAnyEntry ||
         (S_ISREG(st.st_mode) && (match == PathMatch::kRegularFile || ::access(candidate.c_str(), X_OK) == 0)))) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// The PATH a start searches: the host's own, "/bin:/usr/bin" when it has none.
std::string_view start_path() {
  await_child_environment();
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/bin:/usr/bin";
}

}  // namespace

std::optional<std::string> program_on_path(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return search_path(start_path(), name, PathMatch::kExecutableFile);
}

int path_search_error(std::string_view name) {
  return search_path(start_path(), name, PathMatch::kAnyEntry) ? EACCES : ENOENT;
}

std::optional<std::string> first_file_on_path(std::string_view name) {
  await_child_environment();
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return search_path(path, name, PathMatch::kRegularFile);
}

}  // namespace velkor::os
