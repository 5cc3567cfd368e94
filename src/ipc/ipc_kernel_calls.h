// The IPC server's kernel calls whose failures it must survive but that cannot be made to fail on
// demand (epoll_ctl at the user's max_user_watches or out of kernel memory, accept4 out of
// descriptors): made through these functions, so the test build can fail each one. Private to the
// server's files and their tests.
// Thread-safety: any thread.
#pragma once

#ifdef VELKOR_TEST_HOOKS
#include <functional>
#endif

struct epoll_event;

namespace velkor::ipc {

// What a call is for.
enum class IpcKernelCall {
  kAccept,           // accept4 of the next connection
  kWatchConnection,  // epoll_ctl ADD of an accepted connection to the loop that serves it
  kWatchWrites,      // epoll_ctl MOD of a connection: its loop waits for room to write, or stops
  kWatchListener,    // epoll_ctl ADD of the listening socket when a rest of it ends
  kWatchFirstLoop,   // epoll_ctl ADD of the loop thread's own descriptors as the server starts
  kWatchLoopWake,    // epoll_ctl ADD of a new connection thread's wake-up counter
};

// accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK).
int ipc_accept(int listen_fd);
// epoll_ctl(epoll_fd, op, fd, event).
int ipc_epoll_ctl(IpcKernelCall what, int epoll_fd, int op, int fd, epoll_event* event);

#ifdef VELKOR_TEST_HOOKS
// Asked before each call above with what it is for: 0 lets the call go to the kernel, an errno
// makes it fail with that (-1, errno set) instead. An empty function removes it.
void set_ipc_kernel_fault_for_testing(std::function<int(IpcKernelCall)> fault);
#endif

}  // namespace velkor::ipc
