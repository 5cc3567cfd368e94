// The quit handshake's tail: from the front end's "app.acknowledgeQuit" to the host process being
// reaped, over several fresh hosts (headless). The waiter looks for the answer every 25 ms, so the
// polling interval is the floor the median is held against; SIGTERM, which takes the same exit
// path without the handshake, is measured in the same run as the peer.
//
//   quit_exit PATH_TO_HOST [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using velkor::bench::connect_to;
using velkor::bench::median;
using velkor::bench::send_all;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kPollFloorMs = 25.0;

struct RunningHost {
  pid_t pid = -1;
  int fd = -1;
};

std::optional<RunningHost> start_host(const char* binary, const std::string& socket_path) {
  RunningHost host;
  char* argv[] = {const_cast<char*>(binary), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&host.pid, binary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  for (int i = 0; i < 600 && host.fd < 0; ++i) {
    host.fd = connect_to(socket_path);
    if (host.fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One answered call: the event loop runs, so what is timed next is the exit alone.
  std::string reply;
  if (host.fd < 0 ||
      !velkor::bench::round_trip(
          host.fd,
          "{\"type\":\"invoke\",\"id\":0,\"cmd\":\"desktop_invoke\",\"args\":{\"request\":[\"system.arch\"]}}\n",
          reply)) {
    ::kill(host.pid, SIGKILL);
    ::waitpid(host.pid, nullptr, 0);
    if (host.fd >= 0) ::close(host.fd);
    return std::nullopt;
  }
  return host;
}

// Reads lines until one holds `needle`; false when the connection ends first.
bool read_until(int fd, const std::string& needle) {
  std::string buf;
  char chunk[4096];
  while (true) {
    const auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      if (buf.substr(0, nl).find(needle) != std::string::npos) return true;
      buf.erase(0, nl + 1);
      continue;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Milliseconds from the wait's start until the host is reaped; its exit status must be 0.
std::optional<double> reap_ms(pid_t pid, Clock::time_point from) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "host ended with wait status %d\n", status);
    return std::nullopt;
  }
  return ms;
}

// One host: tray Quit, the announcement, then the answer; time from the answer to the reaping.
std::optional<double> acknowledged_quit(const char* binary, const std::string& socket_path) {
  auto host = start_host(binary, socket_path);
  if (!host) return std::nullopt;
  std::optional<double> ms;
  if (send_all(host->fd, "{\"type\":\"shell\",\"id\":1,\"action\":\"tray-click\",\"item\":\"quit\"}\n") &&
      read_until(host->fd, "\"desktop:quit-requested\"")) {
    const auto sent = Clock::now();
    if (send_all(host->fd,
                 "{\"type\":\"invoke\",\"id\":2,\"cmd\":\"desktop_invoke\",\"args\":{\"request\":"
                 "[\"app.acknowledgeQuit\",{\"requestId\":1}]}}\n")) {
      ms = reap_ms(host->pid, sent);
    }
  }
  if (!ms) {
    ::kill(host->pid, SIGKILL);
    ::waitpid(host->pid, nullptr, 0);
  }
  ::close(host->fd);
  return ms;
}

// One host ended by SIGTERM: the same exit path, without the handshake.
std::optional<double> terminated(const char* binary, const std::string& socket_path) {
  auto host = start_host(binary, socket_path);
  if (!host) return std::nullopt;
  const auto sent = Clock::now();
  ::kill(host->pid, SIGTERM);
  const auto ms = reap_ms(host->pid, sent);
  ::close(host->fd);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 25;
  const auto isolated = velkor::bench::isolated_host_env();
  const fs::path& root = isolated.root;
  const std::string& socket_path = isolated.socket_path;

  std::vector<double> quit_ms, term_ms;
  int exit_code = 0;
  // The two ways alternate which goes first (A, B, B, A...).
  for (int i = 0; i < runs; ++i) {
    std::optional<double> quit, term;
    if (i % 2 == 0) {
      quit = acknowledged_quit(argv[1], socket_path);
      term = terminated(argv[1], socket_path);
    } else {
      term = terminated(argv[1], socket_path);
      quit = acknowledged_quit(argv[1], socket_path);
    }
    if (!quit || !term) {
      std::fprintf(stderr, "run %d failed: the host did not start, announce the quit or exit with status 0\n", i);
      exit_code = 1;
      break;
    }
    quit_ms.push_back(*quit);
    term_ms.push_back(*term);
  }
  if (exit_code == 0) {
    const double quit = median(quit_ms), term = median(term_ms);
    std::printf("quit exit: %d fresh hosts each, medians\n", runs);
    std::printf("%-34s %8.1f ms\n", "SIGTERM to reaped", term);
    std::printf("%-34s %8.1f ms\n", "acknowledgement to reaped", quit);
    // The polling floor is a constant: every pair holds it.
    const std::vector<double> poll_floor(quit_ms.size(), kPollFloorMs);
    velkor::bench::report_row("quit acknowledgement to exit / 25 ms polling", quit, kPollFloorMs, "ms",
                              velkor::bench::paired_ratio(quit_ms, poll_floor), 2);
    velkor::bench::report_row("quit acknowledgement to exit / SIGTERM", quit, term, "ms",
                              velkor::bench::paired_ratio(quit_ms, term_ms), 0);
  }
  fs::remove_all(root);
  return exit_code;
}
