// Round trip of the worker tool "terminal.run" with the command `true` in the worker's persistent
// bash shell, through the worker tool executor in-process, beside `bash -c true` started afresh
// for every call in the same run. The ratio says what a command costs in the persistent shell
// against starting a shell for it.
//
//   terminal_run [CALLS]
#include <fcntl.h>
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

#include "console/console_manager.h"
#include "platform/app.h"
#include "platform/async_runtime.h"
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

struct Stats {
  double median_us;
  double p99_us;
};

Stats stats(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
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
    velkor::platform::App app(shell, std::make_shared<velkor::platform::AsyncRuntime>());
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

    // Warm-up: the first call starts the persistent shell.
    for (int i = 0; i < 10; ++i) {
      tool_call();
      spawn_bash_true();
    }
    std::vector<double> tool_us, bash_us;
    for (int i = 0; i < calls; ++i) {
      // Alternating order, so a pair shares the machine's load and neither side always goes first.
      for (int k = 0; k < 2; ++k) {
        const auto t0 = Clock::now();
        if ((i + k) % 2 == 0) {
          tool_call();
          tool_us.push_back(us_since(t0));
        } else {
          spawn_bash_true();
          bash_us.push_back(us_since(t0));
        }
      }
    }
    const Stats tool = stats(tool_us);
    const Stats bash = stats(bash_us);
    std::printf("calls: %d\n", calls);
    std::printf("%-36s median %9.1f us   p99 %9.1f us\n", "terminal.run true (persistent bash)", tool.median_us,
                tool.p99_us);
    std::printf("%-36s median %9.1f us   p99 %9.1f us\n", "bash -c true (spawned)", bash.median_us, bash.p99_us);
    std::printf("terminal.run / bash -c: median x%.2f   p99 x%.2f\n", tool.median_us / bash.median_us,
                tool.p99_us / bash.p99_us);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
