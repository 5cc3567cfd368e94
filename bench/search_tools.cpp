// The content search tool "fs.grep" through the worker tool executor, beside the programs it
// stands for, in one run over one generated tree of about 50,000 files (sources, a node_modules, a
// .git, a few files over 2 MiB):
//   - with ripgrep on PATH, against ripgrep started directly with the very same command line;
//   - with ripgrep off PATH (the built-in walk), against "grep -rIl", plainly and with the same
//     folders left out.
// The ratios are the host's own cost over the program that does the searching.
//
//   search_tools [ROUNDS]
#include "worker/search_tools.h"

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
#include <vector>

#include "bench_support.h"
#include "platform/app.h"
#include "platform/async_runtime.h"
#include "platform/process.h"
#include "support/fake_shell.h"
#include "worker/executor.h"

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
  return files;
}

std::size_t line_count(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "search_tools: %s\n", what.c_str());
  std::exit(1);
}

struct Runner {
  const char* label;
  std::function<std::size_t()> run;  // answers how many lines it produced
  std::vector<double> ms;
  std::size_t lines = 0;
};

// Rounds of every runner in turn, after one warm-up round that also fills the page cache. Every
// other round runs them in reverse order, so neither side of a pair always runs first.
void measure(std::vector<Runner>& runners, int rounds) {
  for (auto& r : runners) r.lines = r.run();
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < runners.size(); ++k) {
      Runner& r = runners[i % 2 == 0 ? k : runners.size() - 1 - k];
      const auto t0 = Clock::now();
      r.lines = r.run();
      r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
}

// The median of the per-round ratios: a pair measured in the same round shares that round's load
// on the machine, which a ratio of two overall medians would not cancel.
double paired_ratio(const Runner& a, const Runner& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.ms.size(); ++i) ratios.push_back(a.ms[i] / b.ms[i]);
  return median(std::move(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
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

  velkor::platform::App app(std::make_shared<velkor::testing::FakeShell>(root / "app"),
                            std::make_shared<velkor::platform::AsyncRuntime>());
  fs::create_directories(root / "app" / "runtime" / "worker-sessions");
  write_file(root / "app" / "runtime" / "worker-sessions" / "w1.json", Json({{"workerId", "w1"},
                                                                             {"managerId", "m1"},
                                                                             {"boardId", "b1"},
                                                                             {"status", "active"},
                                                                             {"workspaceRoot", ws.string()}})
                                                                           .dump());
  const Json args = {{"path", ws.string()}, {"pattern", kNeedle}};
  // A folder of a few files, where the cost of one call is almost all the host's own.
  const fs::path small = ws / "src" / "mod0" / "part";
  const Json small_args = {{"path", (small / "file500.c").string()}, {"pattern", kNeedle}};

  const auto tool_call = [&](const Json& call_args) -> std::size_t {
    auto r = velkor::worker::execute_worker_tool(app, "w1", "fs.grep", call_args);
    if (!r) fail("fs.grep failed: " + r.error());
    return line_count(r->at("output").get<std::string>());
  };
  const auto tool = [&] { return tool_call(args); };
  const auto program = [&](const std::vector<std::string>& argv_, const std::string& cwd) -> std::size_t {
    auto r = velkor::platform::run_captured(argv_, {.cwd = cwd});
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

  std::vector<std::string> grep_skipping = {"/usr/bin/grep", "-rIl"};
  for (const char* dir : {".git", ".next", ".nuxt", ".turbo", ".cache", ".venv", "venv", "node_modules", "target",
                          "dist", "build", "coverage", "out"}) {
    grep_skipping.push_back(std::string("--exclude-dir=") + dir);
  }
  grep_skipping.insert(grep_skipping.end(), {kNeedle, ws.string()});
  const std::vector<std::string> rg_argv = velkor::worker::ripgrep_command_line(ws, kNeedle);
  const std::vector<std::string> rg_small_argv = velkor::worker::ripgrep_command_line(small / "file500.c", kNeedle);

  std::vector<Runner> runners;
  runners.push_back({"fs.grep, ripgrep", with_path(host_path, tool)});
  runners.push_back({"rg, same command line", with_path(host_path, [&] { return program(rg_argv, ws.string()); })});
  runners.push_back({"fs.grep, built-in walk", with_path("/nonexistent", tool)});
  runners.push_back({"grep -rIl", [&] { return program({"/usr/bin/grep", "-rIl", kNeedle, ws.string()}, ""); }});
  runners.push_back({"grep -rIl, same skips", [&] { return program(grep_skipping, ""); }});
  runners.push_back({"fs.grep, one file", with_path(host_path, [&] { return tool_call(small_args); })});
  runners.push_back({"rg, one file", with_path(host_path, [&] { return program(rg_small_argv, ""); })});
  measure(runners, rounds);
  setenv("PATH", host_path.c_str(), 1);

  std::printf("files: %zu   rounds: %d (medians; ratios are medians of the per-round ratios)\n", files, rounds);
  for (const auto& r : runners) {
    std::printf("%-24s %9.1f ms   %5zu result lines\n", r.label, median(r.ms), r.lines);
  }
  const auto ratio = [&](std::size_t a, std::size_t b) { return paired_ratio(runners[a], runners[b]); };
  std::printf("fs.grep (ripgrep) / rg:                 x%.3f  (host overhead %+.1f%%)\n", ratio(0, 1),
              (ratio(0, 1) - 1) * 100);
  std::printf("fs.grep (built-in walk) / grep -rIl:    x%.3f\n", ratio(2, 3));
  std::printf("fs.grep (built-in walk) / grep, skips:  x%.3f\n", ratio(2, 4));
  std::printf("fs.grep (ripgrep) / rg on one file:     x%.3f  (%+.2f ms a call)\n", ratio(5, 6),
              median(runners[5].ms) - median(runners[6].ms));
  // One needle per source folder is all either engine may find: the rest lies in skipped folders
  // or in files over the size limit.
  for (const std::size_t i : {0u, 1u, 2u}) {
    if (runners[i].lines != kSourceFolders) fail(std::string(runners[i].label) + " found the wrong matches");
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
