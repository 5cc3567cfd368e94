#include "ipc/ipc_signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/ipc_connection.h"
#include "ipc/ipc_server.h"

namespace velkor::platform {

namespace {

std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_exit_signal{0};
#ifdef VELKOR_TEST_HOOKS
std::atomic<void (*)(int)> HANDLER_PAUSE_FOR_TESTING{nullptr};
#endif

void on_terminate_signal(int sig) {
  const int fd = g_wake_fd.load();
#ifdef VELKOR_TEST_HOOKS
  if (auto* pause = HANDLER_PAUSE_FOR_TESTING.load()) pause(fd);
#endif
  // Stored before the loop is woken, so the loop finds it when it wakes.
  g_exit_signal.store(sig);
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
}

}  // namespace

int exit_signal_received() { return g_exit_signal.load(); }

void stop_waking_on_signals(int wake_fd) {
  int mine = wake_fd;
  g_wake_fd.compare_exchange_strong(mine, -1);
}

#ifdef VELKOR_TEST_HOOKS
void deliver_exit_signal_for_testing(int sig) { on_terminate_signal(sig); }
void set_exit_signal_pause_for_testing(void (*pause)(int fd)) { HANDLER_PAUSE_FOR_TESTING.store(pause); }
void clear_exit_signal_for_testing() { g_exit_signal.store(0); }
#endif

void IpcServer::take_exit_signals() {
  {
    std::lock_guard lock(queue_mu_);
    if (queue_closed_) return;
    g_wake_fd.store(wake_fd_);
  }
  struct sigaction sa {};
  sa.sa_handler = on_terminate_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void IpcServer::exit_process(int code) {
  // Flush what is owed to every window (bounded), then end without running static destructors
  // while other threads may still be working.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mu_);
    for (auto& [fd, client] : clients_) clients.push_back(client);
  }
  for (auto& client : clients) {
    while (std::chrono::steady_clock::now() < deadline && !client->closed.load()) {
      {
        std::lock_guard lock(client->out_mu);
        if (client->out.empty()) break;
      }
      flush_client(*client);
      pollfd p{client->fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
  ::unlink(options_.socket_path.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace velkor::platform
