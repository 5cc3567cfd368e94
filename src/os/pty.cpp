/*
 * Runs a program on a pseudo-terminal: makes the pair, forks a child onto the slave side, moves
 * bytes through the non-blocking master and collects the exit status. The pair must exist first,
 * since spawn_on_pty borrows its slave for the child's standard streams. A close-on-exec pipe
 * tells the parent whether exec worked, silence meaning success. Reads and writes try the system
 * call first and poll only when the kernel has nothing to give or take.
 */
#include "os/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/process.h"

namespace velkor::os {
namespace {

std::string sys_text(int code) { return std::strerror(code); }

// What the child reports through the status pipe before exec: which step failed and its errno.
struct SpawnFailure {
  int step;  // 0 exec, 1 working folder, 2 terminal set-up
  int code;
};

[[noreturn]] void child_fail(int pipe_fd, int step) {
  // errno is copied before write can change it; the record is far below PIPE_BUF, so it is never
  // split.
  const SpawnFailure failure{step, errno};
  ssize_t ignored = ::write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return err(sys_text(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return err(sys_text(errno));
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return err(sys_text(errno));
  // O_NOCTTY keeps the terminal from becoming the host's own; the child claims it later with
  // TIOCSCTTY.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return err(sys_text(errno));
  const int flags = ::fcntl(master.get(), F_GETFL);
  // O_NONBLOCK belongs to this open of the master only, so the child still gets blocking standard
  // streams.
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return err(sys_text(errno));
  TRY_VOID(resize_pty(master.get(), rows, cols));
  return PtyPair{std::move(master), std::move(slave)};
}

Result<pid_t> spawn_on_pty(const PtyPair& pair, const PtyCommand& command) {
  // execvpe looks the program up on the host's PATH.
  await_child_environment();
  // Everything the child needs is built before the fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return err(sys_text(errno));
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);
  const std::optional<rlimit> limit = children_open_file_limit();

  // Listed before the orphan reaper could see it end (the lock is held across the fork).
  std::optional<ChildListing> listing(std::in_place);
  const pid_t pid = ::fork();
  if (pid < 0) return err(sys_text(errno));
  if (pid == 0) {
    const int report = status_write.get();
    // A blocked mask and ignored signals would survive exec, so the child clears both; SIGKILL and
    // SIGSTOP cannot be changed.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    // TIOCSCTTY needs a session leader without a controlling terminal, which setsid makes of the
    // freshly forked child.
    if (::setsid() < 0) child_fail(report, 2);
    if (::ioctl(pair.slave.get(), TIOCSCTTY, 0) != 0) child_fail(report, 2);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(pair.slave.get(), fd) < 0) child_fail(report, 2);
    }
    // The terminal's program starts with the terminal as its standard streams and nothing else.
    if (const int code = keep_only_child_descriptors(-1, limit); code != 0) {
      errno = code;
      child_fail(report, 2);
    }
    if (command.cwd && ::chdir(command.cwd->c_str()) != 0) child_fail(report, 1);
    ::execvpe(argv[0], argv.data(), envp.data());
    child_fail(report, 0);
  }
  listing->add(pid);
  listing.reset();
  // The parent's write end must go before the read: while it is open the pipe never reports its
  // end, and a successful exec would leave the host waiting here.
  status_write.reset();
  SpawnFailure failure{};
  ssize_t got;
  do {
    got = ::read(status_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // A full record means the child failed and exits with 127, so it is reaped here and the caller
  // gets no pid; a successful exec closes the pipe and reads as 0 bytes.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int ignored_status;
    (void)reap_child(pid, &ignored_status, 0);
    switch (failure.step) {
      case 1:
        return err("cannot enter working folder " + *command.cwd + ": " + sys_text(failure.code));
      case 2:
        return err("cannot attach the terminal: " + sys_text(failure.code));
      default:
        return err(command.program + ": " + sys_text(failure.code));
    }
  }
  return pid;
}

Result<void> resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return err(sys_text(errno));
  return ok();
}

// The limit starts anew at each wait and does not cover the whole call: with 1000 ms, a terminal
// that takes some bytes every 900 ms is not timed out.
Result<void> write_pty(int master, std::string_view bytes, std::chrono::milliseconds stall_limit) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return err(sys_text(errno));
    // The terminal's input queue is full: wait for the child to take some, but not forever.
    struct pollfd p {
      master, POLLOUT, 0
    };
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(stall_limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return err(sys_text(errno));
    if (ready == 0) return err("timed out waiting for the terminal to accept input");
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      if (!(p.revents & POLLOUT)) return err(sys_text(EIO));
    }
  }
  return ok();
}

std::optional<std::string> read_pty(int master, int wake_fd, std::size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    // Reading before polling hands over output already queued before the wake-up is looked at.
    const ssize_t n = ::read(master, buf.data(), max);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // On Linux a master whose slave side is fully closed reads EIO, which becomes the end of
    // output here.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    struct pollfd p[2] = {{master, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int count = wake_fd >= 0 ? 2 : 1;
    int ready;
    do {
      ready = ::poll(p, count, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::nullopt;
    if (count == 2 && (p[1].revents & POLLIN)) return std::nullopt;
    // POLLHUP without data: the next read reports the end (EIO).
  }
}

Result<ChildExit> wait_child(pid_t pid) {
  int status = 0;
  if (reap_child(pid, &status, 0) != pid) return err(sys_text(errno));
  if (WIFEXITED(status)) return ChildExit{WEXITSTATUS(status), false};
  // A child ended by SIGKILL (9) gives 137; the flag tells it from a program that itself exits
  // with 137.
  if (WIFSIGNALED(status)) return ChildExit{128 + WTERMSIG(status), true};
  return ChildExit{1, false};
}

}  // namespace velkor::os
