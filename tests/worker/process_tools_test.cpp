/*
 * Runs the process tools of a worker against real processes: listing, killing by pid, and shell
 * commands with time-outs, large output and background children. Calls go through the fixture's
 * helpers, which yield either the result document or the error text. A command is entered in the
 * process registry under the worker's id while it runs, and stopping the worker ends it through
 * that entry. Several commands print the pid of a child they start, so a test can check afterwards
 * that it is gone.
 */
#include "worker/process_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "router/router.h"
#include "support/child_process.h"
#include "worker/git_process_fixture.h"
#include "worker/process_registry.h"

namespace velkor::worker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Only catches a call that waits for its command (a hang), however loaded the machine.
constexpr auto kHang = 60s;

const char* const kNotSingle = "it does not name a single process that a worker may end.";
const char* const kHost = "it belongs to the desktop host's own process group.";

// For pid 0 and kNotSingle this gives "kill_process refuses pid 0: it does not name a single
// process that a worker may end."
std::string refusal(std::int64_t pid, const char* why) {
  return "kill_process refuses pid " + std::to_string(pid) + ": " + why;
}

// Counts SIGTERM sent to this process while it lives, instead of letting it end the test.
std::atomic<int> TERMS_SEEN{0};
// Installs the handler on construction and puts the former one back on destruction, so it has to
// live across the calls being watched. The counter is global because a signal handler is a plain
// function and cannot carry an object; for the same reason the lambda captures nothing.
class TermCounter {
 public:
  TermCounter() {
    struct sigaction action {};
    action.sa_handler = [](int) { TERMS_SEEN.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &previous_);
  }
  ~TermCounter() { ::sigaction(SIGTERM, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// Whether a line of ps's listing shows the process under that command name.
bool listed(const std::string& listing, std::uint32_t pid, const std::string& command) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first, field, last;
    fields >> first;
    while (fields >> field) last = field;
    // Compares the first and last fields of a line: "412 0.0 0.1 sleep" matches pid 412 and
    // "sleep". The header line fails on its first field.
    if (first == std::to_string(pid) && last == command) return true;
  }
  return false;
}

class ProcessTools : public WorkerOnDisk {};

TEST_F(ProcessTools, ListsAChildAndKillProcessEndsIt) {
  // The child needs a group of its own, because kill_process refuses anything in the host's group.
  testing::ChildProcess child("exec sleep 30", /*own_group=*/true);
  ASSERT_TRUE(child.started());
  // The listing ignores its arguments.
  const Json listing = result_of("list_processes", {{"pid", 1}, {"filter", "x"}});
  ASSERT_EQ(listing.size(), 2u);
  const std::string text = listing.value("output", "");
  EXPECT_TRUE(text.starts_with("PID %CPU %MEM COMMAND")) << text.substr(0, 80);
  EXPECT_TRUE(listed(text, child.pid(), "sleep")) << text;

  EXPECT_EQ(result_of("kill_process", {{"pid", child.pid()}}), (Json{{"ok", true}, {"output", ""}}));
  EXPECT_EQ(child.wait_signal(), SIGTERM);
}

TEST_F(ProcessTools, KillOfAPidThatNamesNoProcessFailsWithTheSecondRunsText) {
  // One below INT_MAX, so the pid is within the accepted range and the failure comes from the kill
  // program's own message, not from a refusal.
  const std::string error = error_of("kill_process", {{"pid", 2147483646}});
  EXPECT_TRUE(error.starts_with("STDERR: kill: ")) << error;
  EXPECT_NE(error.find("2147483646"), std::string::npos) << error;
}

TEST_F(ProcessTools, KillNeedsAnIntegerPid) {
  // The last value is 2^63, one more than a signed 64-bit integer can hold. It counts as missing
  // and does not wrap to a negative pid. The string "12" is not converted either.
  for (const Json& pid : {Json(12.5), Json("12"), Json(nullptr), Json(true), Json(9223372036854775808ull)}) {
    EXPECT_EQ(error_of("kill_process", {{"pid", pid}}), "Missing pid") << pid.dump();
  }
  EXPECT_EQ(error_of("kill_process"), "Missing pid");
}

TEST_F(ProcessTools, KillRefusesTheHostAndIdsThatAddressGroupsWithoutSignalling) {
  // Started without a group of its own, so it shares the test's group and must be refused like the
  // host itself.
  testing::ChildProcess same_group("exec sleep 30");
  ASSERT_TRUE(same_group.started());
  std::promise<pid_t> tid;
  std::promise<void> release;
  // The thread stays parked until released, so its id remains valid while the cases run. On Linux,
  // kill() given a thread's id signals the whole process that owns it, which is why such an id
  // must be refused too.
  std::thread worker_thread([&] {
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    release.get_future().wait();
  });
  const pid_t thread_id = tid.get_future().get();

  TermCounter counter;
  struct Case {
    std::int64_t pid;
    const char* why;
  };
  // Negative ids address whole groups, and INT64_MIN cannot even be negated without overflow.
  // INT_MAX + 1 no longer fits a pid. The range must therefore be checked on the 64-bit value,
  // before it is narrowed.
  const Case cases[] = {
      {0, kNotSingle},          {-1, kNotSingle},
      {1, kNotSingle},          {-static_cast<std::int64_t>(::getpgrp()), kNotSingle},
      {INT64_MIN, kNotSingle},  {static_cast<std::int64_t>(INT_MAX) + 1, kNotSingle},
      {4294967297, kNotSingle},  // 1 once cut to 32 bits
      {::getpid(), kHost},      {::getpgrp(), kHost},
      {thread_id, kHost},       {static_cast<std::int64_t>(same_group.pid()), kHost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("kill_process", {{"pid", c.pid}}), refusal(c.pid, c.why)) << c.pid;
  }
  // Each pid could be refused in words and still be signalled, so the count proves that no SIGTERM
  // reached this process; the next line probes the child with signal 0.
  EXPECT_EQ(TERMS_SEEN.load(), 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(same_group.pid()), 0), 0);

