#include "ipc/ipc_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/log.h"
#include "ipc/ipc_kernel_calls.h"

namespace velkor::ipc {

namespace {

// Pieces handed to the socket in one call.
constexpr int kPiecesPerSend = 64;

}  // namespace

IpcServer::Loop::~Loop() {
  if (thread.joinable()) thread.join();
  if (epoll_fd >= 0) ::close(epoll_fd);
  if (owns_wake_fd && wake_fd >= 0) ::close(wake_fd);
}

void IpcServer::Loop::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
}

bool IpcServer::Client::claim_close() {
  std::lock_guard lock(out_mu);
  return !closed.exchange(true);
}

void IpcServer::Client::discard_output() {
  closed.store(true);
  std::deque<IpcOutPiece>().swap(out);
  out_unsent = 0;
  out_alloc = 0;
  count_out();
}

void IpcServer::Client::watch_writes(bool on) {
  if (on == watching_writes || closed.load()) return;
  epoll_event ev{};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN | EPOLLOUT) : static_cast<uint32_t>(EPOLLIN);
  ev.data.ptr = this;
  if (ipc_epoll_ctl(IpcKernelCall::kWatchWrites, loop->epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
    // Its loop not told, output waiting would never be sent (or the loop would be woken for room
    // it no longer needs, without end): the connection goes, and says why.
    const int why = errno;
    discard_output();
    log_line(std::string("[shell] Dropped an IPC connection: the host cannot watch it (") + std::strerror(why) + ")");
    loop->reap.store(true);
    loop->wake();
    return;
  }
  watching_writes = on;
}

IpcServer::Client::Flushed IpcServer::Client::flush_locked() {
  while (true) {
    while (!out.empty() && out.front().done()) pop_front();
    if (out.empty()) return Flushed::All;
    IpcOutPiece& front = out.front();
    if (front.bytes_left() == 0) {
      out_alloc -= front.held();
      out_unsent += front.escape_next();
      out_alloc += front.held();
      continue;
    }
    iovec iov[kPiecesPerSend];
    int count = 0;
    for (size_t i = 0; i < out.size() && count < kPiecesPerSend; ++i) {
      IpcOutPiece& piece = out[i];
      if (piece.bytes_left() > 0) iov[count++] = {piece.bytes.data() + piece.sent, piece.bytes_left()};
      if (piece.text_left() > 0) break;  // its next slice comes before anything after it
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Flushed::Full;
      return Flushed::Gone;
    }
    size_t left = static_cast<size_t>(n);
    out_unsent -= std::min(out_unsent, left);
    for (size_t i = 0; left > 0; ++i) {
      IpcOutPiece& piece = out[i];
      const size_t take = std::min(left, piece.bytes_left());
      piece.sent += take;
      left -= take;
    }
  }
}

void IpcServer::Client::send(IpcOutLine line) {
  if (closed.load()) return;
  std::shared_lock live(gate->mu);
  if (!gate->open) return;
  bool over = false;
  {
    std::lock_guard lock(out_mu);
    if (closed.load()) return;
    const bool waiting = !out.empty();
    for (auto& piece : line) {
      out_unsent += piece.bytes_left() + piece.text_left();
      out_alloc += piece.held();
      out.push_back(std::move(piece));
    }
    // Nothing was waiting for this window: the line goes straight to the socket from this
    // thread, and its loop is not disturbed. A loop closes a connection's socket only after
    // marking it closed under out_mu, so the descriptor is still this connection's here.
    // Output already waiting is sent by the loop, in order, as the window reads.
    if (!waiting && flush_locked() == Flushed::Gone) {
      // Gone: its loop finds out when it reads.
      std::deque<IpcOutPiece>().swap(out);
      out_unsent = 0;
      out_alloc = 0;
    }
    if (out_unsent > server->options_.limits.client_output_bytes) {
      // A window that stops reading while output keeps coming (a busy terminal) is dropped
      // rather than letting the host's memory grow without bound.
      discard_output();
      over = true;
    } else {
      if (!out.empty()) watch_writes(true);
      count_out();
    }
  }
  if (over) {
    log_line("[shell] Dropped an IPC connection: more than " +
             std::to_string(server->options_.limits.client_output_bytes) + " bytes of output were waiting for it");
    loop->reap.store(true);
    loop->wake();
  } else {
    server->enforce_total_limit();
  }
}

void IpcServer::Client::pop_front() {
  const size_t held = out.front().held();
  out_alloc -= held;
  out_released += held;
  out.pop_front();
}

void IpcServer::Client::recount(std::atomic<size_t>& counted, size_t now) {
  const size_t before = counted.exchange(now);
  if (now >= before) {
    server->held_bytes_.fetch_add(now - before);
  } else {
    server->held_bytes_.fetch_sub(before - now);
  }
}

SocketReply::~SocketReply() { reject("The command ended without an answer."); }

void SocketReply::resolve(const Json& value) {
  if (answered_.exchange(true)) return;
  if (auto client = client_.lock()) client->send(ipc_reply_pieces(id_, "ok", value));
}

void SocketReply::resolve_owned(Json value) {
  if (answered_.exchange(true)) return;
  if (auto client = client_.lock()) client->send(ipc_reply_pieces(id_, "ok", value, &value));
}

void SocketReply::reject(const std::string& error) {
  if (answered_.exchange(true)) return;
  if (auto client = client_.lock()) client->send(ipc_reply_pieces(id_, "error", Json(error)));
}

}  // namespace velkor::ipc
