// What several benchmarks share: a client of the host's IPC socket and the median of samples.
// Plain functions; each benchmark runs them on its own threads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::bench {

// A connected descriptor for the Unix socket at `path`, or -1.
inline int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends one line and reads until a newline comes back.
inline bool round_trip(int fd, const std::string& line, std::string& reply) {
  if (!send_all(fd, line)) return false;
  reply.clear();
  char chunk[4096];
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    reply.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// A fresh folder under /tmp for one benchmark's hosts: HOME, the XDG data and configuration
// folders and the IPC socket (its path answered) all inside it, and the headless shell, set in
// this process's environment so every host it starts inherits them.
struct IsolatedHostEnv {
  std::filesystem::path root;
  std::string socket_path;
};

inline IsolatedHostEnv isolated_host_env() {
  char tmpl[] = "/tmp/velkor-bench-XXXXXX";
  IsolatedHostEnv out;
  out.root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(out.root / "home");
  out.socket_path = (out.root / "host.sock").string();
  ::setenv("HOME", (out.root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (out.root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (out.root / "config").c_str(), 1);
  ::setenv("VELKOR_IPC_SOCKET", out.socket_path.c_str(), 1);
  ::setenv("VELKOR_SHELL", "headless", 1);
  return out;
}

// Starts the host with its standard error discarded and connects to its socket (waiting up to 30 s
// for it). False, with a line on standard error and no host left behind, when either fails.
inline bool start_quiet_host(const char* binary, const std::string& socket_path, pid_t& host, int& fd) {
  char* host_argv[] = {const_cast<char*>(binary), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&host, binary, &actions, nullptr, host_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary);
    return false;
  }
  fd = -1;
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = connect_to(socket_path);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd >= 0) return true;
  std::fprintf(stderr, "host did not open its socket\n");
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  return false;
}

// Starts bench/ipc_echo_server (built beside the benchmarks) at `socket`, storing each line in
// `folder` first when one is given, and waits until it accepts a connection.
inline bool start_echo(const std::filesystem::path& binary, const std::string& socket, pid_t& pid,
                       const std::string& folder = "") {
  const std::string program = binary.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(socket.c_str())};
  if (!folder.empty()) argv.push_back(const_cast<char*>(folder.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  for (int i = 0; i < 600; ++i) {
    const int fd = connect_to(socket);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// Starts the program (a bare name through PATH) with its output streams on the null device; -1
// when it cannot start.
inline pid_t start_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Median and 99th percentile of round-trip times, in microseconds.
struct LatencyStats {
  double median_us;
  double p99_us;
};

inline LatencyStats latency_stats(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// One timed round trip, in microseconds; the benchmark ends when the host does not answer.
inline double timed_round_trip(int fd, const std::string& line, std::string& buf) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!round_trip(fd, line, buf)) {
    std::fprintf(stderr, "round trip failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Ratios of host to floor over pairs run alternately (A, B, A, B...): the median of the per-pair
// ratios, with the lowest and highest, so a quiet or busy moment moves both sides of a pair alike.
struct PairedRatio {
  double median;
  double min;
  double max;
};

inline PairedRatio paired_ratio(const std::vector<double>& host, const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (size_t i = 0; i < host.size() && i < floor.size(); ++i) {
    if (floor[i] > 0) ratios.push_back(host[i] / floor[i]);
  }
  if (ratios.empty()) return {0, 0, 0};
  std::sort(ratios.begin(), ratios.end());
  return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

// One row of the table `make bench` prints at its end: a line bench/table.py collects. `host` and
// `floor` are the medians in `unit`; `goal` is the highest ratio wanted (0 when the road has none).
inline void report_row(const std::string& road, double host, double floor, const std::string& unit, PairedRatio ratio,
                       double goal) {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::printf(
      "BENCH-ROW {\"road\":%s,\"host\":%.6g,\"floor\":%.6g,\"unit\":%s,\"ratio\":%.4g,\"min\":%.4g,"
      "\"max\":%.4g,\"goal\":%.4g}\n",
      quoted(road).c_str(), host, floor, quoted(unit).c_str(), ratio.median, ratio.min, ratio.max, goal);
  std::fflush(stdout);
}

}  // namespace velkor::bench
