/*
 * Passes accept4 and epoll_ctl on to the kernel after asking injected_fault for an errno to fail
 * with instead. Without VELKOR_TEST_HOOKS the answer is 0, so the kernel is called. In the test
 * build, set_ipc_kernel_fault_for_testing fills the slot that injected_fault reads under the same
 * mutex.
 */
#include "ipc/ipc_kernel_calls.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#ifdef VELKOR_TEST_HOOKS
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#endif

namespace velkor::ipc {

namespace {

#ifdef VELKOR_TEST_HOOKS
std::mutex& fault_mutex() {
  // Allocated and not deleted, so threads still running at process exit can use it.
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<const std::function<int(IpcKernelCall)>>& fault_slot() {
  static auto* f = new std::shared_ptr<const std::function<int(IpcKernelCall)>>();
  return *f;
}
std::atomic<bool> FAULT_SET{false};  // spares the lock while no test has set a fault
#endif

// The errno a test wants the call to fail with, or 0.
int injected_fault([[maybe_unused]] IpcKernelCall what) {
#ifdef VELKOR_TEST_HOOKS
  if (!FAULT_SET.load()) return 0;
  std::shared_ptr<const std::function<int(IpcKernelCall)>> fault;
  {
    // The lock covers only the copy: the function runs unlocked, and the copy keeps it alive if
    // another thread replaces it.
    std::lock_guard lock(fault_mutex());
    fault = fault_slot();
  }
  return fault ? (*fault)(what) : 0;
#else
  return 0;
#endif
}

}  // namespace

int ipc_accept(int listen_fd) {
  if (const int fault = injected_fault(IpcKernelCall::kAccept); fault != 0) {
    errno = fault;
    return -1;
  }
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int ipc_epoll_ctl(IpcKernelCall what, int epoll_fd, int op, int fd, epoll_event* event) {
  if (const int fault = injected_fault(what); fault != 0) {
    errno = fault;
    return -1;
  }
  return ::epoll_ctl(epoll_fd, op, fd, event);
}

#ifdef VELKOR_TEST_HOOKS
void set_ipc_kernel_fault_for_testing(std::function<int(IpcKernelCall)> fault) {
  std::shared_ptr<const std::function<int(IpcKernelCall)>> shared;
  if (fault) shared = std::make_shared<const std::function<int(IpcKernelCall)>>(std::move(fault));
  std::lock_guard lock(fault_mutex());
  // Stored under the lock, so a caller that sees true early waits there and then reads the new
  // slot.
  FAULT_SET.store(shared != nullptr);
  fault_slot() = std::move(shared);
}
#endif

}  // namespace velkor::ipc