  // The thread waits on this promise, so a join before it would hang.
  release.set_value();
  worker_thread.join();
}

TEST_F(ProcessTools, RunCommandAnswersTheCombinedOutput) {
  // Standard output keeps its own line end before the standard-error part.
  EXPECT_EQ(result_of("run_command", {{"command", "echo hi; echo err >&2"}}),
            (Json{{"data", {{"cwd", workspace.string()}, {"shell", "bash"}, {"timeoutMs", nullptr}}},
                  {"ok", true},
                  {"output", "hi\n\nSTDERR: err"}}));
  // The other name runs the same way; the shell is reported as given, the time-out when given.
  testing::put(workspace / "sub" / "marker", "");
  // " BASH " is accepted after trimming and lower-casing, yet the answer repeats it untouched. The
  // relative cwd is resolved below the workspace, as the marker file in the listing shows.
  EXPECT_EQ(result_of("run_terminal_command",
                      {{"command", "ls"}, {"cwd", "sub"}, {"shell", " BASH "}, {"timeout_ms", 10000}}),
            (Json{{"data", {{"cwd", (workspace / "sub").string()}, {"shell", " BASH "}, {"timeoutMs", 10000}}},
                  {"ok", true},
                  {"output", "marker"}}));
  // A time-out that is not a non-negative integer counts as absent.
  for (const Json& timeout : {Json(500.5), Json("500"), Json(-1)}) {
    EXPECT_TRUE(result_of("run_command", {{"command", "true"}, {"timeout_ms", timeout}})["data"]["timeoutMs"].is_null())
        << timeout.dump();
  }
}

TEST_F(ProcessTools, RunCommandFailures) {
  EXPECT_EQ(error_of("run_command"), "Missing command");
  EXPECT_EQ(error_of("run_command", {{"command", 1}}), "Missing command");
  // A failing command that prints nothing fails with an empty text; its output otherwise.
  EXPECT_EQ(error_of("run_command", {{"command", "exit 1"}}), "");
  // The exit code is not part of the error; 1 and 3 differ here only in what the command printed.
  EXPECT_EQ(error_of("run_command", {{"command", "echo no; exit 3"}}), "no");
  EXPECT_EQ(error_of("run_command", {{"command", "true"}, {"shell", "zsh"}}),
            "Unsupported shell 'zsh'. Use one of: cmd, powershell, pwsh, bash.");
  // The refusal shows the normalised name: " Sh " is reported as 'sh'.
  EXPECT_EQ(error_of("run_command", {{"command", "true"}, {"shell", " Sh "}}),
            "Unsupported shell 'sh'. Use one of: cmd, powershell, pwsh, bash.");
  // The name is normalised before the program is chosen.
  const std::string missing = error_of("run_command", {{"command", "true"}, {"shell", " PowerShell "}});
  // Only the prefix is compared because the rest is the system's wording. The case relies on a
  // machine that has no program of that name.
  EXPECT_TRUE(missing.starts_with("Failed to run powershell: ")) << missing;
}

