// One connection of the IPC socket server (ipc_server.h): the output waiting for its window, sent
// in order as the socket takes it, with its flow control (its loop watches for room to write only
// while output waits) and the memory it is counted for; the thread that serves it; and the answer
// to one call read from it. Private to the server's files.
// Thread-safety: a connection's output under its out_mu, from any thread; its unfinished line on
// its loop's thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/window_shell.h"
#include "ipc/ipc_server.h"
#include "ipc/ipc_wire.h"
#include "ipc/line_buffer.h"
#include "ipc/owned_reply.h"

namespace velkor::ipc {

// One thread serving connections: an epoll set of them, and an event counter that wakes it when a
// connection of its own must be dropped or the server goes away. The first is the loop thread (the
// one that runs the server), which also accepts connections and runs the loop-thread queue; the
// others start as connections come, so one window costs no thread of its own.
struct IpcServer::Loop {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;  // none for the first
  std::atomic<size_t> connections{0};
  std::atomic<bool> reap{false};  // some of its connections were closed elsewhere
  bool owns_wake_fd = true;       // the first loop's is the server's own

  ~Loop();
  void wake() const;
};

struct IpcServer::Client : std::enable_shared_from_this<IpcServer::Client> {
  int fd = -1;
  // Followed only while the gate is open (or on the server's own threads, which end before it
  // closes): an answer may hold the connection past the server's end.
  IpcServer* server = nullptr;
  std::shared_ptr<Gate> gate;
  Loop* loop = nullptr;  // the thread that reads it, flushes what waits for it and drops it
  LineBuffer inbuf;      // the unfinished line; its loop's thread only
  std::mutex out_mu;
  std::deque<IpcOutPiece> out;   // waiting to be sent, in order; guarded by out_mu
  size_t out_unsent = 0;         // bytes of out not sent yet (a text not yet escaped at its own size); guarded
  size_t out_alloc = 0;          // the allocations of out; guarded by out_mu
  size_t out_released = 0;       // allocations of out let go since the backlog began; guarded by out_mu
  bool watching_writes = false;  // its loop waits for room to write; guarded by out_mu
  std::atomic<bool> closed{false};
  // The allocations of inbuf and out as counted in the server's held_bytes_, readable by a limit
  // check on any thread.
  std::atomic<size_t> in_held{0};
  std::atomic<size_t> out_held{0};

  size_t held() const { return in_held.load() + out_held.load(); }

  // Bring the counted figures in line with the buffers' allocations after they change; count_out
  // with out_mu held, count_in on its loop's thread.
  void count_in() { recount(in_held, inbuf.held()); }
  void count_in_as(size_t bytes) { recount(in_held, bytes); }
  void count_out() { recount(out_held, out_alloc); }

  // Marks the connection closed; true for the one call that closed it, so that a connection
  // dropped for two reasons at once (its own line, and all connections together) is told once.
  bool claim_close();

  // Ends the connection's output for good and gives its memory back; with out_mu held.
  void discard_output();

  // Whether the loop waits for room to write too; with out_mu held, so it agrees with `out`.
  void watch_writes(bool on);

  enum class Flushed { All, Full, Gone };

  // Sends what the socket takes of `out`, with out_mu held. Pieces sent are given back at once.
  Flushed flush_locked();

  void send(IpcOutLine line);

 private:
  void pop_front();
  void recount(std::atomic<size_t>& counted, size_t now);
};

// Answers one IPC call on the connection it came from; the first answer wins and a handle
// dropped without an answer still answers, so a caller never waits forever.
class SocketReply : public app::IpcReply, public OwnedReply {
 public:
  SocketReply(std::weak_ptr<IpcServer::Client> client, std::string id)
      : client_(std::move(client)), id_(std::move(id)) {}
  ~SocketReply() override;

  void resolve(const Json& value) override;
  void resolve_owned(Json value) override;
  void reject(const std::string& error) override;

 private:
  std::weak_ptr<IpcServer::Client> client_;
  std::string id_;  // JSON text
  std::atomic<bool> answered_{false};
};

}  // namespace velkor::ipc
