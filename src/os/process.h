// Starting outside programs by argument vector (never through a shell), with captured output,
// a time limit that kills the child's whole process group, and reaping of every child started;
// every child starts with its standard streams and the one descriptor passed to it, nothing else
// (whatever a library left without close-on-exec), and with the open-file limit the host was
// started with, not the one it raised for itself (the terminals of pty.h too);
// the table of the host's own children and the reaper of the orphans the host adopts as a child
// subreaper; reading processes from /proc and signalling one only while it is still the same.
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "os/unique_fd.h"

namespace velkor::os {

struct NamespacePlan;  // os/namespaces.h
class SyscallFilter;   // os/seccomp.h
class RunCgroup;       // os/run_cgroup.h

// The open-file limit a child should get: the soft limit the host was started with (read before
// main runs), within the hard limit of now; nullopt when that is the limit already in force or
// nothing could be read.
std::optional<rlimit> children_open_file_limit();

// In a child between fork and exec, once its standard streams are in place: every descriptor above
// 2 but `keep_fd` (-1 for none) is made close-on-exec, so the program starts with 0, 1, 2 and
// `keep_fd` only, and the open-file limit is set to `limit` (from children_open_file_limit, in the
// parent). System calls only. 0, or the error number.
int keep_only_child_descriptors(int keep_fd, const std::optional<rlimit>& limit) noexcept;

// In a child between fork and exec: it leads a process group of its own, with `in`, `out` and
// `err` as its standard streams (a descriptor already in its place stays open across exec).
// System calls only. 0, or the error number.
int own_group_with_streams(int in, int out, int err) noexcept;

// Starts `program` by fork and exec, listed as the host's child from the moment it exists. In the
// child, every signal is back at its default action and none is blocked, then `prepare` runs (system
// calls only: the parent may run other threads, whose locks the child inherits held; it places the
// child's descriptors, group and folder and ends with keep_only_child_descriptors), then exec.
// `program` without a slash is looked up on PATH, as exec would. Waits for exec's verdict: 0 with
// `pid` set, or the error number of what failed (EAGAIN or ENOMEM when no child could be made).
// `clone_flags` are namespaces the child is made in (os::namespace_clone_flags); 0 for a plain fork.
// With `cgroup`, the parent moves the child into that group before the child takes a step of its
// own (it waits for the parent's word); a child that cannot be moved is killed before it runs.
int start_forked(const std::string& program, char* const* argv, char* const* envp, const std::function<int()>& prepare,
                 pid_t& pid, unsigned long clone_flags = 0, const RunCgroup* cgroup = nullptr);

struct CapturedRun {
  // Exit status when the child exited normally; nullopt when a signal ended it.
  std::optional<int> exit_code;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Killed (with its process group) once this much time has passed; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Working folder of the child; empty keeps the host's.
  std::string cwd;
  // Working folder of the child as a descriptor (O_PATH is enough), taking the place of `cwd`:
  // the child starts in the very folder the caller holds, whatever names changed meanwhile.
  int cwd_fd = -1;
  // A descriptor above 2 the child keeps open under the same number (every other one is closed
  // in the child), so it can open the very file the caller holds as /proc/self/fd/N, whatever
  // names changed meanwhile.
  int pass_fd = -1;
  // As PipedSpawnOptions::env.
  std::optional<std::vector<std::string>> env;
};

// Runs argv[0] (looked up on PATH when it has no slash) with standard input empty, captures
// standard output and error, and waits for it. An error only when the program cannot be started,
// as spawn_piped's.
Result<CapturedRun> run_captured(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child whose standard output and error are pipes, leader of a process group of its own (its
// group id is its pid, so the whole group can be signalled at once). The receiver must reap pid.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

struct PipedSpawnOptions {
  // Working folder of the child; empty keeps the host's.
  std::string cwd;
  // As RunOptions::cwd_fd.
  int cwd_fd = -1;
  // As RunOptions::pass_fd.
  int pass_fd = -1;
  // The child's whole environment as NAME=value entries; nullopt passes the host's own. The
  // program is looked up on the host's PATH either way.
  std::optional<std::vector<std::string>> env;
  // A Landlock ruleset (os/landlock.h) the child enters just before its program starts, so
  // that the program and everything it starts stay within it; -1 for none. The program itself
  // must be among what the ruleset lets the child execute.
  int landlock_ruleset_fd = -1;
  // Private namespaces (os/namespaces.h) the child enters first, before its working folder:
  // with them, the working folder is entered again by the plan's path (cwd_fd only checks it), and
  // `cwd` is not used. nullptr for none. Kept alive by the caller until the start returns.
  const NamespacePlan* namespaces = nullptr;
  // A system-call filter (os/seccomp.h) the child loads last, after the ruleset; nullptr
  // for none. A filtered child first drops every capability it holds, and locks that (securebits),
  // so no program it runs holds one, even as root.
  const SyscallFilter* syscall_filter = nullptr;
  // A bound in bytes on the data of the child and of everything it starts (RLIMIT_DATA, soft and
  // hard, as bounded_data_limit sets them from the limits in force): its heap and writable private
  // mappings, not the files it maps to read. A program past it gets ENOMEM for more. 0 for none.
  std::uint64_t data_limit = 0;
  // A bound on the child's open files (RLIMIT_NOFILE, soft and hard, never raised); 0 for none.
  std::uint64_t open_file_limit = 0;
  // A bound on the child's stack (RLIMIT_STACK), which the data bound does not count, and the size
  // of each thread's stack the C library makes; 0 for none. Never raised.
  std::uint64_t stack_limit = 0;
  // A bound on the size of any one file the child writes or allocates (RLIMIT_FSIZE): past it the
  // write fails with EFBIG and the process gets SIGXFSZ, which ends it. 0 for none. Never raised.
  std::uint64_t file_size_limit = 0;
  // A control group (os/run_cgroup.h) the child is placed in before it takes a step of its own, so
  // everything it starts is in it too; nullptr for none. Kept alive by the caller until the child
  // and what it started have ended.
  const RunCgroup* cgroup = nullptr;
};

// In a child between fork and exec: it gets SIGKILL once the thread that forked it ends (the
// kernel's parent-death signal), and ends at once when the process `host_pidfd` names (a process
// descriptor of the parent, -1 when none could be had) has already ended. Made the first process
// of a PID namespace, its end ends every process of that namespace: so nothing of a contained run
// outlives a host that was killed. The forking thread is the one that waits for the child
// (spawn_piped's callers wait on the thread they start it from), so it ends no sooner than the
// child does but with the host. System calls only. 0, or the error number.
int end_with_parent(int host_pidfd) noexcept;

// The data limits a child bounded to `bound` bytes gets from the limits `now` in force: each of
// the soft and hard limits is the lesser of its own and the bound. A lower limit the user set is
// kept, never raised to the bound, and the soft limit stays within the hard one.
rlimit bounded_data_limit(const rlimit& now, std::uint64_t bound) noexcept;

// Starts argv[0] (looked up on PATH when it has no slash) with standard input from the null
// device and both output streams on close-on-exec pipes; the child is placed in its control group
// first, and then in the child its end with the host's (end_with_parent, when it is made the first
// process of a PID namespace), the namespaces, the working folder, the descriptors and open-file
// limits, the data, stack and file-size limits, the ruleset and the filter are set up in that
// order. An error (the system's text) only when
// the program cannot be started, or one of those steps failed in the child; ENOENT's (no such program) is of kind
// kNotFound.
Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const PipedSpawnOptions& options = {});

// Runs argv[0] with standard input from the null device and the host's own standard output and
// error, and waits for it. Its exit status; nullopt when a signal ended it or the status could not
// be collected. An error (the system's text) only when the program cannot be started.
Result<std::optional<int>> run_inheriting_output(const std::vector<std::string>& argv);

// Starts argv[0] with the host's standard streams and does not wait for it; a background waiter
// reaps it. An error (the system's text) only when the program cannot be started.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// ---- programs started for the user ----

// How a program started on its own has ended so far, as its reaper saw it.
class SessionExit {
 public:
  enum class State { kRunning, kSucceeded, kFailed };
  State state() const { return state_.load(); }
  // Ended other than by exiting with status 0: a non-zero status or a signal.
  bool failed() const { return state() == State::kFailed; }
  // Set by the reaper once the child ended.
  void set(State state) { state_.store(state); }

 private:
  std::atomic<State> state_{State::kRunning};
};

struct SessionChild {
  pid_t pid = -1;
  std::shared_ptr<const SessionExit> exit;
};

// Why a program could not be started: the system could not make the process (exec_failed
// false), or the new process could not run the program (missing, not executable, ...).
struct StartFailure {
  bool exec_failed = false;
  std::string text;  // the system's error text
};

// Starts argv[0] (looked up on PATH when it has no slash) with exactly these arguments and no
// shell, as the leader of a session of its own (it outlives the host's terminal and process
// group), its standard streams on the null device. It is never waited for: a background reaper
// collects it and records how it ended in `exit`.
std::variant<SessionChild, StartFailure> spawn_in_new_session(const std::vector<std::string>& argv);

// ---- the environment children inherit ----

// At start-up the host rebuilds the environment its children inherit (PATH from the user's login
// shell) while it already serves its socket. Every start of a child, and every program lookup on
// PATH, first waits here until that rebuild is done, so no child ever sees the environment the
// host was started with; nothing else waits.

// Runs `rebuild` on a thread of its own; every start waits (await_child_environment) until it has
// returned or thrown. `rebuild` may start children itself: its own thread never waits. Without a
// thread it runs on the caller's. Call it before any other thread could start a child.
void rebuild_child_environment_in_background(std::function<void()> rebuild);

// Blocks while a rebuild is under way, unless called from the rebuilding thread; returns at once
// otherwise.
void await_child_environment();

// How many threads are blocked in await_child_environment now: a start that was asked for before
// the rebuild ended is seen waiting rather than guessed at.
std::size_t child_environment_waiters();

// ---- the host's children ----

// Lists the children that their starters reap themselves. A start holds one of these from before
// the child exists until it is listed, so the orphan reaper, which takes the same lock before it
// reaps, can never take a listed child's exit status. Every start in the host goes through this
// module or pty.h, which list their children. Taking one first waits for the children's
// environment (await_child_environment).
class ChildListing {
 public:
  ChildListing();
  ChildListing(const ChildListing&) = delete;
  ChildListing& operator=(const ChildListing&) = delete;
  void add(pid_t pid);

 private:
  std::unique_lock<std::mutex> lock_;
};

// fork's child made by clone with namespace flags besides (CLONE_NEWUSER, CLONE_NEWPID): the
// child runs on as fork's would, but the C library's handlers around a fork are not run, so it may
// make system calls only. Its pid, or -1 with errno set.
pid_t fork_in_namespaces(unsigned long clone_flags) noexcept;

// Forks a child listed by `listing`, every signal blocked across the fork so that no handler of
// the host runs in the child; `in_child` runs there and must end it (exec or _exit). With
// `clone_flags`, the child is made in those new namespaces (fork_in_namespaces). The child's
// pid, or -1 with errno set when fork failed.
template <typename InChild>
pid_t fork_listed_child(ChildListing& listing, InChild&& in_child, unsigned long clone_flags = 0) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = clone_flags == 0 ? ::fork() : fork_in_namespaces(clone_flags);
  if (pid == 0) {
    in_child();
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = fork_error;
  if (pid > 0) listing.add(pid);
  return pid;
}

// waitpid for a listed child (EINTR retried); once it answers the child, the child is unlisted.
// The answer and status are waitpid's.
pid_t reap_child(pid_t pid, int* status, int options);

// Starts (once) the thread that reaps the host's children that nobody listed: the orphans that
// the kernel hands to the host once it is a child subreaper. They are reaped as they end, so none
// stays a zombie. Never fails; without a thread, orphans stay zombies until the host ends.
void start_orphan_reaper();

// ---- processes as /proc shows them ----

struct ProcessStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  // Clock ticks after boot: tells a process apart from a later one that reuses its id.
  unsigned long long start_time = 0;
};

// One process, or nothing when it is gone or unreadable.
std::optional<ProcessStat> read_process_stat(pid_t pid);
// Every process that could be read.
std::vector<ProcessStat> list_processes();
// The processes whose parent is pid, as the kernel lists them per thread: far cheaper than reading
// every process. Empty when pid is gone; nullopt when this kernel does not list children.
std::optional<std::vector<pid_t>> list_child_processes(pid_t pid);
// The value of one variable in the environment the process was started with, when readable.
std::optional<std::string> read_process_env(pid_t pid, std::string_view name);

// Sends the signal only while pid still names the process that started at start_time (a process
// handle is taken first, so the id cannot be handed on between the check and the signal). False
// when the process is gone or another one now has its id. Ids below 2 and the host are refused.
bool signal_same_process(pid_t pid, unsigned long long start_time, int signal);

// The first folder of PATH, in order and as written (an empty element is the current folder),
// joined with `name`, that holds a regular file; none when PATH is not set or nothing is found.
std::optional<std::string> first_file_on_path(std::string_view name);

// The program a start runs for `name`: `name` itself when it holds a "/", else the first folder
// of the host's PATH (as first_file_on_path reads it; "/bin:/usr/bin" when PATH is not set) joined
// with `name` that holds a regular file the host may execute. None when nothing is found.
std::optional<std::string> program_on_path(std::string_view name);

// Why program_on_path found nothing, as a search by exec would say it: EACCES when something of
// that name is on PATH that cannot run (a folder, a file without execute permission), else ENOENT.
int path_search_error(std::string_view name);

}  // namespace velkor::os
