// A host's start, from its exec to the answer of its first `desktop_invoke` "system.arch" over its
// socket, each time on a fresh folder of its own (no documents, no socket yet), beside the start of
// `bash -c true` to its exit, run alternately in the same invocation: the ratio is what the host's
// start costs over a bare process start.
//
//   startup PATH_TO_HOST [RUNS]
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
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kFirstCall =
    "{\"type\":\"invoke\",\"id\":1,\"cmd\":\"desktop_invoke\",\"args\":{\"request\":[\"system.arch\"]}}\n";

// Milliseconds from the exec of a host on a fresh folder to its first answer; negative on failure.
// The socket is tried every 100 us, so the wait adds little to what the host itself takes.
double host_first_reply(const std::string& binary) {
  const auto isolated = velkor::bench::isolated_host_env();
  const auto t0 = Clock::now();
  const pid_t host = velkor::bench::start_quietly({binary});
  if (host < 0) return -1;
  int fd = -1;
  const auto give_up = t0 + std::chrono::seconds(30);
  while (fd < 0 && Clock::now() < give_up) {
    fd = velkor::bench::connect_to(isolated.socket_path);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  std::string reply;
  const bool answered =
      fd >= 0 && velkor::bench::round_trip(fd, kFirstCall, reply) && reply.find("\"ok\":") != std::string::npos;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (fd >= 0) ::close(fd);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  std::error_code ec;
  fs::remove_all(isolated.root, ec);
  if (!answered) std::fprintf(stderr, "no answer: %s\n", reply.c_str());
  return answered ? ms : -1;
}

double bash_true() {
  const auto t0 = Clock::now();
  const pid_t pid = velkor::bench::start_quietly({"bash", "-c", "true"});
  if (pid < 0) return -1;
  ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 31;

  std::vector<double> hosts, floors;
  for (int i = 0; i < runs + 2; ++i) {  // the first two pairs warm the page cache up
    const double host = host_first_reply(binary);
    const double floor = bash_true();
    if (host < 0 || floor < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    if (i >= 2) hosts.push_back(host), floors.push_back(floor);
  }

  const double host = velkor::bench::median(hosts);
  const double floor = velkor::bench::median(floors);
  const auto ratio = velkor::bench::paired_ratio(hosts, floors);
  std::printf("runs: %d\n", runs);
  std::printf("%-44s median %8.2f ms\n", "host start -> first system.arch answer", host);
  std::printf("%-44s median %8.2f ms\n", "bash -c true", floor);
  std::printf("host / bash: median x%.2f (min x%.2f, max x%.2f; goal: within x3)\n", ratio.median, ratio.min,
              ratio.max);
  velkor::bench::report_row("start-up to first answer", host, floor, "ms", ratio, 3);
  return 0;
}
