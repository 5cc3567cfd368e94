// Round trip of the worker tool "terminal.run" with the command `true` in the worker's persistent
// bash shell, through the worker tool executor in-process, beside the same round trip done by hand
// on a warm bash in a pseudo-terminal of its own: type the command and a line printing a marker
// with its exit status, read until the marker comes back. Both shells are login bash sessions with
// the same empty start-up, started once and warmed up before the timing; the calls alternate
// (A, B, B, A...). The ratio is what the host adds to a command typed into a shell that is already
// running. For scale only, `bash -c true` started afresh is timed in the same rounds as well.
//
//   terminal_run [CALLS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_support.h"
#include "console/console_manager.h"
#include "os/async_runtime.h"
#include "os/pty.h"
#include "support/fake_shell.h"
#include "worker/executor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using velkor::Json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "terminal_run: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void spawn_bash_true() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {"bash", "-c", "true", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "bash", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot start bash");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("bash -c true failed");
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// A login bash on a pseudo-terminal of its own, kept running; commands are typed into it and
// their end is read back as a marker line, the way a persistent shell is driven.
class WarmBash {
 public:
  WarmBash() {
    auto pair = velkor::os::open_pty(30, 120);
    if (!pair) fail("cannot open a terminal: " + pair.error());
    velkor::os::PtyCommand command;
    command.program = "bash";
    command.args = {"-l"};
    for (char** e = environ; *e != nullptr; ++e) command.env.emplace_back(*e);
    auto pid = velkor::os::spawn_on_pty(*pair, command);
    if (!pid) fail("cannot start bash on a terminal: " + pid.error());
    pid_ = *pid;
    master_ = std::move(pair->master);
    // The slave stays open in the child only, so the end of bash reads as the end here.
    pair->slave.reset();
  }

  ~WarmBash() {
    ::kill(pid_, SIGKILL);
    (void)velkor::os::wait_child(pid_);
  }

  WarmBash(const WarmBash&) = delete;
  WarmBash& operator=(const WarmBash&) = delete;

  // Types `true` and the marker line, and reads until the marker shows exit status 0. The echo of
  // the typed line holds "%s" where the status goes, so it never passes for the marker.
  void run_true() {
    ++seq_;
    const std::string marker = "__BENCH_DONE_" + std::to_string(seq_) + "_";
    const std::string typed = "true\nprintf '\\r" + marker + "%s\\n' \"$?\"\n";
    if (auto written = velkor::os::write_pty(master_.get(), typed, std::chrono::seconds(30)); !written) {
      fail("cannot type into the warm bash: " + written.error());
    }
    const std::string done = marker + "0";
    std::size_t scanned = 0;
    while (true) {
      const auto found = seen_.find(done, scanned > done.size() ? scanned - done.size() : 0);
      if (found != std::string::npos) {
        seen_.clear();
        return;
      }
      scanned = seen_.size();
      auto chunk = velkor::os::read_pty(master_.get(), -1, 65536);
      if (!chunk) fail("the warm bash ended");
      seen_ += *chunk;
    }
  }

 private:
  pid_t pid_ = -1;
  velkor::os::UniqueFd master_;
  std::uint64_t seq_ = 0;
  std::string seen_;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  char tmpl[] = "/tmp/velkor-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail("cannot make a temporary folder");
  const fs::path root = fs::canonical(tmpl);
  const fs::path ws = root / "ws";
  fs::create_directories(ws);
  // An empty start-up for every shell, so the shells' own profiles do not weigh on either side.
  write_file(root / "zdot" / ".zshrc", "");
  setenv("HOME", root.c_str(), 1);
  setenv("ZDOTDIR", (root / "zdot").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

  auto shell = std::make_shared<velkor::testing::FakeShell>(root / "app");
  {
    velkor::app::App app(shell, std::make_shared<velkor::os::AsyncRuntime>());
    app.state().manage(std::make_shared<velkor::console::ConsoleManager>());
    write_file(root / "app" / "runtime" / "permissions.json", Json{{"shell", "granted"}}.dump());
    write_file(root / "app" / "runtime" / "worker-sessions" / "w1.json", Json({{"workerId", "w1"},
                                                                               {"managerId", "m1"},
                                                                               {"boardId", "b1"},
                                                                               {"status", "active"},
                                                                               {"workspaceRoot", ws.string()}})
                                                                             .dump());
    const Json args = {{"command", "true"}, {"shell", "bash"}};
    const auto tool_call = [&] {
      auto r = velkor::worker::execute_worker_tool(app, "w1", "terminal.run", args);
      if (!r) fail("terminal.run failed: " + r.error());
      if (r->value("exit_code", Json()) != Json(0) || r->value("persistent", false) != true) {
        fail("terminal.run did not run in the persistent shell: " + r->dump());
      }
    };
    WarmBash warm;

    // Warm-up: the first call starts the persistent shell; both shells have shown their prompts.
    for (int i = 0; i < 20; ++i) {
      tool_call();
      warm.run_true();
      spawn_bash_true();
    }
    std::vector<double> tool_us, warm_us, spawn_us;
    for (int i = 0; i < calls; ++i) {
      // Alternating order, so a pair shares the machine's load and neither side always goes first.
      for (int k = 0; k < 2; ++k) {
        const auto t0 = Clock::now();
        if ((i + k) % 2 == 0) {
          tool_call();
          tool_us.push_back(us_since(t0));
        } else {
          warm.run_true();
          warm_us.push_back(us_since(t0));
        }
      }
      if (i % 10 == 0) {
        const auto t0 = Clock::now();
        spawn_bash_true();
        spawn_us.push_back(us_since(t0));
      }
    }
    const auto tool = velkor::bench::latency_stats(tool_us);
    const auto bash = velkor::bench::latency_stats(warm_us);
    const auto spawned = velkor::bench::latency_stats(spawn_us);
    std::printf("calls: %d\n", calls);
    std::printf("%-40s median %9.1f us   p99 %9.1f us\n", "terminal.run true (persistent bash)", tool.median_us,
                tool.p99_us);
    std::printf("%-40s median %9.1f us   p99 %9.1f us\n", "warm bash on a terminal, true + marker", bash.median_us,
                bash.p99_us);
    std::printf("%-40s median %9.1f us   p99 %9.1f us   (for scale)\n", "bash -c true (started afresh)",
                spawned.median_us, spawned.p99_us);
    velkor::bench::report_row("terminal.run true / warm bash on a pty", tool.median_us, bash.median_us, "us",
                              velkor::bench::paired_ratio(tool_us, warm_us), 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
