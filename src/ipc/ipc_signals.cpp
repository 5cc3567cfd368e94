#include "ipc/ipc_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "ipc/ipc_connection.h"
#include "ipc/ipc_kernel_calls.h"
#include "ipc/ipc_server.h"

namespace velkor::ipc {

namespace {

// The handler's wake-up descriptor (see exit_signal_wake_fd), -1 until it is made.
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_exit_signal{0};
#ifdef VELKOR_TEST_HOOKS
std::atomic<void (*)(int)> HANDLER_PAUSE_FOR_TESTING{nullptr};
#endif

void on_terminate_signal(int sig) {
  const int saved_errno = errno;  // the interrupted code may be about to read its own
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
  errno = saved_errno;
}

}  // namespace

int exit_signal_received() { return g_exit_signal.load(); }

int exit_signal_wake_fd() {
  static auto* making = new std::mutex();
  std::lock_guard lock(*making);
  int fd = g_wake_fd.load();
  if (fd < 0) {
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) g_wake_fd.store(fd);
  }
  return fd;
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
    if (!takes_exit_signals_) {
      takes_exit_signals_ = true;
      // The loop already runs: it watches the signals' descriptor from now on (else it does once
      // it starts).
      if (first_epoll_fd_ >= 0) {
        if (const auto watched = watch_exit_signals(first_epoll_fd_); !watched.ok())
          log_line("[shell] " + watched.error());
      }
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_terminate_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

Result<void> IpcServer::watch_exit_signals(int epoll_fd) {
  const int fd = exit_signal_wake_fd();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &exit_signal_fd_;
  if (fd < 0 || ipc_epoll_ctl(IpcKernelCall::kWatchFirstLoop, epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return err(std::string("SIGINT and SIGTERM cannot wake the IPC event loop: ") + std::strerror(errno));
  }
  exit_signal_fd_ = fd;
  return ok();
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

}  // namespace velkor::ipc
