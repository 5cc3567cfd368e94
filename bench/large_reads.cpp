// Large reads: "fs.read" of a 50 MB text file, listings of a folder of 100,000 entries and a 2 MB
// data URL, against the programs that do the same reading, in one run:
//   - capped "fs.read" (the default 80,000-byte cap) against `head -c 80000` of the same file,
//     timed in process through the worker tool executor and over the socket through
//     "worker.tool.call" (which also writes the worker's log and session), pairs alternated;
//     and against `wc -l`, which reads the whole file as the line count must;
//   - "workspace.listDir" in process and "system.listDir" over the socket (600 entries of the
//     sorted order) against `ls -f` of the same folder;
//   - the host's memory, from /proc: the extra peak of a capped read, of a whole-file read (against
//     the file's size) and of a 2 MB data URL, and what a whole-file read leaves behind once it
//     has been answered.
//
//   large_reads HOST_BINARY [ROUNDS]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench_support.h"
#include "in_process_worker.h"
#include "os/async_runtime.h"
#include "os/process.h"
#include "router/router.h"
#include "store/file_browser.h"
#include "support/fake_shell.h"
#include "worker/executor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velkor::Json;
using velkor::bench::median;
using velkor::bench::paired_ratio;
using velkor::bench::report_row;

constexpr std::size_t kFileBytes = 50u << 20;
constexpr int kEntries = 100000;
constexpr std::size_t kImageBytes = 2000000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "large_reads: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Source-like lines of 20 to 100 characters.
void write_text_file(const fs::path& path) {
  static const char* const kWords[] = {"int",    "return", "const",  "static", "value", "buffer", "index",
                                       "struct", "void",   "result", "count",  "path",  "string", "error"};
  std::string text;
  text.reserve(kFileBytes + 128);
  unsigned x = 12345;
  std::size_t line = 0;
  while (text.size() < kFileBytes) {
    x = x * 1103515245u + 12345u;
    text += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
    line += 6;
    if (line > 20 + (x >> 8) % 80) {
      text += '\n';
      line = 0;
    } else {
      text += ' ';
    }
  }
  std::ofstream(path, std::ios::binary) << text;
}

void write_entries(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < kEntries; ++i) {
    const fs::path p = dir / ((i % 3 == 0 ? "Item" : "item") + std::to_string((i * 7919) % kEntries));
    if (i % 100 == 0) {
      fs::create_directory(p);
    } else {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) fail("cannot create " + p.string());
      ::close(fd);
    }
  }
}

// A program's run with its output read to the end, as the host's answer is.
std::size_t program(const std::vector<std::string>& argv) {
  auto r = velkor::os::run_captured(argv);
  if (!r || r->exit_code != 0) fail(argv[0] + " failed");
  return r->out.size();
}

// One connection to the host; replies are read into one growing buffer, searched for the line end
// only where new bytes arrived, so a reply of tens of megabytes is not rescanned per chunk.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }

  std::string call(const std::string& command, const Json& payload) {
    const std::string line = Json{{"type", "invoke"},
                                  {"id", ++id_},
                                  {"cmd", "desktop_invoke"},
                                  {"args", {{"request", {{"command", command}, {"payload", payload}}}}}}
                                 .dump() +
                             "\n";
    if (!velkor::bench::send_all(fd_, line)) fail("send failed");
    // Events may come first. A reply is {"id":N,"ok":...,"type":"reply"} or
    // {"error":...,"id":N,"type":"reply"}, its members in sorted order.
    const std::string id = std::to_string(id_);
    const std::string answered = "{\"id\":" + id + ",\"ok\":";
    const std::string refused = ",\"id\":" + id + ",\"type\":\"reply\"}";
    for (;;) {
      std::string line = next_line();
      if (line.rfind(answered, 0) == 0) return line;
      if (line.rfind("{\"error\":", 0) == 0 && line.size() >= refused.size() &&
          line.compare(line.size() - refused.size(), refused.size(), refused) == 0) {
        fail(command + ": " + line.substr(0, 300));
      }
    }
  }

 private:
  std::string next_line() {
    for (;;) {
      const auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      const std::size_t at = buffer_.size();
      buffer_.resize(at + (1 << 16));
      const ssize_t n = ::recv(fd_, buffer_.data() + at, 1 << 16, 0);
      if (n <= 0) fail("the host closed the connection");
      buffer_.resize(at + static_cast<std::size_t>(n));
    }
  }

  std::string buffer_;
  std::size_t scanned_ = 0;
  int fd_;
  int id_ = 0;
};

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  fail("no " + key + " for the host");
}

// Resets the host's peak resident size to its present one.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

struct Pair {
  std::vector<double> host;
  std::vector<double> floor;
};

// Rounds of host and floor, alternated and in turn first, after one warm-up of each.
Pair alternate(int rounds, const std::function<void()>& host, const std::function<void()>& floor) {
  host();
  floor();
  Pair out;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool host_turn = (k == 0) == (i % 2 == 0);
      const auto t0 = Clock::now();
      (host_turn ? host : floor)();
      (host_turn ? out.host : out.floor).push_back(ms_since(t0));
    }
  }
  return out;
}

