#include "os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "support/env_guard.h"
#include "support/needs.h"
#include "support/temp_dir.h"

namespace velkor::os {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// True once the process is gone or is only a zombie waiting for its reaper: it no longer runs.
bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.substr(close_paren + 2, 1) == "Z";
}

bool ends_within(long pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RunCaptured, CapturesBothStreamsSeparately) {
  auto run = run_captured(sh("printf 'to out'; printf 'to err' >&2; printf ' more'"));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "to out more");
  EXPECT_EQ(run->err, "to err");
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_FALSE(run->timed_out);
}

TEST(RunCaptured, ReportsExitStatusOrItsAbsence) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 255", 255},
      {"kill -TERM $$", std::nullopt},  // ended by a signal: no exit status
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = run_captured(sh(c.script), {.timeout = 10s});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_FALSE(run->timed_out);
  }
}

TEST(RunCaptured, ProgramThatCannotStartIsAnError) {
  auto missing = run_captured({"/nonexistent/velkor-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto not_on_path = run_captured({"velkor-no-such-program-on-path"});
  EXPECT_FALSE(not_on_path.ok());

  auto nothing = run_captured({});
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "No program to run");
}

TEST(RunCaptured, AMissingProgramIsToldFromOneThatCannotRun) {
  // Callers that can do without a program act on the not-found kind; one there that cannot run is
  // an ordinary failure.
  testing::TempDir dir;
  const std::string unrunnable = (dir / "velkor-not-executable").string();
  std::ofstream(unrunnable) << "#!/bin/sh\n";
  std::filesystem::permissions(unrunnable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  testing::EnvGuard env;
  env.set("PATH", dir.path().string());
  const struct {
    std::string program;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"/nonexistent/velkor-no-such-program", ErrorKind::kNotFound, "No such file or directory"},
      {"velkor-no-such-program-on-path", ErrorKind::kNotFound, "No such file or directory"},
      {"velkor-not-executable", ErrorKind::kOther, "Permission denied"},
      {unrunnable, ErrorKind::kOther, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto run = run_captured({c.program});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), c.text);
    EXPECT_EQ(run.error_kind(), c.kind);
  }
}

TEST(RunCaptured, StandardInputIsEmpty) {
  // cat would wait forever on an inherited terminal; with /dev/null it ends at once.
  auto run = run_captured({"cat"}, {.timeout = 10s});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "");
}

TEST(RunCaptured, LargeOutputOnBothStreamsDoesNotStall) {
  // More than a pipe buffer on each stream, written alternately: both must be drained.
  auto run = run_captured(
      sh("i=0; while [ $i -lt 40 ]; do head -c 50000 /dev/zero; head -c 50000 /dev/zero >&2; i=$((i+1)); done"),
      {.timeout = 60s});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->out.size(), 2000000u);
  EXPECT_EQ(run->err.size(), 2000000u);
}

TEST(RunCaptured, RunsInTheRequestedFolder) {
  testing::TempDir dir;
  auto run = run_captured({"pwd", "-P"}, {.cwd = dir.path().string()});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, std::filesystem::canonical(dir.path()).string() + "\n");

  auto missing = run_captured({"pwd"}, {.cwd = (dir / "missing").string()});
  EXPECT_FALSE(missing.ok());
}

TEST(RunCaptured, APassedDescriptorStaysOpenUnderItsNumber) {
  testing::TempDir dir;
  std::ofstream(dir / "held") << "held content";
  const UniqueFd held(::open((dir / "held").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // Renamed away after it was opened: the child still reads the very file through the descriptor.
  std::filesystem::rename(dir / "held", dir / "moved");
  const std::string fd_path = "/proc/self/fd/" + std::to_string(held.get());
  auto run = run_captured({"cat", fd_path}, {.timeout = 10s, .pass_fd = held.get()});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "held content");
  // Without it, the descriptor is closed in the child like every other.
  auto closed = run_captured({"cat", fd_path}, {.timeout = 10s});
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_NE(closed->exit_code, 0);
  EXPECT_EQ(closed->out, "");
  // The standard streams' numbers are the child's own.
  EXPECT_EQ(run_captured({"true"}, {.pass_fd = 2}).error(), std::strerror(EBADF));
}

TEST(RunCaptured, TimeOutKillsChildAndGrandchildHoldingThePipe) {
  // The background sleep inherits stdout, so the pipe stays open after its parent is killed
  // unless the whole process group goes.
  const auto started = std::chrono::steady_clock::now();
  auto run = run_captured(sh("sleep 30 & echo $!; sleep 30"), {.timeout = 300ms});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, std::nullopt);
  EXPECT_LT(took, 10s);
  const long grandchild = std::stol(run->out);
  EXPECT_TRUE(ends_within(grandchild, 5s)) << "grandchild " << grandchild << " still runs";
}

