// A second launch with a link, from its exec to the "desktop:deep-link" event at a client of the
// running host's socket, beside the exec of /bin/true followed by one "state" round trip on the
// same socket, in the same run: the ratio is what the hand-over costs over a bare process start
// and a bare socket exchange.
//
//   second_launch PATH_TO_HOST [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reads lines from the socket until one holds `needle`; false when the connection ends.
bool read_until(int fd, const std::string& needle, std::string& buffer) {
  char chunk[4096];
  while (true) {
    for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const bool found = std::string_view(buffer).substr(0, nl).find(needle) != std::string_view::npos;
      buffer.erase(0, nl + 1);
      if (found) return true;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 41;
  const auto isolated = velkor::bench::isolated_host_env();
  const fs::path& root = isolated.root;
  const std::string& socket_path = isolated.socket_path;

  const pid_t host = velkor::bench::start_quietly({binary});
  if (host < 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  int fd = -1;
  for (int i = 0; i < 1200 && fd < 0; ++i) {
    fd = velkor::bench::connect_to(socket_path);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) {
    std::fprintf(stderr, "host did not open its socket\n");
    ::kill(host, SIGKILL);
    return 1;
  }

  std::vector<double> launches, peers;
  std::string buffer, reply;
  bool failed = false;
  // The first of each is a warm-up; the two sides alternate which goes first (A, B, B, A...).
  for (int i = 0; i < runs + 1 && !failed; ++i) {
    double launch_ms = 0, peer_ms = 0;
    for (int k = 0; k < 2 && !failed; ++k) {
      auto t0 = Clock::now();
      if ((i + k) % 2 == 0) {
        const pid_t second = velkor::bench::start_quietly({binary, "velkor://bench/run?i=" + std::to_string(i)});
        failed = second < 0 || !read_until(fd, "\"event\":\"desktop:deep-link\"", buffer);
        launch_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (second > 0) ::waitpid(second, nullptr, 0);
      } else {
        const pid_t peer = velkor::bench::start_quietly({"/bin/true"});
        if (peer > 0) ::waitpid(peer, nullptr, 0);
        failed =
            peer < 0 || !velkor::bench::round_trip(
                            fd, "{\"type\":\"shell\",\"id\":" + std::to_string(i) + ",\"action\":\"state\"}\n", reply);
        peer_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    }
    if (i > 0) launches.push_back(launch_ms), peers.push_back(peer_ms);
  }
  ::close(fd);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  fs::remove_all(root);
  if (failed || launches.empty()) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  const double launch = velkor::bench::median(launches);
  const double peer = velkor::bench::median(peers);
  std::printf("runs: %d\n", runs);
  std::printf("%-44s median %8.2f ms\n", "second launch with a link -> deep-link event", launch);
  std::printf("%-44s median %8.2f ms\n", "exec /bin/true + one state round trip", peer);
  velkor::bench::report_row("second launch with a link / exec + round trip", launch, peer, "ms",
                            velkor::bench::paired_ratio(launches, peers), 3);
  return 0;
}
