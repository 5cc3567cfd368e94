// Round trips of `desktop_invoke` "system.arch" over the host's socket, against the same bytes
// through a bare Unix-socket echo server in a process of its own (ipc_echo_server, built beside
// this program): the ratio is the host's own overhead. Host and echo run alternately, batch after
// batch, so a busy moment on the machine weighs on both sides of a pair alike.
//
//   ipc_roundtrip PATH_TO_HOST [ROUNDS]
//
// Latency: ROUNDS pairs of batches of sequential calls on one connection, median and p99 of each.
// Throughput: for 1, 4, 16 and 64 clients (a thread and a connection each, calling back to back),
// ROUNDS/2 pairs of timed windows.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velkor::bench::connect_to;
using velkor::bench::median;
using velkor::bench::paired_ratio;
using velkor::bench::report_row;
using Clock = std::chrono::steady_clock;

constexpr int kBatchCalls = 2000;
constexpr auto kWindow = std::chrono::milliseconds(250);
const std::string kInvoke =
    "{\"type\":\"invoke\",\"id\":1,\"cmd\":\"desktop_invoke\",\"args\":{\"request\":[\"system.arch\"]}}\n";

// One connection that sends a line and waits for the line that answers it; event lines a host
// sends on its own are passed over, and bytes past the answer are kept for the next call.
class Connection {
 public:
  explicit Connection(const std::string& path) : fd_(connect_to(path)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }

  void call() {
    if (!velkor::bench::send_all(fd_, kInvoke)) fail();
    while (true) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        const bool event = pending_.compare(0, 9, "{\"event\":") == 0;
        pending_.erase(0, nl + 1);
        if (!event) return;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) fail();
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  [[noreturn]] static void fail() {
    std::fprintf(stderr, "round trip failed\n");
    std::exit(1);
  }
  int fd_;
  std::string pending_;
};

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Latency {
  double median_us;
  double p99_us;
};

Latency latency_batch(Connection& c) {
  std::vector<double> samples;
  samples.reserve(kBatchCalls);
  for (int i = 0; i < kBatchCalls; ++i) {
    const auto t0 = Clock::now();
    c.call();
    samples.push_back(micros_since(t0));
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Calls per second from `clients` connections calling back to back for one window, with the p99
// of their round trips.
struct Throughput {
  double per_second;
  double p99_us;
};

Throughput throughput_window(std::vector<std::unique_ptr<Connection>>& clients) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<long> counts(clients.size(), 0);
  std::vector<std::vector<double>> samples(clients.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      samples[i].reserve(1 << 16);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        clients[i]->call();
        samples[i].push_back(micros_since(t0));
        ++counts[i];
      }
    });
  }
  while (ready.load() < static_cast<int>(clients.size())) std::this_thread::yield();
  const auto t0 = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(kWindow);
  stop.store(true);
  for (auto& t : threads) t.join();
  const double seconds = micros_since(t0) / 1e6;
  long total = 0;
  std::vector<double> all;
  for (size_t i = 0; i < clients.size(); ++i) {
    total += counts[i];
    all.insert(all.end(), samples[i].begin(), samples[i].end());
  }
  std::sort(all.begin(), all.end());
  return {static_cast<double>(total) / seconds, all.empty() ? 0 : all[all.size() * 99 / 100]};
}

std::vector<std::unique_ptr<Connection>> connect_many(const std::string& path, int n) {
  std::vector<std::unique_ptr<Connection>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<Connection>(path));
    if (!out.back()->ok()) {
      std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
      std::exit(1);
    }
    for (int w = 0; w < 50; ++w) out.back()->call();  // warm up
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 30;
  const fs::path echo_binary = fs::read_symlink("/proc/self/exe").parent_path() / "ipc_echo_server";

  auto env = velkor::bench::isolated_host_env();
  const std::string echo_socket = (env.root / "echo.sock").string();
  pid_t host = -1;
  int first_fd = -1;
  if (!velkor::bench::start_quiet_host(argv[1], env.socket_path, host, first_fd)) return 1;
  ::close(first_fd);
  pid_t echo = -1;
  if (!velkor::bench::start_echo(echo_binary, echo_socket, echo)) {
    std::fprintf(stderr, "cannot start %s\n", echo_binary.c_str());
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    return 1;
  }

  // Latency on one connection each, batches alternated.
  {
    auto host_conn = connect_many(env.socket_path, 1);
    auto echo_conn = connect_many(echo_socket, 1);
    std::vector<double> host_median, echo_median, host_p99, echo_p99;
    for (int r = 0; r < rounds; ++r) {
      // Which side goes first alternates too, so neither always follows the other.
      Latency h{}, e{};
      if (r % 2 == 0) {
        h = latency_batch(*host_conn[0]);
        e = latency_batch(*echo_conn[0]);
      } else {
        e = latency_batch(*echo_conn[0]);
        h = latency_batch(*host_conn[0]);
      }
      host_median.push_back(h.median_us);
      echo_median.push_back(e.median_us);
      host_p99.push_back(h.p99_us);
      echo_p99.push_back(e.p99_us);
    }
    std::printf("rounds: %d of %d calls each side\n", rounds, kBatchCalls);
    std::printf("%-28s median %8.1f us   p99 %8.1f us\n", "unix socket echo", median(echo_median), median(echo_p99));
    std::printf("%-28s median %8.1f us   p99 %8.1f us\n", "desktop_invoke system.arch", median(host_median),
                median(host_p99));
    report_row("ipc round trip median", median(host_median), median(echo_median), "us",
               paired_ratio(host_median, echo_median), 2);
    report_row("ipc round trip p99", median(host_p99), median(echo_p99), "us", paired_ratio(host_p99, echo_p99), 3);
  }

  // Throughput with several clients at once, windows alternated.
  for (const int clients : {1, 4, 16, 64}) {
    auto host_conns = connect_many(env.socket_path, clients);
    auto echo_conns = connect_many(echo_socket, clients);
    std::vector<double> host_rate, echo_rate, host_p99, echo_p99;
    for (int r = 0; r < std::max(2, rounds / 2); ++r) {
      Throughput h{}, e{};
      if (r % 2 == 0) {
        h = throughput_window(host_conns);
        e = throughput_window(echo_conns);
      } else {
        e = throughput_window(echo_conns);
        h = throughput_window(host_conns);
      }
      host_rate.push_back(h.per_second);
      echo_rate.push_back(e.per_second);
      host_p99.push_back(h.p99_us);
      echo_p99.push_back(e.p99_us);
    }
    const auto ratio = paired_ratio(echo_rate, host_rate);
    std::printf(
        "%2d clients: host %9.0f calls/s (p99 %7.1f us)   echo %9.0f calls/s (p99 %7.1f us)   "
        "echo / host x%.2f (min %.2f, max %.2f)\n",
        clients, median(host_rate), median(host_p99), median(echo_rate), median(echo_p99), ratio.median, ratio.min,
        ratio.max);
    if (clients == 16) {
      // A throughput goal: the host at least a quarter of the echo's, so the ratio is echo / host.
      report_row("ipc throughput 16 clients (echo/host)", median(host_rate), median(echo_rate), "calls/s", ratio, 4);
    }
  }

  ::kill(echo, SIGTERM);
  ::waitpid(echo, nullptr, 0);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  fs::remove_all(env.root);
  return 0;
}
