// Round trip of `desktop_invoke` "system.arch" over the host's socket, beside the round trip of a
// bare echo over a Unix socket in the same run: the ratio is the host's own overhead.
//
//   ipc_roundtrip PATH_TO_HOST [CALLS]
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
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using velkor::bench::connect_to;
using velkor::bench::round_trip;

namespace fs = std::filesystem;

using Stats = velkor::bench::LatencyStats;

Stats measure(int fd, const std::string& line, int calls) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(calls));
  std::string buf;
  for (int i = 0; i < 200; ++i) round_trip(fd, line, buf);  // warm up
  for (int i = 0; i < calls; ++i) samples.push_back(velkor::bench::timed_round_trip(fd, line, buf));
  return velkor::bench::latency_stats(std::move(samples));
}

void echo_server(int listen_fd) {
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  char chunk[4096];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (::send(fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [CALLS]\n", argv[0]);
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
  char tmpl[] = "/tmp/velkor-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "home");
  const std::string host_socket = (root / "host.sock").string();
  const std::string echo_socket = (root / "echo.sock").string();

  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("VELKOR_IPC_SOCKET", host_socket.c_str(), 1);
  pid_t host = -1;
  int host_fd = -1;
  if (!velkor::bench::start_quiet_host(argv[1], host_socket, host, host_fd)) return 1;

  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, echo_socket.c_str(), sizeof(addr.sun_path) - 1);
  ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd, 1);
  std::thread echo(echo_server, listen_fd);
  const int echo_fd = connect_to(echo_socket);

  const std::string invoke =
      "{\"type\":\"invoke\",\"id\":1,\"cmd\":\"desktop_invoke\",\"args\":{\"request\":[\"system.arch\"]}}\n";
  const Stats echo_stats = measure(echo_fd, invoke, calls);
  const Stats host_stats = measure(host_fd, invoke, calls);

  std::printf("calls: %d\n", calls);
  std::printf("%-28s median %8.1f us   p99 %8.1f us\n", "unix socket echo", echo_stats.median_us, echo_stats.p99_us);
  std::printf("%-28s median %8.1f us   p99 %8.1f us\n", "desktop_invoke system.arch", host_stats.median_us,
              host_stats.p99_us);
  std::printf("host / echo: median x%.1f   p99 x%.1f\n", host_stats.median_us / echo_stats.median_us,
              host_stats.p99_us / echo_stats.p99_us);

  ::close(echo_fd);
  echo.join();
  ::close(host_fd);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
