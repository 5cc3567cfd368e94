// The content search tool "fs.grep" beside the programs it stands for, in one run over one generated
// tree of about 50,000 files (sources, a node_modules, a .git, files over 2 MiB and two at the
// very limit), both through the worker tool executor in this process and through the host's
// socket as a worker calls it ("worker.tool.call"):
//   - with ripgrep on PATH, against ripgrep started directly with the very same command line;
//   - with ripgrep off PATH (the built-in walk), against "grep -rIl" leaving out the same folders
//     (--exclude-dir for each) and the same files over 2,097,152 bytes (--exclude for each).
// Host and floor run alternately; every ratio is the median of the per-round ratios of the host's
// cost over the program that does the searching. The host without ripgrep runs in a mount
// namespace (bwrap) where ripgrep's program cannot be started.
//
//   search_tools PATH_TO_HOST [ROUNDS]
#include "worker/search_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench_support.h"
#include "common/json.h"
#include "os/async_runtime.h"
#include "os/process.h"
#include "support/fake_shell.h"
#include "worker/executor.h"

extern char** environ;

namespace {

using velkor::bench::median;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using velkor::Json;

constexpr const char* kNeedle = "velkor_bench_needle";
constexpr int kSourceFolders = 40;
constexpr int kFilesPerFolder = 1000;  // 40,000 sources
constexpr int kNodeModuleFiles = 7000;
constexpr int kGitFiles = 3000;
constexpr int kLargeFiles = 6;

// Deterministic filler text: a few lines of source-like words.
std::string filler(unsigned seed, std::size_t bytes) {
  static const char* const kWords[] = {"int",    "return", "const",  "static", "value", "buffer", "index",
                                       "struct", "void",   "result", "count",  "path",  "string", "error"};
  std::string out;
  out.reserve(bytes + 16);
  unsigned x = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
    out += ((x >> 8) % 9 == 0) ? '\n' : ' ';
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The tree: 40 folders of 1,000 source files (one in a thousand holds the needle), a node_modules
// and a .git full of files that hold it too, and files over 2 MiB that hold it.
std::size_t generate_tree(const fs::path& ws) {
  std::size_t files = 0;
  for (int d = 0; d < kSourceFolders; ++d) {
    const fs::path dir = ws / "src" / ("mod" + std::to_string(d)) / "part";
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const unsigned seed = static_cast<unsigned>(d * kFilesPerFolder + f);
      std::string text = filler(seed, 1024 + seed % 3072);
      if (f == 500) text += std::string("\n// ") + kNeedle + "\n";
      write_file(dir / ("file" + std::to_string(f) + ".c"), text);
      ++files;
    }
  }
  for (int f = 0; f < kNodeModuleFiles; ++f) {
    const fs::path dir = ws / "node_modules" / ("pkg" + std::to_string(f / 100));
    fs::create_directories(dir);
    write_file(dir / ("index" + std::to_string(f) + ".js"), filler(static_cast<unsigned>(f), 2048) + kNeedle);
    ++files;
  }
  for (int f = 0; f < kGitFiles; ++f) {
    const fs::path dir = ws / ".git" / "objects" / std::to_string(f / 100);
    fs::create_directories(dir);
    write_file(dir / ("obj" + std::to_string(f)), filler(static_cast<unsigned>(f), 1024) + kNeedle);
    ++files;
  }
  fs::create_directories(ws / "assets");
  for (int f = 0; f < kLargeFiles; ++f) {
    write_file(ws / "assets" / ("large" + std::to_string(f) + ".txt"),
               filler(static_cast<unsigned>(f), 3 * 1024 * 1024) + kNeedle);
    ++files;
  }
  // Both sides of the size limit by one byte, the needle at the end: the first is searched, the
  // second is not.
  for (const std::uintmax_t size : {velkor::worker::kSearchMaxFileBytes, velkor::worker::kSearchMaxFileBytes + 1}) {
    std::string text = filler(static_cast<unsigned>(size), size);
    text.resize(size - std::string_view(kNeedle).size() - 1);
    text += std::string("\n") + kNeedle;
    write_file(ws / "assets" / ("edge" + std::to_string(size) + ".txt"), text);
    ++files;
  }
  return files;
}

// What every engine must find: one needle per source folder and the file at the size limit; the
// rest lies in skipped folders or in files over the limit.
constexpr std::size_t kExpectedMatches = kSourceFolders + 1;

std::size_t line_count(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "search_tools: %s\n", what.c_str());
  std::exit(1);
}

