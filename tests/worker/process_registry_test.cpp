/*
 * Covers the table that ties process ids to worker ids, and the call that ends a worker's
 * processes. The functions share state that outlives a single test, so the tests use worker ids of
 * their own and leave nothing registered behind. Real child processes are started where a signal
 * must be observed, and the signal that ended them tells which step of the kill took effect.
 */
#include "worker/process_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace velkor::worker {
namespace {

using Pids = std::vector<std::uint32_t>;
using testing::process_ended;
using Child = testing::ChildProcess;

TEST(WorkerProcessRegistry, BlankWorkerIdsAreNotRegistered) {
  register_worker_process("", 10);
  register_worker_process(" \t", 11);
  EXPECT_EQ(registered_worker_processes(""), Pids{});
  EXPECT_EQ(registered_worker_processes(" \t"), Pids{});
}

TEST(WorkerProcessRegistry, UnregisterRemovesEveryOccurrenceOfTheProcess) {
  register_worker_process("reg-a", 101);
  register_worker_process("reg-a", 102);
  register_worker_process("reg-a", 101);
  // The list keeps order and duplicates. Removing 101 from 101, 102, 101 leaves just 102, while an
  // unknown pid or worker changes nothing.
  EXPECT_EQ(registered_worker_processes("reg-a"), (Pids{101, 102, 101}));
  unregister_worker_process("reg-a", 101);
  EXPECT_EQ(registered_worker_processes("reg-a"), Pids{102});
  unregister_worker_process("reg-a", 999);
  unregister_worker_process("no-such-worker", 102);
  EXPECT_EQ(registered_worker_processes("reg-a"), Pids{102});
  unregister_worker_process("reg-a", 102);
  EXPECT_EQ(registered_worker_processes("reg-a"), Pids{});
}

TEST(WorkerProcessRegistry, WorkerIdsAreMatchedExactly) {
  // The id is stored with its blanks, so "reg-b" without them neither finds, kills nor unregisters
  // 201. That matters here, as 201 is a made-up pid that must not be signalled.
  register_worker_process(" reg-b ", 201);
  EXPECT_EQ(registered_worker_processes("reg-b"), Pids{});
  kill_worker_processes("reg-b");
  unregister_worker_process("reg-b", 201);
  EXPECT_EQ(registered_worker_processes(" reg-b "), Pids{201});
  unregister_worker_process(" reg-b ", 201);
}

TEST(WorkerProcessRegistry, KillOfAWorkerWithNothingRegisteredLeavesOtherWorkersAlone) {
  Child other("exec sleep 30");
  ASSERT_TRUE(other.started());
  register_worker_process("reg-other", other.pid());
  kill_worker_processes("reg-none");
  kill_worker_processes("");
  EXPECT_EQ(registered_worker_processes("reg-other"), Pids{other.pid()});
  // Signal 0 delivers nothing; kill() then merely reports whether the process exists and may be
  // signalled.
  EXPECT_EQ(::kill(static_cast<pid_t>(other.pid()), 0), 0) << "another worker's process was signalled";
  kill_worker_processes("reg-other");
  EXPECT_EQ(other.wait_signal(), SIGTERM);
}

TEST(WorkerProcessRegistry, KillEndsEachRegisteredProcessAndForgetsThem) {
  Child first("exec sleep 30");
  Child second("exec sleep 30");
  ASSERT_TRUE(first.started() && second.started());
  register_worker_process("reg-c", first.pid());
  register_worker_process("reg-c", second.pid());
  kill_worker_processes("reg-c");
  EXPECT_EQ(registered_worker_processes("reg-c"), Pids{});
  EXPECT_EQ(first.wait_signal(), SIGTERM);
  EXPECT_EQ(second.wait_signal(), SIGTERM);
}

TEST(WorkerProcessRegistry, ProcessIgnoringTheTermSignalIsKilled) {
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell also
  // survives SIGTERM.
  Child stubborn("trap '' TERM; echo ready; exec sleep 30");
  ASSERT_TRUE(stubborn.started());
  // Waiting for "ready" makes sure the trap is set. A kill sent earlier could end the shell with
  // SIGTERM and fail the test by chance.
  ASSERT_EQ(stubborn.read_line(), "ready");
  register_worker_process("reg-d", stubborn.pid());
  kill_worker_processes("reg-d");
  EXPECT_EQ(stubborn.wait_signal(), SIGKILL);
}

TEST(WorkerProcessRegistry, GroupLeaderTakesItsCommandsWithIt) {
  // The shell starts a command in the background and reports its pid, as a terminal's shell
  // running a worker's command would.
  Child shell("sleep 30 & echo $!; wait", /*own_group=*/true);
  ASSERT_TRUE(shell.started());
  const std::string line = shell.read_line();
  ASSERT_FALSE(line.empty());
  const pid_t command = static_cast<pid_t>(std::stol(line));

  register_worker_process("reg-e", shell.pid());
  kill_worker_processes("reg-e");
  EXPECT_EQ(shell.wait_signal(), SIGTERM);
  // The background sleep was not registered itself. It ends because the registered shell leads a
  // group and the whole group is signalled.
  EXPECT_TRUE(process_ended(command));
}

TEST(WorkerProcessRegistry, IdsThatNameNoSingleOtherProcessAreSkipped) {
  // 0 would be the host's own group, 1 init, and ids past the signed range whole groups.
  register_worker_process("reg-f", 0);
  register_worker_process("reg-f", 1);
  // Cut to a signed 32-bit pid this is -1, which kill() takes as every process the caller may
  // signal.
  register_worker_process("reg-f", 0xFFFFFFFFu);
  register_worker_process("reg-f", static_cast<std::uint32_t>(::getpid()));
  kill_worker_processes("reg-f");
  // Reaching this line means the test process survived.
  EXPECT_EQ(registered_worker_processes("reg-f"), Pids{});
}

}  // namespace
}  // namespace velkor::worker
