/*
 * Starts child programs with posix_spawnp and captures their output, waits for them, or leaves the
 * wait to a background thread. The launchers share the same argument conversion, spawn attributes
 * and signal reset, and report a failed start as the system's error text. The captured run builds
 * on the piped spawn: it drains both pipes first, then collects the exit status, with one time
 * limit over both phases. Each child must be reaped exactly once, by the function that started it
 * or, for a piped child, by the receiver.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

extern char** environ;

namespace velkor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 meaning none. The declared move operations remove the copy
// operations, so two owners cannot close the same number.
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
  // Close-on-exec keeps these descriptors out of other programs started at the same moment. A
  // stray copy of a write end would hold back end of file from the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::strerror(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return ok();
}

// The pointers borrow the strings' storage, so `argv` must outlive the result and stay unchanged.
// The added null pointer ends the list, as exec requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// RAII wrapper so every exit path destroys the spawn attributes and file actions.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Spawned children get default signal handling back, whatever the host set for itself.
void reset_signals(posix_spawnattr_t& attr, short& flags) {
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Added to the caller's flags rather than assigned, so POSIX_SPAWN_SETPGROUP survives. Without
  // these two bits the signal sets stored above would have no effect.
  flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

// The detached thread blocks in waitpid until the child ends, which keeps it from staying a
// zombie. An interrupted wait is retried.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const PipedSpawnOptions& options) {
  if (argv.empty()) return err("No program to run");
  Fd out_r, out_w, err_r, err_w;
  TRY_VOID(make_pipe(out_r, out_w));
  TRY_VOID(make_pipe(err_r, err_w));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 on 1 and 2 do not carry close-on-exec, so they stay open in the new
  // program while the original pipe descriptors close.
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.fd, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
  short flags = POSIX_SPAWN_SETPGROUP;  // own process group, so a time-out can end all of it
  // Group 0 means a new group whose id is the child's pid, which is what lets run_captured signal
  // the group with -pid.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  reset_signals(setup.attr, flags);
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> envp;
  if (options.env) envp = c_argv(*options.env);
  pid_t pid = -1;
  auto args = c_argv(argv);
  // posix_spawnp searches the caller's PATH, not the one in the child's environment.
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(),
                                options.env ? envp.data() : environ);
  if (rc != 0) return err(std::strerror(rc));
  PipedChild child;
  child.pid = pid;
  // Only the read ends leave this function. The host's write ends close on return, so end of file
  // arrives once the child and whatever inherited its output have closed theirs.
  child.out = UniqueFd(std::exchange(out_r.fd, -1));
  child.err = UniqueFd(std::exchange(err_r.fd, -1));
  return child;
}

Result<std::optional<int>> run_inheriting_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("No program to run");
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  short flags = 0;
  // No process group flag is set here, so the child stays in the host's group, unlike one from
  // spawn_piped.
  reset_signals(setup.attr, flags);
  posix_spawnattr_setflags(&setup.attr, flags);
  pid_t pid = -1;
  auto args = c_argv(argv);
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return err(std::strerror(rc));
  int status = 0;
  pid_t done = -1;
  while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done == pid && WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  return std::optional<int>();
}

// Output is read to its end before the wait, because a child blocked on a full pipe would never
// exit. Both pipes are polled together for the same reason.
Result<CapturedRun> run_captured(const std::vector<std::string>& argv, const RunOptions& options) {
  TRY(PipedChild child, spawn_piped(argv, {.cwd = options.cwd}));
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
      // poll takes an int, so a longer limit is waited for in slices. When a slice runs out, poll
      // returns 0, neither stream has revents, and the loop measures the remaining time again.
      wait_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;  // revents are not meaningful after a failed poll
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, hang-ups included, so data still buffered after the writer
      // closed is collected before read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors, so the array keeps its two slots. The descriptor itself
        // stays open until out_r or err_r is destroyed.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // The kill comes before the wait: pid has not been reaped yet, so its number cannot have passed
  // to another process, and the blocking wait below can finish.
  if (run.timed_out) ::kill(-pid, SIGKILL);

  int status = 0;
  bool reaped = false;
  while (true) {
    // Output closed but the child may still run (it handed its pipes on): keep the limit.
    const bool block = run.timed_out || !limited;
    const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (done == pid) {
      reaped = true;
      break;
    }
    if (done < 0) {
      if (errno == EINTR) continue;
      break;  // the status cannot be collected (e.g. SIGCHLD ignored): leave it unknown
    }
    // Reached only when WNOHANG returned 0, meaning a limit is set and the child still runs. A run
    // without a limit blocks in waitpid and does not get here.
    if (ms_left() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A killed child leaves exit_code empty. Both results can still appear together: a child that
  // exits with 0 while a descendant holds the pipe open until the limit gives timed_out and exit
  // code 0.
  if (reaped && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("No program to run");
  SpawnSetup setup;
  short flags = 0;
  reset_signals(setup.attr, flags);
  posix_spawnattr_setflags(&setup.attr, flags);
  pid_t pid = -1;
  auto args = c_argv(argv);
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return err(std::strerror(rc));
  reap_in_background(pid);
  return ok();
}

}  // namespace velkor::platform
