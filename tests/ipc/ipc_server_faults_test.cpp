// The socket server's answers to kernel calls that fail (epoll_ctl out of watches or kernel memory,
// accept4 out of descriptors), made to fail through the test build's seam, and the terminate
// signals' handler caught between reading its descriptor and writing to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_kernel_calls.h"
#include "ipc/ipc_signals.h"
#include "support/socket_windows.h"
#include "support/temp_dir.h"
#include "window/headless_shell.h"

namespace velkor::ipc {
namespace {

using testing::RunningShell;
using testing::TempDir;
using testing::Window;

// Makes the server's calls fail as a test asks, for as long as it lives: each rule fails the calls
// for one purpose from the `from`-th on (counted from 1), `times` of them (-1: all).
class KernelFaults {
 public:
  struct Rule {
    IpcKernelCall what;
    int error;
    int from = 1;
    int times = 1;
  };

  explicit KernelFaults(std::vector<Rule> rules) : state_(std::make_shared<State>()) {
    state_->rules = std::move(rules);
    state_->seen = std::vector<std::atomic<int>>(state_->rules.size());
    state_->failed = std::vector<std::atomic<int>>(state_->rules.size());
    set_ipc_kernel_fault_for_testing([state = state_](IpcKernelCall what) {
      for (size_t i = 0; i < state->rules.size(); ++i) {
        const Rule& rule = state->rules[i];
        if (rule.what != what) continue;
        const int nth = ++state->seen[i];
        if (nth < rule.from || (rule.times >= 0 && nth >= rule.from + rule.times)) continue;
        ++state->failed[i];
        return rule.error;
      }
      return 0;
    });
  }
  ~KernelFaults() { set_ipc_kernel_fault_for_testing(nullptr); }
  KernelFaults(const KernelFaults&) = delete;
  KernelFaults& operator=(const KernelFaults&) = delete;

  // How many calls the rule at `index` has failed.
  int failed(size_t index) const { return state_->failed[index].load(); }

  // Waits until the rule at `index` has failed a call; false when none came in `within` (a hang).
  bool await_failure(size_t index, std::chrono::seconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (failed(index) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct State {
    std::vector<Rule> rules;
    std::vector<std::atomic<int>> seen;
    std::vector<std::atomic<int>> failed;
  };
  std::shared_ptr<State> state_;
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// A connection its loop cannot watch would never be read: it is dropped at once with the reason,
// and the next one is served.
TEST(IpcServerFaults, AConnectionTheHostCannotWatchIsDroppedWithTheReason) {
  struct Case {
    int error;
    const char* said;
  };
  for (const Case& c : {Case{ENOSPC, "No space left on device"}, Case{ENOMEM, "Cannot allocate memory"}}) {
    SCOPED_TRACE(c.said);
    TempDir dir;
    RunningShell shell(dir.path(), {});
    KernelFaults faults({{.what = IpcKernelCall::kWatchConnection, .error = c.error}});
    Window unwatched(shell.socket_path(), std::chrono::seconds(5));
    unwatched.start_invoke(1, "held");
    EXPECT_TRUE(unwatched.ended_by_host());
    EXPECT_EQ(faults.failed(0), 1);
    Window next(shell.socket_path());
    const auto answer = next.invoke(1, "held");
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->contains("ok"));
    EXPECT_TRUE(contains(shell.log(),
                         std::string("[shell] Dropped an IPC connection: the host cannot watch it (") + c.said + ")\n"))
        << shell.log();
  }
}

// Output the socket cannot take yet waits for the loop to see room; a loop that cannot be told to
// look would never send it: the connection goes, with the reason.
TEST(IpcServerFaults, AConnectionWhoseOutputCannotBeWatchedIsDroppedWithTheReason) {
  TempDir dir;
  RunningShell shell(dir.path(), {});
  Window other(shell.socket_path());
  KernelFaults faults({{.what = IpcKernelCall::kWatchWrites, .error = ENOMEM}});
  Window behind(shell.socket_path(), std::chrono::seconds(5));
  behind.start_invoke(1, "blob", {{"bytes", 8u << 20}});
  // Nothing is read until the host has had to wait for room: a window reading as fast as the
  // host writes would take the whole answer, and the host would never need to watch.
  ASSERT_TRUE(faults.await_failure(0, std::chrono::seconds(60)));
  EXPECT_TRUE(behind.ended_by_host());
  EXPECT_EQ(faults.failed(0), 1);
  EXPECT_LT(other.held_by_host(), 1u << 20);
  EXPECT_TRUE(contains(shell.log(),
                       "[shell] Dropped an IPC connection: the host cannot watch it (Cannot allocate "
                       "memory)\n"))
      << shell.log();
}

// When a rest of the listening socket ends and it cannot be watched again, the host says so and
// tries again, rather than never accepting again.
TEST(IpcServerFaults, AListeningSocketThatCannotBeWatchedAgainIsTriedAgain) {
  TempDir dir;
  RunningShell shell(dir.path(), {});
  KernelFaults faults({{.what = IpcKernelCall::kAccept, .error = EMFILE},
                       {.what = IpcKernelCall::kWatchListener, .error = ENOMEM, .times = 2}});
  Window window(shell.socket_path(), std::chrono::seconds(10));
  const auto answer = window.invoke(1, "held");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->contains("ok"));
  EXPECT_EQ(faults.failed(0), 1);
  EXPECT_EQ(faults.failed(1), 2);
  const std::string log = shell.log();
  EXPECT_TRUE(
      contains(log, "[shell] New IPC connections wait: the host cannot accept them now (Too many open files)\n"))
      << log;
  // Said once for the two failures in a row.
  const std::string unwatched =
      "[shell] New IPC connections wait: the host cannot watch its socket (Cannot allocate memory); it tries again "
      "every 150 ms\n";
  const size_t at = log.find(unwatched);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(unwatched, at + 1), std::string::npos) << log;
}

// The loop thread's own descriptors unwatched, it would never accept (or never end a rest): the
// server does not start.
TEST(IpcServerFaults, ALoopThatCannotWatchItsOwnDescriptorsDoesNotStart) {
  TempDir dir;
  auto created = window::HeadlessShell::create({dir.path(), dir / "ipc.sock", {}});
  ASSERT_TRUE(created.ok()) << created.error();
  std::shared_ptr<window::HeadlessShell> shell = *created;
  // The second is the listening socket (the first, the loop's own wake-up, still lets a test
  // that goes wrong stop it).
  KernelFaults faults({{.what = IpcKernelCall::kWatchFirstLoop, .error = ENOMEM, .from = 2}});
  testing::StandardErrorToFile quiet(dir / "shell.log");
  auto ran = std::async(std::launch::async, [shell] { return shell->run(); });
  const bool ended = ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the server ran without watching its socket";
  if (!ended) shell->stop();
  const auto result = ran.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "IPC event loop failed: Cannot allocate memory");
}

// A connection thread that could not be woken could never be told to end: none is started, the
// connections it would have taken are served by the loops there are, and the server still stops.
TEST(IpcServerFaults, AConnectionThreadThatCannotBeWokenIsNotStarted) {
  TempDir dir;
  RunningShell shell(dir.path(), {});
  KernelFaults faults({{.what = IpcKernelCall::kWatchLoopWake, .error = ENOMEM, .times = -1}});
  std::vector<std::unique_ptr<Window>> windows;
  for (int i = 0; i < 3; ++i) {
    windows.push_back(std::make_unique<Window>(shell.socket_path()));
    const auto answer = windows.back()->invoke(1, "held");
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->contains("ok"));
  }
  // A machine of one core has no thread to start.
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GE(faults.failed(0), 1);
  }
  auto stopped = std::async(std::launch::async, [&] { shell.shell().stop(); });
  const bool stopped_in_time = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(stopped_in_time) << "the stop waits for a thread that cannot be woken";
  if (!stopped_in_time) windows.clear();  // wakes such a thread, so a failing test still ends
  stopped.get();
  for (auto& window : windows) EXPECT_TRUE(window->ended_by_host());
}