// One host with its own home, data folder and socket, spoken to as a worker speaks to it.
class SocketHost {
 public:
  // `prefix` comes before the host's binary on its command line (a sandbox launcher, or nothing).
  SocketHost(const fs::path& dir, const std::vector<std::string>& prefix, const std::string& binary,
             const fs::path& workspace) {
    fs::create_directories(dir / "home");
    const std::string socket_path = (dir / "host.sock").string();
    std::vector<std::string> args = prefix;
    args.push_back(binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('='));
      if (name == "HOME" || name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_RUNTIME_DIR" ||
          name == "VELKOR_IPC_SOCKET" || name == "VELKOR_SHELL" || name == "DBUS_SESSION_BUS_ADDRESS") {
        continue;
      }
      env_text.emplace_back(entry);
    }
    env_text.push_back("HOME=" + (dir / "home").string());
    env_text.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env_text.push_back("VELKOR_IPC_SOCKET=" + socket_path);
    env_text.push_back("VELKOR_SHELL=headless");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fail("cannot start " + args.front());
    for (int i = 0; i < 1200 && fd_ < 0; ++i) {
      fd_ = velkor::bench::connect_to(socket_path);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd_ < 0) fail("the host did not open its socket");
    const Json started =
        call({{"command", "worker.start"},
              {"payload",
               {{"workerId", "w1"}, {"managerId", "m1"}, {"boardId", "b1"}, {"workspaceRoot", workspace.string()}}}});
    if (!started.contains("ok")) fail("worker.start failed: " + started.dump());
  }

  ~SocketHost() {
    if (fd_ >= 0) ::close(fd_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  SocketHost(const SocketHost&) = delete;
  SocketHost& operator=(const SocketHost&) = delete;

  // "fs.grep" as a worker calls it; answers how many lines it found, after checking which engine
  // answered.
  std::size_t grep(const Json& args, const std::string& engine) {
    const Json reply =
        call({{"command", "worker.tool.call"},
              {"payload",
               {{"workerId", "w1"}, {"managerId", "m1"}, {"boardId", "b1"}, {"toolName", "fs.grep"}, {"args", args}}}});
    const Json* answer = reply.contains("ok") ? &reply.at("ok") : nullptr;
    if (answer == nullptr || !answer->is_object() || answer->value("ok", false) != true) {
      fail("fs.grep through the socket failed: " + reply.dump().substr(0, 300));
    }
    const Json data = answer->value("data", Json::object());
    if (!data.is_object() || data.value("engine", "") != engine) {
      fail("fs.grep through the socket answered from another engine than " + engine);
    }
    return line_count(answer->value("output", ""));
  }

 private:
  // One "desktop_invoke" call; the reply's JSON, events on the way passed over.
  Json call(const Json& request) {
    ++next_id_;
    const Json line = {
        {"type", "invoke"}, {"id", next_id_}, {"cmd", "desktop_invoke"}, {"args", {{"request", request}}}};
    if (!velkor::bench::send_all(fd_, line.dump() + "\n")) fail("the host closed its socket");
    char chunk[65536];
    while (true) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        auto message = velkor::parse_json(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (message.ok() && message->is_object() && message->value("type", "") == "reply" &&
            message->value("id", Json()) == Json(next_id_)) {
          return std::move(*message);
        }
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) fail("the host closed its socket");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int next_id_ = 0;
  std::string buffer_;
};

struct Runner {
  const char* label;
  std::function<std::size_t()> run;  // answers how many lines it produced
  int calls = 1;                     // runs of `run` in one sample, whose mean per run is kept
  std::vector<double> ms;
  std::size_t lines = 0;
};

// Rounds of every runner in turn, after one warm-up round that also fills the page cache. Every
// other round runs them in reverse order: a host and its floor stand next to each other, so they
// alternate (A, B, B, A, A, B...) and neither always runs first.
void measure(std::vector<Runner>& runners, int rounds) {
  for (auto& r : runners) r.lines = r.run();
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < runners.size(); ++k) {
      Runner& r = runners[i % 2 == 0 ? k : runners.size() - 1 - k];
      const auto t0 = Clock::now();
      for (int c = 0; c < r.calls; ++c) r.lines = r.run();
      r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / r.calls);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  const char* tmp_env = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp_env != nullptr && *tmp_env != '\0' ? tmp_env : "/tmp") + "/velkor-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot make a temporary folder");
  const fs::path root = fs::canonical(tmpl);
  const fs::path ws = root / "ws";
  for (const auto& dir : {ws, root / "home", root / "tmp", root / "app"}) fs::create_directories(dir);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "home" / "data").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  const std::string host_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";

  std::printf("generating the tree in %s ...\n", ws.c_str());
  std::fflush(stdout);
  const std::size_t files = generate_tree(ws);

  velkor::app::App app(std::make_shared<velkor::testing::FakeShell>(root / "app"),
                       std::make_shared<velkor::os::AsyncRuntime>());
  fs::create_directories(root / "app" / "runtime" / "worker-sessions");
  write_file(root / "app" / "runtime" / "worker-sessions" / "w1.json", Json({{"workerId", "w1"},
                                                                             {"managerId", "m1"},
                                                                             {"boardId", "b1"},
                                                                             {"status", "active"},
                                                                             {"workspaceRoot", ws.string()}})
                                                                           .dump());
  const Json args = {{"path", ws.string()}, {"pattern", kNeedle}};
  // One file, where the cost of a call is almost all the host's own.
  const fs::path small = ws / "src" / "mod0" / "part";
  const Json small_args = {{"path", (small / "file500.c").string()}, {"pattern", kNeedle}};

  const auto tool_call = [&](const Json& call_args) -> std::size_t {
    auto r = velkor::worker::execute_worker_tool(app, "w1", "fs.grep", call_args);
    if (!r) fail("fs.grep failed: " + r.error());
    return line_count(r->at("output").get<std::string>());
  };
  const auto tool = [&] { return tool_call(args); };
  const auto program = [&](const std::vector<std::string>& argv_, const std::string& cwd) -> std::size_t {
    auto r = velkor::os::run_captured(argv_, {.cwd = cwd});
    if (!r) fail(argv_[0] + " could not start: " + r.error());
    if (r->exit_code != 0 && r->exit_code != 1) fail(argv_[0] + " failed: " + r->err);
    return line_count(r->out);
  };
  const auto with_path = [](const std::string& path, std::function<std::size_t()> fn) {
    return [path, fn = std::move(fn)] {
      setenv("PATH", path.c_str(), 1);
      return fn();
    };
  };

  // grep given what the built-in walk leaves out: the skipped folders, and every file over the
  // size limit (listed once here, by the same byte count, outside the timing).
  std::vector<std::string> grep_skipping = {"/usr/bin/grep", "-rIl"};
  for (const char* dir : {".git", ".next", ".nuxt", ".turbo", ".cache", ".venv", "venv", "node_modules", "target",
                          "dist", "build", "coverage", "out"}) {
    grep_skipping.push_back(std::string("--exclude-dir=") + dir);
  }
  std::size_t over_limit = 0;
  for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->file_size() > velkor::worker::kSearchMaxFileBytes) {
      grep_skipping.push_back("--exclude=" + it->path().filename().string());
      ++over_limit;
    }
  }
  grep_skipping.insert(grep_skipping.end(), {"--", kNeedle, ws.string()});
  const std::vector<std::string> rg_argv = velkor::worker::ripgrep_command_line(ws, kNeedle);
  const std::vector<std::string> rg_small_argv = velkor::worker::ripgrep_command_line(small / "file500.c", kNeedle);

  // The hosts: one as installed, one where ripgrep's program exists but cannot be started (its
  // interpreter is missing), which the host takes as ripgrep not being there.
  const fs::path no_rg = root / "no-rg";
  write_file(no_rg, "#!/nonexistent/velkor-bench-no-ripgrep\n");
  fs::permissions(no_rg, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const auto rg_program = velkor::os::run_captured({"sh", "-c", "command -v rg"});
  if (!rg_program || rg_program->exit_code != 0) fail("ripgrep is not installed");
  std::string rg_path = rg_program->out;
  while (!rg_path.empty() && rg_path.back() == '\n') rg_path.pop_back();
  rg_path = fs::canonical(rg_path).string();
  SocketHost with_rg(root / "host-rg", {}, binary, ws);
  SocketHost without_rg(root / "host-walk", {"bwrap", "--dev-bind", "/", "/", "--bind", no_rg.string(), rg_path, "--"},
                        binary, ws);

  std::vector<Runner> runners;
  runners.push_back({"fs.grep in process, ripgrep", with_path(host_path, tool)});
  runners.push_back({"rg, same command line", with_path(host_path, [&] { return program(rg_argv, ws.string()); })});
  runners.push_back({"fs.grep in process, built-in walk", with_path("/nonexistent", tool)});
  runners.push_back({"grep -rIl, same skips and size limit", [&] { return program(grep_skipping, ""); }});
  // A call on one file is short: a sample is the mean of several, so a pair spans more than a blip.
  constexpr int kOneFileCalls = 8;
  runners.push_back(
      {"fs.grep in process, one file", with_path(host_path, [&] { return tool_call(small_args); }), kOneFileCalls});
  runners.push_back({"rg, one file", with_path(host_path, [&] { return program(rg_small_argv, ""); }), kOneFileCalls});
  runners.push_back({"fs.grep worker.tool.call, ripgrep", [&] { return with_rg.grep(args, "ripgrep"); }});
  runners.push_back({"rg, same command line", with_path(host_path, [&] { return program(rg_argv, ws.string()); })});
  runners.push_back({"fs.grep worker.tool.call, built-in walk", [&] { return without_rg.grep(args, "fallback"); }});
  runners.push_back({"grep -rIl, same skips and size limit", [&] { return program(grep_skipping, ""); }});
  runners.push_back(
      {"fs.grep worker.tool.call, one file", [&] { return with_rg.grep(small_args, "ripgrep"); }, kOneFileCalls});
  runners.push_back({"rg, one file", with_path(host_path, [&] { return program(rg_small_argv, ""); }), kOneFileCalls});
  measure(runners, rounds);
  setenv("PATH", host_path.c_str(), 1);

  std::printf("files: %zu (%zu over the size limit)   rounds: %d, medians\n", files, over_limit, rounds);
  for (const auto& r : runners) {
    std::printf("%-42s %9.2f ms   %5zu result lines\n", r.label, median(r.ms), r.lines);
  }
  for (std::size_t i = 0; i < runners.size(); ++i) {
    const bool one_file = std::string_view(runners[i].label).find("one file") != std::string_view::npos;
    if (runners[i].lines != (one_file ? 1 : kExpectedMatches)) {
      fail(std::string(runners[i].label) + " found the wrong matches");
    }
  }
  const char* const roads[] = {"fs.grep in process, ripgrep / rg",           "fs.grep in process, walk / grep -rIl",
                               "fs.grep in process, one file / rg",          "fs.grep worker.tool.call, ripgrep / rg",
                               "fs.grep worker.tool.call, walk / grep -rIl", "fs.grep worker.tool.call, one file / rg"};
  for (std::size_t pair = 0; pair < runners.size() / 2; ++pair) {
    const Runner& host = runners[2 * pair];
    const Runner& floor = runners[2 * pair + 1];
    velkor::bench::report_row(roads[pair], median(host.ms), median(floor.ms), "ms",
                              velkor::bench::paired_ratio(host.ms, floor.ms), 0);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