TEST(RunCaptured, TimeOutStillAppliesAfterTheChildExitsButOutputStaysOpen) {
  const auto started = std::chrono::steady_clock::now();
  auto run = run_captured(sh("sleep 30 & echo $!"), {.timeout = 300ms});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(took, 10s);
  const long grandchild = std::stol(run->out);
  EXPECT_TRUE(ends_within(grandchild, 5s)) << "grandchild " << grandchild << " still runs";
}

TEST(RunCaptured, HugeTimeOutActsAsALimitNotReached) {
  for (const auto timeout :
       {std::chrono::milliseconds(std::chrono::hours(24 * 40)), std::chrono::milliseconds::max()}) {
    SCOPED_TRACE(timeout.count());
    auto run = run_captured(sh("printf done"), {.timeout = timeout});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->out, "done");
  }
}

// Restores the disposition of SIGCHLD when the test ends.
class IgnoredSigchld {
 public:
  IgnoredSigchld() { sigaction(SIGCHLD, nullptr, &saved_), signal(SIGCHLD, SIG_IGN); }
  ~IgnoredSigchld() { sigaction(SIGCHLD, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

TEST(RunCaptured, StatusThatCouldNotBeCollectedIsNotReportedAsSuccess) {
  // With SIGCHLD ignored the kernel reaps children itself and waitpid fails; the exit status is
  // then unknown and must not read as 0.
  IgnoredSigchld ignored;
  for (const auto timeout : {0ms, 10000ms}) {
    SCOPED_TRACE(timeout.count());
    auto run = run_captured(sh("exit 3"), {.timeout = timeout});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_NE(run->exit_code, 0);
  }
}

TEST(SpawnPiped, ChildLeadsItsOwnGroupWithTheGivenEnvironmentAndEmptyInput) {
  auto child = spawn_piped({"sh", "-c", "ps -o pgid= -p $$; env; cat; echo err >&2"},
                           {.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child.ok()) << child.error();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->out.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(out);
  std::string pgid;
  std::getline(lines, pgid);
  EXPECT_EQ(std::stol(pgid), child->pid);
  EXPECT_NE(out.find("ONLY=this\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  const ssize_t n = ::read(child->err.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "err\n");
}

// Whatever a library left open without close-on-exec stays in the host: a child gets its standard
// streams and the one descriptor passed to it.
TEST(SpawnPiped, ChildrenStartWithTheStandardStreamsAndThePassedDescriptorOnly) {
  const UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd leaked(::fcntl(null_fd.get(), F_DUPFD, 700));
  const UniqueFd passed(::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, 800));
  ASSERT_TRUE(leaked.valid() && passed.valid());
  ASSERT_EQ(::fcntl(leaked.get(), F_GETFD) & FD_CLOEXEC, 0);
  const auto listed = [](const std::string& out) {
    std::set<int> fds;
    std::istringstream words(out);
    for (int fd; words >> fd;) fds.insert(fd);
    return fds;
  };
  // ls lists /proc/self/fd through a descriptor of its own, the lowest free one.
  auto run = run_captured({"ls", "/proc/self/fd"}, {.timeout = 10s, .pass_fd = passed.get()});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(listed(run->out), (std::set<int>{0, 1, 2, 3, passed.get()})) << run->out;
  // The host's own standard streams: a child that inherits them.
  testing::TempDir dir;
  const std::string file = (dir / "fds").string();
  auto status = run_inheriting_output(sh("ls /proc/self/fd > " + file));
  ASSERT_TRUE(status.ok()) << status.error();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(listed(text.str()), (std::set<int>{0, 1, 2, 3})) << text.str();
}

// A data limit holds the child and what it starts, soft and hard alike (so neither raises it), and
// a program that asks for more gets no more; without one the child keeps the host's.
TEST(ProcessStarts, APipedChildKeepsToItsDataLimit) {
  const auto run = [](const std::string& script, std::uint64_t limit) {
    std::string out;
    auto child = spawn_piped(sh(script), {.data_limit = limit});
    if (!child.ok()) return "failed to start: " + child.error();
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(child->out.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
    int status = 0;
    reap_child(child->pid, &status, 0);
    return out;
  };
  // In KiB, as the shell says it; the second shell is a program the first one started.
  EXPECT_EQ(run("ulimit -S -d; ulimit -H -d; sh -c 'ulimit -d'", 64ULL << 20), "65536\n65536\n65536\n");
  // 256 MiB of a shell variable cannot be had under 64 MiB: the shell that tries fails.
  EXPECT_EQ(run("sh -c 'x=$(head -c 268435456 /dev/zero | tr \"\\\\0\" a)' 2>/dev/null && echo grown || echo refused",
                64ULL << 20),
            "refused\n");
  rlimit host{};
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &host), 0);
  const std::string unbounded = host.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(host.rlim_cur / 1024);
  EXPECT_EQ(run("ulimit -d", 0), unbounded + "\n");
}

// The bound only ever lowers a limit: a lower one the user set, soft or hard, is kept as it is.
TEST(DataLimit, ABoundKeepsTheLowerLimitsInForce) {
  constexpr rlim_t kGiB = rlim_t{1} << 30;
  constexpr std::uint64_t kBound = std::uint64_t{2} << 30;
  struct Case {
    rlimit now;
    rlimit expected;
  };
  const Case cases[] = {
      {{RLIM_INFINITY, RLIM_INFINITY}, {2 * kGiB, 2 * kGiB}}, {{kGiB, RLIM_INFINITY}, {kGiB, 2 * kGiB}},
      {{kGiB, 3 * kGiB / 2}, {kGiB, 3 * kGiB / 2}},           {{3 * kGiB, RLIM_INFINITY}, {2 * kGiB, 2 * kGiB}},
      {{3 * kGiB, 4 * kGiB}, {2 * kGiB, 2 * kGiB}},           {{0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    const rlimit got = bounded_data_limit(c.now, kBound);
    EXPECT_EQ(got.rlim_cur, c.expected.rlim_cur) << c.now.rlim_cur << " " << c.now.rlim_max;
    EXPECT_EQ(got.rlim_max, c.expected.rlim_max) << c.now.rlim_cur << " " << c.now.rlim_max;
  }
}

// Every kind of start gives its child the soft open-file limit the process started with, not the
// one it raised for itself since.
TEST(ProcessStarts, ChildrenGetTheOpenFileLimitTheProcessStartedWith) {
  rlimit at_start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &at_start), 0);
  if (at_start.rlim_cur == at_start.rlim_max && ::getenv("VELKOR_TEST_LOWERED_OPEN_FILES") == nullptr) {
    // Started with the soft limit at the hard one, which only a privileged process may raise (a
    // container, as CI runs in): this test runs again in a fresh copy of the program started
    // with a lower soft limit, which it may then raise as the host does.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit lowered = at_start;
      lowered.rlim_cur = lowered.rlim_max == RLIM_INFINITY ? 65536 : lowered.rlim_max - 64;
      ::setrlimit(RLIMIT_NOFILE, &lowered);
      ::setenv("VELKOR_TEST_LOWERED_OPEN_FILES", "1", 1);
      ::execl("/proc/self/exe", "velkor_tests",
              "--gtest_filter=ProcessStarts.ChildrenGetTheOpenFileLimitTheProcessStartedWith", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the fresh copy failed the test: its output is above";
    return;
  }
  testing::TempDir dir;
  // Each start runs a shell that writes its limit into a file of its own, then renames it into
  // place, so a start that is not waited for is read once its child is done.
  const auto report = [&](const std::string& name) {
    const std::string file = (dir / name).string();
    return sh("ulimit -n > " + file + ".part && mv " + file + ".part " + file);
  };
  const auto read_when_written = [&](const std::string& name) {
    const auto file = dir / name;
    for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  struct Start {
    const char* name;
    std::function<void(const std::vector<std::string>&)> run;
  };
  const Start starts[] = {
      {"captured", [](const auto& argv) { ASSERT_TRUE(run_captured(argv, {.timeout = 10s}).ok()); }},
      {"inheriting", [](const auto& argv) { ASSERT_TRUE(run_inheriting_output(argv).ok()); }},
      {"detached", [](const auto& argv) { ASSERT_TRUE(spawn_detached(argv).ok()); }},
      {"session",
       [](const auto& argv) { ASSERT_TRUE(std::holds_alternative<SessionChild>(spawn_in_new_session(argv))); }},
  };
  const auto limits = [&](const std::string& round) {
    std::map<std::string, std::string> seen;
    for (const auto& start : starts) start.run(report(round + start.name));
    for (const auto& start : starts) seen[start.name] = read_when_written(round + start.name);
    return seen;
  };
  const auto started = limits("before-");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit raised = before;
  if (raised.rlim_cur < raised.rlim_max) {
    raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? raised.rlim_cur + 64 : raised.rlim_max;
  } else {
    raised.rlim_cur += 64;
    raised.rlim_max = std::max(raised.rlim_max, raised.rlim_cur);
  }
  VELKOR_NEED(::setrlimit(RLIMIT_NOFILE, &raised) == 0, "this process may not raise its open-file limit", false);
  const auto after = limits("after-");
  ::setrlimit(RLIMIT_NOFILE, &before);
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    EXPECT_FALSE(started.at(start.name).empty());
    EXPECT_EQ(after.at(start.name), started.at(start.name));
    EXPECT_NE(after.at(start.name), std::to_string(raised.rlim_cur) + "\n");
  }
}

TEST(RunInheritingOutput, ReportsExitStatusOrItsAbsence) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -KILL $$", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = run_inheriting_output(sh(c.script));
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value(), c.exit_code);
  }
  auto missing = run_inheriting_output({"velkor-no-such-program-on-path"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Waits (up to 30 s) until the reaper recorded an end.
SessionExit::State end_of(const SessionChild& child) {
  for (int i = 0; i < 3000 && child.exit->state() == SessionExit::State::kRunning; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return child.exit->state();
}

TEST(SpawnInNewSession, TheChildLeadsASessionOnTheNullDeviceAndItsEndIsRecorded) {
  auto started = spawn_in_new_session({"sleep", "30"});
  ASSERT_TRUE(std::holds_alternative<SessionChild>(started));
  const auto child = std::get<SessionChild>(started);
  const auto stat = read_process_stat(child.pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->sid, child.pid);
  EXPECT_EQ(stat->pgid, child.pid);
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid) + "/fd/" + std::to_string(fd)),
              "/dev/null")
        << fd;
  }
  EXPECT_EQ(child.exit->state(), SessionExit::State::kRunning);
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(end_of(child), SessionExit::State::kFailed);  // a signal is no success
  // Recorded once reaped: no zombie stays behind.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child.pid)));
}

TEST(SpawnInNewSession, ExitStatusesAndStartFailures) {
  const auto ok = spawn_in_new_session({"/bin/true"});
  ASSERT_TRUE(std::holds_alternative<SessionChild>(ok));
  EXPECT_EQ(end_of(std::get<SessionChild>(ok)), SessionExit::State::kSucceeded);
  const auto failed = spawn_in_new_session({"/bin/false"});
  ASSERT_TRUE(std::holds_alternative<SessionChild>(failed));
  EXPECT_EQ(end_of(std::get<SessionChild>(failed)), SessionExit::State::kFailed);
  // Arguments go through as they are: no shell reads them.
  testing::TempDir tmp;
  const auto marker = tmp.path() / "x";
  for (const std::string& name : {std::string("/nonexistent/program"), std::string("no-such-program-anywhere"),
                                  "true; touch " + marker.string()}) {
    const auto missing = spawn_in_new_session({name});
    ASSERT_TRUE(std::holds_alternative<StartFailure>(missing)) << name;
    EXPECT_TRUE(std::get<StartFailure>(missing).exec_failed) << name;
    EXPECT_FALSE(std::get<StartFailure>(missing).text.empty()) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SignalSameProcess, SignalsOnlyTheProcessThatStartedThen) {
  auto child = spawn_piped({"sleep", "30"}, {.env = std::vector<std::string>{"VELKOR_T=here", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child.ok()) << child.error();
  const auto stat = read_process_stat(child->pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->ppid, ::getpid());
  EXPECT_EQ(stat->pgid, child->pid);
  EXPECT_EQ(stat->sid, ::getsid(0));
  // The start returns once the program is being executed; the kernel lays out its new environment
  // a moment later, so a loaded machine may show none at first.
  auto tag = read_process_env(child->pid, "VELKOR_T");
  for (int i = 0; i < 400 && !tag; ++i) {
    std::this_thread::sleep_for(25ms);
    tag = read_process_env(child->pid, "VELKOR_T");
  }
  EXPECT_EQ(tag, "here");
  EXPECT_EQ(read_process_env(child->pid, "VELKOR"), std::nullopt);

  // Another start time stands for a later process given the same id: it is left alone. The process
  // then ends by the signal sent with its own start time; a SIGKILL sent before would have ended it
  // first, and its status would say so.
  EXPECT_FALSE(signal_same_process(child->pid, stat->start_time + 1, SIGKILL));
  EXPECT_FALSE(process_ended(child->pid));
  EXPECT_TRUE(signal_same_process(child->pid, stat->start_time, SIGTERM));
  int status = 0;
  ASSERT_EQ(reap_child(child->pid, &status, 0), child->pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(signal_same_process(child->pid, stat->start_time, SIGKILL));

  const auto self = read_process_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(signal_same_process(::getpid(), self->start_time, SIGTERM));
  EXPECT_FALSE(signal_same_process(1, 0, 0));
}

TEST(ChildEnvironment, StartsWaitForTheRebuildAndSeeItsPath) {
  testing::TempDir tmp;
  const std::string rebuilt_dir = (tmp / "rebuilt").string();
  std::filesystem::create_directories(rebuilt_dir);
  const std::string probe = rebuilt_dir + "/velkor-path-probe";
  std::ofstream(probe) << "#!/bin/sh\nprintf '%s' \"$PATH\"\n";
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  testing::EnvGuard env;
  env.set("PATH", "/usr/bin:/bin");
  const std::string rebuilt_path = rebuilt_dir + ":/usr/bin:/bin";

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> own_child;
  rebuild_child_environment_in_background([&, released] {
    // The rebuild itself starts children (the login shell) before anything waiting on it may.
    own_child.set_value(run_captured(sh("exit 0")).ok());
    released.wait();
    ::setenv("PATH", rebuilt_path.c_str(), 1);
  });
  auto run = std::async(std::launch::async, [] { return run_captured({"velkor-path-probe"}); });
  auto lookup = std::async(std::launch::async, [] { return first_file_on_path("velkor-path-probe"); });
  auto session = std::async(std::launch::async, [] { return spawn_in_new_session({"velkor-path-probe"}); });

  EXPECT_TRUE(own_child.get_future().get());
  // Before the rebuild ends nothing has started: with the old PATH the probe would not be found.
  // All three are seen waiting, so none of them got past the wait before the release.
  for (int i = 0; i < 6000 && child_environment_waiters() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(child_environment_waiters(), 3u);
  EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(lookup.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(session.wait_for(0ms), std::future_status::timeout);
  release.set_value();

  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  const auto ran = run.get();
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, rebuilt_path);
  EXPECT_EQ(lookup.get(), probe);
  const auto started = session.get();
  ASSERT_TRUE(std::holds_alternative<SessionChild>(started)) << std::get<StartFailure>(started).text;
}

TEST(ChildEnvironment, AFailedRebuildStillLetsChildrenStart) {
  rebuild_child_environment_in_background([] { throw std::runtime_error("the login shell went away"); });
  auto run = std::async(std::launch::async, [] { return run_captured(sh("printf started")); });
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  const auto ran = run.get();
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, "started");
}

}  // namespace
}  // namespace velkor::os