// The handler of SIGINT and SIGTERM reads the descriptor it wakes, then writes to it: a server
// ending between the two must not have closed it, or the write lands in whatever file took its
// number.
std::atomic<int> PAUSED_AT{-2};
std::atomic<bool> RELEASED{false};

void pause_handler(int fd) {
  PAUSED_AT.store(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!RELEASED.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(IpcServerSignals, AServerEndingWhileAHandlerRunsLeavesItsDescriptorOpen) {
  TempDir dir;
  auto shell = std::make_unique<RunningShell>(dir.path(), window::HeadlessShell::Limits{});
  // The loop runs and has taken the signals. The window stays until the server is gone, so nothing
  // wakes the loop meanwhile.
  auto window = std::make_unique<Window>(shell->socket_path());
  ASSERT_TRUE(window->invoke(1, "held").has_value());
  PAUSED_AT.store(-2);
  RELEASED.store(false);
  set_exit_signal_pause_for_testing(pause_handler);
  std::thread handler([] { deliver_exit_signal_for_testing(SIGTERM); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (PAUSED_AT.load() == -2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int fd = PAUSED_AT.load();
  struct stat before {};
  const bool open_before = fd >= 0 && ::fstat(fd, &before) == 0;

  shell.reset();  // the server ends while the handler holds the number
  window.reset();
  // Files opened now take the lowest numbers free, the ones the server let go among them. Pipes,
  // each a file of its own (every event counter is one and the same anonymous file).
  std::vector<int> later;
  for (int i = 0; i < 8; ++i) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) == 0) later.insert(later.end(), {ends[0], ends[1]});
  }
  struct stat after {};
  const bool open_after = fd >= 0 && ::fstat(fd, &after) == 0;

  RELEASED.store(true);
  handler.join();
  clear_exit_signal_for_testing();
  set_exit_signal_pause_for_testing(nullptr);
  for (const int opened : later) {
    if (opened >= 0) ::close(opened);
  }

  ASSERT_GE(fd, 0) << "the handler had no descriptor to wake";
  EXPECT_TRUE(open_before);
  EXPECT_TRUE(open_after) << "the descriptor the handler held was closed: " << std::strerror(errno);
  EXPECT_TRUE(open_after && before.st_dev == after.st_dev && before.st_ino == after.st_ino)
      << "the number the handler held now names another file";
}

}  // namespace
}  // namespace velkor::ipc
