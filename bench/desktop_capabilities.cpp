// Round trip of `desktop_invoke` "desktop.capabilities" over the host's socket, beside the round
// trip of "system.arch" on the same connection in the same run: the ratio is what the desktop
// runtime's bridge adds to the router's cheapest command.
//
//   desktop_capabilities PATH_TO_HOST [CALLS]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"

namespace {

using velkor::bench::round_trip;

namespace fs = std::filesystem;

using Stats = velkor::bench::LatencyStats;
using velkor::bench::latency_stats;
using velkor::bench::timed_round_trip;

// The two commands take turns on the same connection, the first of a pair alternating (A, B, B,
// A...), so a stall of the machine during the run weighs on both alike. Answers the samples of
// each, in pair order.
std::pair<std::vector<double>, std::vector<double>> measure(int fd, const std::string& first, const std::string& second,
                                                            int calls) {
  std::vector<double> a, b;
  a.reserve(static_cast<size_t>(calls));
  b.reserve(static_cast<size_t>(calls));
  std::string buf;
  for (int i = 0; i < 200; ++i) round_trip(fd, first, buf), round_trip(fd, second, buf);  // warm up
  for (int i = 0; i < calls; ++i) {
    if (i % 2 == 0) {
      a.push_back(timed_round_trip(fd, first, buf));
      b.push_back(timed_round_trip(fd, second, buf));
    } else {
      b.push_back(timed_round_trip(fd, second, buf));
      a.push_back(timed_round_trip(fd, first, buf));
    }
  }
  return {std::move(a), std::move(b)};
}

std::string invoke_line(const char* command) {
  return std::string("{\"type\":\"invoke\",\"id\":1,\"cmd\":\"desktop_invoke\",\"args\":{\"request\":[\"") + command +
         "\"]}}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [CALLS]\n", argv[0]);
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
  const auto env = velkor::bench::isolated_host_env();
  pid_t host = -1;
  int host_fd = -1;
  if (!velkor::bench::start_quiet_host(argv[1], env.socket_path, host, host_fd)) return 1;

  const auto [arch_us, caps_us] =
      measure(host_fd, invoke_line("system.arch"), invoke_line("desktop.capabilities"), calls);
  const Stats arch = latency_stats(arch_us);
  const Stats caps = latency_stats(caps_us);

  std::printf("calls: %d\n", calls);
  std::printf("%-34s median %8.1f us   p99 %8.1f us\n", "desktop_invoke system.arch", arch.median_us, arch.p99_us);
  std::printf("%-34s median %8.1f us   p99 %8.1f us\n", "desktop_invoke desktop.capabilities", caps.median_us,
              caps.p99_us);
  std::printf("capabilities / arch: p99 x%.2f\n", caps.p99_us / arch.p99_us);
  velkor::bench::report_row("desktop.capabilities / system.arch", caps.median_us, arch.median_us, "us",
                            velkor::bench::paired_ratio(caps_us, arch_us), 1.2);

  ::close(host_fd);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  fs::remove_all(env.root);
  return 0;
}