void timed_row(const std::string& road, const Pair& p, double goal) {
  report_row(road, median(p.host), median(p.floor), "ms", paired_ratio(p.host, p.floor), goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: large_reads HOST_BINARY [ROUNDS]");
  const char* binary = argv[1];
  const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 31;

  const velkor::bench::IsolatedHostEnv env = velkor::bench::isolated_host_env();
  const fs::path root = fs::canonical(env.root);
  const fs::path ws = root / "home" / "ws";
  fs::create_directories(ws);
  fs::create_directories(root / "tmp");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  std::printf("writing a 50 MB file and a folder of %d entries in %s ...\n", kEntries, root.c_str());
  std::fflush(stdout);
  const fs::path big = ws / "big.txt";
  write_text_file(big);
  write_entries(ws / "many");
  {
    std::string image(kImageBytes, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 7));
    std::ofstream(ws / "image.png", std::ios::binary) << image;
  }

  // ---- in process ----
  velkor::bench::InProcessWorker worker(root / "app");
  if (const std::string failed = worker.start(ws); !failed.empty()) fail("worker.start: " + failed);
  velkor::app::App& app = worker.app();
  const auto with_ids = &velkor::bench::InProcessWorker::with_ids;
  const Json capped_args = {{"path", big.string()}};
  const auto capped_in_process = [&] {
    auto r = velkor::worker::execute_worker_tool(app, "w1", "fs.read", capped_args);
    if (!r || r->at("output").get_ref<const std::string&>().size() != 80000) fail("fs.read failed");
  };
  const auto head = [&] { program({"/usr/bin/head", "-c", "80000", big.string()}); };
  const auto wc = [&] { program({"/usr/bin/wc", "-l", big.string()}); };
  const auto list_in_process = [&] {
    auto r = velkor::store::list_workspace_directory({{"path", "many"}, {"workspaceRoot", ws.string()}});
    if (!r || r->at("entries").size() != 600) fail("workspace.listDir failed");
  };
  const auto ls = [&] { program({"/usr/bin/ls", "-f", (ws / "many").string()}); };

  timed_row("fs.read 50 MB, 80 KB cap, in process / head -c 80000", alternate(rounds, capped_in_process, head), 3);
  timed_row("fs.read 50 MB, 80 KB cap, in process / wc -l (the whole-file scan)",
            alternate(rounds, capped_in_process, wc), 0);
  timed_row("workspace.listDir 100,000 entries, in process / ls -f", alternate(rounds, list_in_process, ls), 2);

  // ---- over the socket ----
  pid_t host = -1;
  int fd = -1;
  if (!velkor::bench::start_quiet_host(binary, env.socket_path, host, fd)) return 1;
  {
    Socket sock(fd);
    sock.call("worker.start", with_ids({{"workspaceRoot", ws.string()}}));
    const auto capped_socket = [&] {
      sock.call("worker.tool.call", with_ids({{"toolName", "fs.read"}, {"args", capped_args}}));
    };
    const auto list_socket = [&] { sock.call("system.listDir", {{"path", (ws / "many").string()}, {"limit", 600}}); };
    timed_row("fs.read 50 MB, 80 KB cap, worker.tool.call over the socket / head -c 80000",
              alternate(rounds, capped_socket, head), 3);
    timed_row("system.listDir 100,000 entries over the socket / ls -f", alternate(rounds, list_socket, ls), 2);

    // Memory: the peak is reset before each answer, and measured from the resident size then.
    const double file_mib = static_cast<double>(kFileBytes) / (1 << 20);
    const auto extra_peak = [&](const std::function<void()>& call) {
      reset_peak(host);
      const long before = status_kib(host, "VmRSS");
      call();
      return mib(status_kib(host, "VmHWM") - before);
    };
    std::vector<double> capped_peak;
    std::vector<double> whole_peak;
    std::vector<double> kept;
    std::vector<double> url_peak;
    const Json whole_args = {{"path", big.string()}, {"max_bytes", kFileBytes}};
    for (int i = 0; i < 3; ++i) {
      capped_peak.push_back(extra_peak(capped_socket));
      const long before = status_kib(host, "VmRSS");
      whole_peak.push_back(extra_peak([&] {
        sock.call("worker.tool.call", with_ids({{"toolName", "fs.read"}, {"args", whole_args}}));
      }));
      // The host has answered; its socket backlog drains as the reply was read.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kept.push_back(mib(status_kib(host, "VmRSS") - before));
      url_peak.push_back(extra_peak([&] { sock.call("system.readDataUrl", {{"path", (ws / "image.png").string()}}); }));
    }
    const auto row = [](const std::string& road, const std::vector<double>& host_mib, double floor_mib, double goal) {
      std::vector<double> ratios;
      for (const double h : host_mib) ratios.push_back(h / floor_mib);
      std::sort(ratios.begin(), ratios.end());
      report_row(road, median(host_mib), floor_mib, "MiB",
                 velkor::bench::PairedRatio{median(ratios), ratios.front(), ratios.back()}, goal);
    };
    row("fs.read 50 MB capped: extra peak memory / a 5 MiB budget", capped_peak, 5.0, 1);
    row("fs.read 50 MB whole: extra peak memory / the file", whole_peak, file_mib, 2);
    row("fs.read 50 MB whole: memory kept after the answer / the file", kept, file_mib, 0.1);
    row("system.readDataUrl 2 MB: extra peak memory / the data URL", url_peak,
        static_cast<double>(velkor::base64_length(kImageBytes)) / (1 << 20), 0);
  }
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
