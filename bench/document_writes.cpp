// 2,000 "settings.write" against the bare cost of replacing a file durably: a loop that writes
// the same bytes to a fresh temporary file, flushes it, renames it over the document and flushes
// the folder. Three roads, each paired and alternated with its floor (A, B, A, B...) in rounds:
//   - in process: the settings writer called directly (no IPC), on the host's own store code,
//     against that loop;
//   - over the socket: the release host answering "settings.write" requests one after another,
//     against that loop;
//   - over the socket, like with like: the same requests against ipc_echo_server (built beside
//     this program) storing each request line the same way before sending it back, so both sides
//     pay the socket's round trip and its wake-ups.
// Every request changes the document (two documents take turns), so every one of them writes.
// FOLDER puts every writer's files on another file system (a tmpfs, where flushing is free,
// shows the writers' own cost).
//
//   document_writes HOST_BINARY [ROUNDS] [FOLDER]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_support.h"
#include "common/json.h"
#include "os/async_runtime.h"
#include "store/settings.h"
#include "support/fake_shell.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using velkor::Json;
using velkor::bench::median;
using velkor::bench::paired_ratio;
using velkor::bench::report_row;

constexpr int kWrites = 2000;
constexpr double kGoal = 1.2;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The two documents that take turns, and the bytes the host stores for each.
struct Documents {
  Json value[2];
  std::string bytes[2];
};

Documents documents() {
  Documents out;
  for (int i = 0; i < 2; ++i) {
    out.value[i] = velkor::store::settings_default();
    out.value[i]["theme"] = i == 0 ? "light" : "dark";
    out.bytes[i] = *velkor::dump_pretty(out.value[i]);
  }
  return out;
}

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The floor: write-temporary, fsync, rename, fsync-folder, `count` times.
double floor_writes(const fs::path& dir, const Documents& docs, int count) {
  const fs::path target = dir / "settings.json";
  const fs::path temp = dir / ".settings.json.tmp";
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string& bytes = docs.bytes[i % 2];
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("open");
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("write");
    if (::fsync(fd) != 0) fail("fsync");
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail("rename");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) fail("open folder");
    ::fsync(dfd);
    ::close(dfd);
  }
  return seconds_since(start);
}

double in_process_writes(velkor::app::App& app, const Documents& docs, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto stored = velkor::store::update_settings(app, docs.value[i % 2]);
    if (!stored.ok()) {
      std::fprintf(stderr, "update_settings: %s\n", stored.error().c_str());
      std::exit(1);
    }
  }
  return seconds_since(start);
}

// `count` round trips of the two request lines in turn; each answer must hold `expect`.
double socket_writes(int fd, const std::vector<std::string>& lines, int count, const char* expect = "\"ok\"") {
  std::string reply;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!velkor::bench::round_trip(fd, lines[i % 2], reply) || reply.find(expect) == std::string::npos) {
      std::fprintf(stderr, "settings.write failed: %.300s\n", reply.c_str());
      std::exit(1);
    }
  }
  return seconds_since(start);
}

// Alternates the host road and its floor for `rounds` pairs of kWrites writes each, host first in
// even rounds and floor first in odd ones; reports microseconds per write.
template <typename HostRun, typename FloorRun>
void measure(const char* road, int rounds, HostRun host_run, FloorRun floor_run) {
  std::vector<double> host;
  std::vector<double> floor;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      host.push_back(host_run(kWrites));
      floor.push_back(floor_run(kWrites));
    } else {
      floor.push_back(floor_run(kWrites));
      host.push_back(host_run(kWrites));
    }
  }
  const double per_write = 1e6 / kWrites;
  const double host_us = median(host) * per_write;
  const double floor_us = median(floor) * per_write;
  const auto ratio = paired_ratio(host, floor);
  std::printf("%-52s host %7.1f us/write   floor %7.1f us/write   ratio %.3f (min %.3f, max %.3f, goal <= %.1f)\n",
              road, host_us, floor_us, ratio.median, ratio.min, ratio.max, kGoal);
  report_row(road, host_us, floor_us, "us/write", ratio, kGoal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: document_writes HOST_BINARY [ROUNDS] [FOLDER]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 8;
  const auto env = velkor::bench::isolated_host_env();
  const fs::path files_root = argc > 3 ? fs::path(argv[3]) / fs::path(env.root).filename() : env.root;
  const fs::path floor_dir = files_root / "floor";
  fs::create_directories(floor_dir);
  const Documents docs = documents();

  // One warm-up of each, so the first round pays for no folder creation or cold cache.
  floor_writes(floor_dir, docs, 50);

  {
    velkor::app::App app(std::make_shared<velkor::testing::FakeShell>(files_root / "in-process"),
                         std::make_shared<velkor::os::AsyncRuntime>());
    in_process_writes(app, docs, 50);
    measure(
        "settings.write in process", rounds, [&](int count) { return in_process_writes(app, docs, count); },
        [&](int count) { return floor_writes(floor_dir, docs, count); });
  }

  ::setenv("XDG_DATA_HOME", (files_root / "data").c_str(), 1);
  pid_t host = -1;
  int fd = -1;
  if (!velkor::bench::start_quiet_host(argv[1], env.socket_path, host, fd)) return 1;
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    const Json request{
        {"type", "invoke"},
        {"id", i + 1},
        {"cmd", "desktop_invoke"},
        {"args", {{"request", {{"command", "settings.write"}, {"payload", {{"settings", docs.value[i]}}}}}}}};
    lines.push_back(request.dump() + "\n");
  }
  socket_writes(fd, lines, 50);
  measure(
      "settings.write over the socket", rounds, [&](int count) { return socket_writes(fd, lines, count); },
      [&](int count) { return floor_writes(floor_dir, docs, count); });

  const fs::path echo_binary = fs::read_symlink("/proc/self/exe").parent_path() / "ipc_echo_server";
  const fs::path echo_dir = files_root / "echo";
  fs::create_directories(echo_dir);
  const std::string echo_socket = (env.root / "echo.sock").string();
  pid_t echo = -1;
  if (velkor::bench::start_echo(echo_binary, echo_socket, echo, echo_dir.string())) {
    const int echo_fd = velkor::bench::connect_to(echo_socket);
    // The echo's answer is the request itself.
    const char* echoed = "settings.write";
    socket_writes(echo_fd, lines, 50, echoed);
    measure(
        "settings.write over the socket vs socket+write floor", rounds,
        [&](int count) { return socket_writes(fd, lines, count); },
        [&](int count) { return socket_writes(echo_fd, lines, count, echoed); });
    ::close(echo_fd);
    ::kill(echo, SIGTERM);
    ::waitpid(echo, nullptr, 0);
  } else {
    std::fprintf(stderr, "cannot start %s\n", echo_binary.c_str());
  }

  ::close(fd);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(env.root, ignored);
  fs::remove_all(files_root, ignored);
  return 0;
}