TEST_F(ProcessTools, RunCommandTimeOutAnswersPromptly) {
  const auto started = Clock::now();
  EXPECT_EQ(error_of("run_command", {{"command", "sleep 600"}, {"timeout_ms", 500}}),
            "Command timed out after 500ms while running bash.");
  // The sleep lasts 600 s and the bound is 60 s, so a call that waited for its command would miss
  // the bound clearly, while a slow machine still meets it.
  EXPECT_LT(Clock::now() - started, kHang);
}

TEST_F(ProcessTools, TimeOutEndsWhatTheCommandStarted) {
  // Long enough for a login shell to get to its first command on a busy machine.
  const std::string error =
      error_of("run_command", {{"command", "sleep 30 & echo $!; sleep 30"}, {"timeout_ms", 2000}});
  const std::string prefix = "Command timed out after 2000ms while running bash.\nOutput before timeout:\n";
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  // What follows the prefix is the output so far, which is the pid printed by "echo $!". The
  // background sleep would last 30 s, so finding it ended means the time-out reached it as well as
  // the shell.
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(std::stol(error.substr(prefix.size())))));
}

TEST_F(ProcessTools, BackgroundServerDoesNotHoldTheCallAndIsEnded) {
  const auto started = Clock::now();
  // The server inherits the command's output pipe and keeps it open, so waiting for end of file
  // would never finish. Port 0 lets the system choose a free one, and the foreground part is over
  // after 0.2 s.
  const Json result =
      result_of("run_command", {{"command", "python3 -m http.server 0 --bind 127.0.0.1 & echo $!; sleep 0.2"}});
  EXPECT_LT(Clock::now() - started, kHang);
  const std::string output = result.value("output", "");
  const std::string first_line = output.substr(0, output.find('\n'));
  ASSERT_FALSE(first_line.empty()) << output;
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(std::stol(first_line))));
}

TEST_F(ProcessTools, HugeOutputKeepsItsHeadAndTail) {
  const std::string output =
      result_of("run_command", {{"command", "head -c 30000000 /dev/zero | tr '\\0' a"}}).value("output", "");
  // The capture keeps 16000 + 8000 bytes around its own marker, and the text limit then cuts that
  // marker out again and counts its bytes.
  const std::string capture_marker = "\n\n[...29976000 bytes truncated while reading process output...]\n\n";
  // 30000000 bytes less the 24000 kept gives the 29976000 in the first marker. That marker is 65
  // bytes long, so the captured text has 24065 bytes and the final text reports 65 bytes
  // truncated, not the millions dropped earlier.
  const std::string expected = std::string(16000, 'a') + "\n\n[\u2026" + std::to_string(capture_marker.size()) +
                               " bytes truncated\u2026]\n\n" + std::string(8000, 'a');
  EXPECT_EQ(output, expected);
}

TEST_F(ProcessTools, CommandIsRegisteredForTheWorkerWhileItRuns) {
  // This test looks before and after the run; the entry made during the run is seen by the next
  // test.
  EXPECT_TRUE(registered_worker_processes("w1").empty());
  const Json result = result_of("run_command", {{"command", "echo $$"}});
  EXPECT_TRUE(registered_worker_processes("w1").empty());
  EXPECT_FALSE(result.value("output", "").empty());
}

TEST_F(ProcessTools, WorkerStopEndsTheRunningCommand) {
  // The call blocks until its command ends, so it runs on another thread while this one polls the
  // registry and then stops the worker.
  auto running = std::async(std::launch::async, [&] {
    return call("run_command", {{"command", "sleep 30 & sleep 30; echo finished"}});
  });
  // The two waits of 10 s together stay below the 30 s sleep, so a command that simply ran out
  // cannot pass for one that was stopped.
  const auto deadline = Clock::now() + 10s;
  while (registered_worker_processes("w1").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Copied before the stop, since the stop leaves the worker's list empty and the pid is still
  // needed for the last checks.
  const auto pids = registered_worker_processes("w1");
  ASSERT_EQ(pids.size(), 1u);

  const auto stopped = router::desktop_invoke_sync(
      app, router::DesktopInvokeRequest{"worker.stop", {{"workerId", "w1"}, {"managerId", "m1"}, {"boardId", "b1"}}});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  const auto r = running.get();
  // Ended by the stop: a failure that says why, not the nothing it printed.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The command was ended because its worker was stopped.");
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(pids.front())));
  EXPECT_TRUE(registered_worker_processes("w1").empty());
}

}  // namespace
}  // namespace velkor::worker
