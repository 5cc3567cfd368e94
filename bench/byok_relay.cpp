// A streamed "byok.fetch" through the host (a local HTTP server sends 4 MiB of 100-byte lines; a
// socket client reads every "byok-stream-chunk" event and the answer), beside `curl -sN` reading
// the same URL in the same run: the ratio of wall times is the relay's cost.
//
//   byok_relay PATH_TO_HOST [RUNS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
using velkor::bench::median;
using velkor::bench::send_all;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kLineBytes = 100;
constexpr std::size_t kLines = (4u << 20) / kLineBytes;  // as much as fits under the stream limit

// Answers every request on 127.0.0.1 with the same reply, one connection at a time.
class LineServer {
 public:
  LineServer() {
    std::string body;
    for (std::size_t i = 0; i < kLines; ++i) body += std::string(kLineBytes - 1, 'x') + "\n";
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LineServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/stream"; }
  std::size_t body_bytes() const { return kLines * kLineBytes; }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      send_all(c, reply_);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One relay: sends the invoke, reads events until the answer. Streamed, answers the number of
// chunk events, or -1 when the answer is not a finished stream; whole, 0 for a status-200 answer.
long relay_once(int fd, const std::string& url, int id, bool streamed = true) {
  const std::string invoke = "{\"type\":\"invoke\",\"id\":" + std::to_string(id) +
                             ",\"cmd\":\"desktop_invoke\",\"args\":{\"request\":[\"byok.fetch\",{\"url\":\"" + url +
                             "\",\"method\":\"GET\"" + (streamed ? ",\"requestId\":\"bench\"" : "") + "}]}}\n";
  if (!send_all(fd, invoke)) return -1;
  const std::string reply_prefix = "{\"id\":" + std::to_string(id) + ",";
  std::string buf;
  std::vector<char> chunk(1 << 16);
  long events = 0;
  std::size_t scanned = 0;
  while (true) {
    const auto nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      // Keep only the unfinished line.
      buf.erase(0, scanned);
      scanned = 0;
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return -1;
      buf.append(chunk.data(), static_cast<size_t>(n));
      continue;
    }
    const std::string_view line(buf.data() + scanned, nl - scanned);
    scanned = nl + 1;
    if (line.find("\"byok-stream-chunk\"") != std::string_view::npos) {
      ++events;
    } else if (line.starts_with(reply_prefix)) {
      if (!streamed) return line.find("\"status\":200") != std::string_view::npos ? 0 : -1;
      return line.find("\"done\":true") != std::string_view::npos ? events : -1;
    }
  }
}

// `curl -sN URL` with its output read from a pipe; answers the bytes read, or -1.
long curl_once(const std::string& url) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string u = url;
  char arg0[] = "curl", arg1[] = "-sN";
  char* argv[] = {arg0, arg1, u.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  long total = 0;
  std::vector<char> chunk(1 << 16);
  ssize_t n;
  while ((n = ::read(pipe_fds[0], chunk.data(), chunk.size())) > 0) total += n;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 31;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  const auto isolated = velkor::bench::isolated_host_env();
  const fs::path& root = isolated.root;
  const std::string& host_socket = isolated.socket_path;

  pid_t host = -1;
  int host_fd = -1;
  if (!velkor::bench::start_quiet_host(argv[1], host_socket, host, host_fd)) return 1;

  LineServer server;
  int exit_code = 0;
  std::vector<double> relay_ms, whole_ms, curl_ms;
  // One of each first to warm up the host's client and the page cache for curl.
  if (relay_once(host_fd, server.url(), 1) != static_cast<long>(kLines) ||
      curl_once(server.url()) != static_cast<long>(server.body_bytes())) {
    std::fprintf(stderr, "warm-up failed (is curl installed?)\n");
    exit_code = 1;
  }
  const auto relay_run = [&](int i) {
    const auto t0 = Clock::now();
    if (relay_once(host_fd, server.url(), i + 2) != static_cast<long>(kLines)) return false;
    relay_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
  };
  const auto curl_run = [&] {
    const auto t0 = Clock::now();
    if (curl_once(server.url()) != static_cast<long>(server.body_bytes())) return false;
    curl_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
  };
  // The relay and curl alternate which goes first (A, B, B, A...); the whole answer, for scale,
  // runs between the pairs.
  for (int i = 0; i < runs && exit_code == 0; ++i) {
    const bool relay_first = i % 2 == 0;
    if (!(relay_first ? relay_run(i) : curl_run()) || !(relay_first ? curl_run() : relay_run(i))) {
      std::fprintf(stderr, "relay or curl run failed\n");
      exit_code = 1;
      break;
    }
    const auto t0 = Clock::now();
    if (relay_once(host_fd, server.url(), 1000 + i, false) != 0) {
      std::fprintf(stderr, "whole relay run failed\n");
      exit_code = 1;
      break;
    }
    whole_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (exit_code == 0) {
    const double relay = median(relay_ms), curl = median(curl_ms);
    std::printf("stream: %zu lines of %zu bytes, %d runs, medians\n", kLines, kLineBytes, runs);
    std::printf("%-34s %8.1f ms\n", "curl -sN", curl);
    std::printf("%-34s %8.1f ms\n", "byok.fetch streamed, all events", relay);
    // The same reply answered whole: what the HTTP side costs without one event per line.
    std::printf("%-34s %8.1f ms\n", "byok.fetch whole (no events)", median(whole_ms));
    velkor::bench::report_row("byok.fetch streamed / curl -sN", relay, curl, "ms",
                              velkor::bench::paired_ratio(relay_ms, curl_ms), 3);
  }

  ::close(host_fd);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  fs::remove_all(root);
  return exit_code;
}
