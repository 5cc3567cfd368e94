#include "ipc/ipc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "common/log.h"
#include "ipc/ipc_connection.h"
#include "ipc/ipc_kernel_calls.h"
#include "ipc/ipc_signals.h"
#include "ipc/ipc_wire.h"
#include "os/heap_release.h"
#include "os/unix_socket.h"

namespace velkor::ipc {

namespace fs = std::filesystem;

namespace {

// Threads serving connections at most, the loop thread among them.
constexpr size_t kMaxLoops = 8;

// How long the event loop keeps looking for input before it sleeps (see run).
constexpr auto kWatchBeforeSleeping = std::chrono::microseconds(50);

// The server whose loop (or connection thread) the calling thread is, if any.
thread_local const IpcServer* t_serving = nullptr;

// Free descriptors numbered from `from` up to the open-file limit, counted as far as `want`: each
// number is asked of the kernel without taking a descriptor, a few hundred at a time, so the count
// costs about as many numbers as are taken above `from`, plus `want`.
size_t free_descriptors(int from, size_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return want;  // cannot tell: nothing held back
  const rlim_t end = std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max());
  constexpr size_t kBatch = 256;
  pollfd batch[kBatch];
  size_t free = 0;
  for (rlim_t at = static_cast<rlim_t>(std::max(from, 0)); at < end && free < want;) {
    const size_t count = static_cast<size_t>(std::min<rlim_t>(kBatch, end - at));
    for (size_t i = 0; i < count; ++i) batch[i] = {static_cast<int>(at + i), 0, 0};
    if (::poll(batch, count, 0) < 0) return want;
    for (size_t i = 0; i < count; ++i) free += (batch[i].revents & POLLNVAL) != 0 ? 1 : 0;
    at += count;
  }
  return free;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<void> create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY_VOID(create_private_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("Failed to create " + dir.string() + ": " + std::strerror(errno));
  }
  return ok();
}

fs::path resolve_ipc_socket_path(const fs::path& local_data_dir) {
  if (const std::string explicit_path = env_text("VELKOR_IPC_SOCKET"); !explicit_path.empty()) return explicit_path;
  if (const std::string runtime = env_text("XDG_RUNTIME_DIR"); !runtime.empty() && fs::path(runtime).is_absolute()) {
    return fs::path(runtime) / "velkor" / "ipc.sock";
  }
  return local_data_dir / "ipc.sock";
}

IpcServer::IpcServer(Options options, app::WindowShell& shell, IpcShellActions& actions)
    : options_(std::move(options)), shell_(shell), actions_(actions) {}

IpcServer::~IpcServer() {
  stop();
  // Destroyed on one of its own threads: nothing more can be waited for there.
  finish_stop();
}

void IpcServer::stop() {
  stopping_.store(true);
  wake();
  // Asked from inside: the loop thread finishes the stop once its loop ends.
  if (t_serving == this) return;
  {
    std::unique_lock lock(run_mu_);
    run_ended_.wait(lock, [this] { return !in_run_; });
  }
  finish_stop();
}

void IpcServer::finish_stop() {
  {
    std::lock_guard lock(run_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.store(true);
  // The loops end; only the loop thread adds to them, and it has ended its own (or is this one).
  for (const auto& loop : loops_) {
    if (loop->thread.joinable()) loop->wake();
  }
  for (const auto& loop : loops_) {
    if (!loop->thread.joinable()) continue;
    if (loop->thread.get_id() == std::this_thread::get_id()) {
      loop->thread.detach();
    } else {
      loop->thread.join();
    }
  }
  // Waits out a send in progress on another thread (an answer from a worker); later ones find the
  // gate closed and send nothing.
  {
    std::unique_lock closing(gate_->mu);
    gate_->open = false;
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mu_);
    queue_closed_ = true;
    dropped.swap(loop_queue_);
    // The terminate signals no longer wake the loop: its epoll set closes below (their own
    // descriptor stays open, see exit_signal_wake_fd).
    first_epoll_fd_ = -1;
  }
  dropped.clear();  // what it holds (connections among it) goes outside the lock
  std::map<int, std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mu_);
    clients.swap(clients_);
    for (auto& [fd, client] : clients) {
      std::lock_guard out(client->out_mu);
      client->discard_output();
      client->inbuf.release();
      client->count_in();
    }
  }
  for (auto& [fd, client] : clients) ::close(fd);
  loops_.clear();
  for (int* fd : {&listen_fd_, &wake_fd_, &accept_timer_fd_}) {
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
}

Result<std::unique_ptr<IpcServer>> IpcServer::open(Options options, app::WindowShell& shell, IpcShellActions& actions) {
  std::unique_ptr<IpcServer> server(new IpcServer(std::move(options), shell, actions));
  TRY_VOID(server->open_socket());
  return server;
}

Result<void> IpcServer::open_socket() {
  const fs::path& path = options_.socket_path;
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return err("IPC socket path is too long: " + path.string());

  TRY_VOID(create_private_dirs(path.parent_path()));

  // Another host starting at the same moment may put its socket at the path between the look and
  // the move into place; the move then refuses, and the path is looked at again.
  constexpr int kLooks = 3;
  std::string failure;
  for (int look = 0; look < kLooks && listen_fd_ < 0; ++look) {
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists) {
      if (!S_ISSOCK(st.st_mode)) return err("Refusing to replace " + path.string() + ": it is not a socket");
      // A socket file is left behind by a host that ended without cleaning up; one that still
      // answers belongs to a running host.
      if (os::unix_socket_answers(path)) return err("Another Velkor host is already listening on " + path.string());
    }
    auto listening = os::listen_unix_socket(path, exists);
    if (listening.ok()) {
      listen_fd_ = listening->release();
      break;
    }
    failure = std::move(listening).error();
    if (exists || ::lstat(path.c_str(), &st) != 0) return err(failure);
  }
  if (listen_fd_ < 0) return err(failure);

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return err(std::string("Failed to create event fd: ") + std::strerror(errno));
  // Made now: when the pause it times is needed, there is no descriptor left to make it with.
  accept_timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (accept_timer_fd_ < 0) return err(std::string("Failed to create timer fd: ") + std::strerror(errno));
  return ok();
}

void IpcServer::set_ipc_handler(app::IpcHandler handler) {
  auto shared = std::make_shared<const app::IpcHandler>(std::move(handler));
  std::lock_guard lock(handlers_mu_);
  handler_ = std::move(shared);
}

void IpcServer::wake() {
  // Under the queue's lock, so the descriptor is not closed (and its number given to another file)
  // while it is written.
  std::lock_guard lock(queue_mu_);
  if (queue_closed_ || wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void IpcServer::emit(const std::string& event, const Json& payload) {
  std::string line;
  append_ipc_event_line(line, dump_lossy(Json(event)), dump_lossy(payload));
  broadcast(std::move(line));
}

void IpcServer::emit_each(const std::string& event, const std::vector<Json>& payloads) {
  if (payloads.empty()) return;
  const std::string event_json = dump_lossy(Json(event));
  std::string lines;
  for (const auto& payload : payloads) append_ipc_event_line(lines, event_json, dump_lossy(payload));
  broadcast(std::move(lines));
}

void IpcServer::emit_text(const std::string& event, const std::string& payload_json) {
  std::string line;
  append_ipc_event_line(line, dump_lossy(Json(event)), payload_json);
  broadcast(std::move(line));
}

void IpcServer::emit_when_listened(const std::string& event, const Json& payload) {
  std::lock_guard lock(held_mu_);
  if (listened_) {
    shell_.emit(event, payload);
    return;
  }
  held_events_.emplace_back(event, payload);
}

void IpcServer::release_held_events(const Client* first) {
  // Sent under held_mu_, so an event that comes meanwhile cannot overtake the held ones.
  std::lock_guard lock(held_mu_);
  if (listened_) return;
  listened_ = true;
  for (const auto& [event, payload] : held_events_) shell_.emit(event, payload);
  released_to_ = first;
  released_events_ = std::move(held_events_);
  held_events_.clear();
}

void IpcServer::hand_back_held_events(const Client* client) {
  std::lock_guard lock(held_mu_);
  if (client == nullptr || released_to_ != client) return;
  released_to_ = nullptr;
  auto events = std::move(released_events_);
  released_events_.clear();
  if (events.empty()) return;
  bool others = false;
  {
    std::lock_guard clients(clients_mu_);
    others = clients_.size() > 1;
  }
  if (others) {
    // Someone else listens by now: they get what the later launch took.
    for (const auto& [event, payload] : events) shell_.emit(event, payload);
    return;
  }
  listened_ = false;
  events.insert(events.end(), std::make_move_iterator(held_events_.begin()),
                std::make_move_iterator(held_events_.end()));
  held_events_ = std::move(events);
}

void IpcServer::forget_held_receiver(const Client* client) {
  std::lock_guard lock(held_mu_);
  if (released_to_ != client) return;
  released_to_ = nullptr;
  std::vector<std::pair<std::string, Json>>().swap(released_events_);
}

void IpcServer::broadcast(std::string lines) {
  std::lock_guard order(emit_mu_);
  // Sent outside clients_mu_: a send may check the limit on all connections, which takes it.
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mu_);
    for (auto& [fd, client] : clients_) clients.push_back(client);
  }
  for (auto& client : clients) client->send(ipc_text_pieces(lines));
}

void IpcServer::run_on_loop_thread(std::function<void()> fn) {
  {
    std::lock_guard lock(queue_mu_);
    if (queue_closed_) return;
    loop_queue_.push_back(std::move(fn));
  }
  wake();
}

bool IpcServer::on_loop_thread() const { return running_.load() && std::this_thread::get_id() == loop_thread_; }

void IpcServer::run_loop_queue() {
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(queue_mu_);
      if (loop_queue_.empty()) return;
      fn = std::move(loop_queue_.front());
      loop_queue_.pop_front();
    }
    fn();
  }
}

IpcServer::Loop& IpcServer::loop_for_new_connection() {
  // The least busy loop; a new one while fewer run than the machine has cores and each already
  // serves a connection.
  Loop* best = nullptr;
  for (const auto& loop : loops_) {
    if (best == nullptr || loop->connections.load() < best->connections.load()) best = loop.get();
  }
  if (best != nullptr && (best->connections.load() == 0 || loops_.size() >= max_loops_)) return *best;
  auto loop = std::make_unique<Loop>();
  loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->epoll_fd < 0 || loop->wake_fd < 0) return *best;  // the loops already running serve it
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  // A thread that cannot be woken could not be told to end, and the stop would wait for it forever.
  if (ipc_epoll_ctl(IpcKernelCall::kWatchLoopWake, loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0) {
    return *best;
  }
  Loop* raw = loop.get();
  try {
    loop->thread = std::thread([this, raw] { serve(*raw); });
  } catch (...) {
    return *best;
  }
  loops_.push_back(std::move(loop));
  return *raw;
}

void IpcServer::accept_clients() {
  while (true) {
    const int fd = ipc_accept(listen_fd_);
    if (fd < 0) {
      // A signal, or a client that gave up before it was accepted: the others are still there.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting(errno);
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      std::fprintf(stderr, "[shell] Refused IPC connection from uid %u\n", static_cast<unsigned>(cred.uid));
      ::close(fd);
      continue;
    }
    Loop& loop = loop_for_new_connection();
    auto client = std::make_shared<Client>();
    client->fd = fd;
    client->server = this;
    client->gate = gate_;
    client->loop = &loop;
    const Client* clients_ptr = client.get();
    {
      std::lock_guard lock(clients_mu_);
      clients_[fd] = client;
    }
    loop.connections.fetch_add(1);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = client.get();
    int unwatched = 0;
    {
      // Under its write lock, so a reply or event that starts a backlog meanwhile finds it watched.
      std::lock_guard out(client->out_mu);
      if (ipc_epoll_ctl(IpcKernelCall::kWatchConnection, loop.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        unwatched = errno;
      } else if (!client->out.empty()) {
        client->watching_writes = false;
        client->watch_writes(true);
      }
    }
    if (unwatched != 0) {
      // A connection its loop does not watch would never be read, yet hold its place and its count
      // (the user's max_user_watches reached, or no kernel memory): it goes at once, and says why.
      // Its own loop drops it, as every connection is dropped.
      if (client->claim_close()) {
        log_line(std::string("[shell] Dropped an IPC connection: the host cannot watch it (") +
                 std::strerror(unwatched) + ")");
      }
      loop.reap.store(true);
      loop.wake();
      continue;
    }
    // The first connection receives what was held for the first receiver (handed back should it
    // turn out to be a later launch, see hand_back_held_events).
    release_held_events(clients_ptr);
    // Every descriptor below this one is taken (the kernel gives the lowest free one): the rest of
    // the host keeps a few of those above it.
    if (free_descriptors(fd + 1, kReservedDescriptors) < kReservedDescriptors) {
      pause_accepting(EMFILE);
      return;
    }
  }
}

void IpcServer::pause_accepting(int why) {
  // The connection stays queued and the listening socket keeps saying so: asked again at once, it
  // would keep the loop thread busy for as long as the shortage lasts. It rests instead, and is
  // asked again when the timer ends the pause; the clients waiting are accepted once descriptors
  // are free.
  ::epoll_ctl(loops_.front()->epoll_fd, EPOLL_CTL_DEL, listen_fd_, nullptr);
  arm_accept_pause();
  if (!accept_shortage_) {
    accept_shortage_ = true;
    log_line(std::string("[shell] New IPC connections wait: the host cannot accept them now (") + std::strerror(why) +
             ")");
  }
}

void IpcServer::arm_accept_pause() {
  itimerspec pause{};
  pause.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kAcceptPause).count();
  pause.it_value.tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kAcceptPause % std::chrono::seconds(1)).count();
  ::timerfd_settime(accept_timer_fd_, 0, &pause, nullptr);
}

void IpcServer::resume_accepting() {
  std::uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t n = ::read(accept_timer_fd_, &expirations, sizeof expirations);
  // Room for one more connection and the reserve after it, or another rest.
  if (free_descriptors(0, kReservedDescriptors + 1) <= kReservedDescriptors) {
    arm_accept_pause();
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listen_fd_;
  // Still watched (its removal at the pause failed) is as good as watched again.
  if (ipc_epoll_ctl(IpcKernelCall::kWatchListener, loops_.front()->epoll_fd, EPOLL_CTL_ADD, listen_fd_, &ev) != 0 &&
      errno != EEXIST) {
    // Unwatched, the socket would never be asked for a connection again: the host says so once, and
    // tries again after another rest.
    const int why = errno;
    if (!listener_unwatched_) {
      listener_unwatched_ = true;
      log_line(std::string("[shell] New IPC connections wait: the host cannot watch its socket (") +
               std::strerror(why) + "); it tries again every " + std::to_string(kAcceptPause.count()) + " ms");
    }
    arm_accept_pause();
    return;
  }
  listener_unwatched_ = false;
  accept_shortage_ = false;
}

void IpcServer::drop_client(int fd) {
  std::shared_ptr<Client> dropped;
  {
    std::lock_guard lock(clients_mu_);
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    dropped = it->second;
    Client& client = *it->second;
    // The buffers are given back before the lock is released, so a limit check never counts
    // bytes whose connection it cannot see.
    std::lock_guard out(client.out_mu);
    client.discard_output();
    client.inbuf.release();
    client.count_in();
    clients_.erase(it);
  }
  ::epoll_ctl(dropped->loop->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  dropped->loop->connections.fetch_sub(1);
  ::close(fd);
  forget_held_receiver(dropped.get());
}

void IpcServer::enforce_total_limit() {
  const size_t limit = options_.limits.total_bytes;
  if (held_bytes_.load() <= limit) return;
  std::vector<std::string> dropped;
  std::vector<Loop*> to_wake;
  {
    std::lock_guard lock(clients_mu_);
    size_t total = held_bytes_.load();
    std::vector<std::pair<size_t, Client*>> open;
    for (auto& [fd, client] : clients_) {
      const size_t held = client->held();
      if (client->closed.load()) {
        total -= std::min(total, held);  // given back when its loop drops it, very soon
      } else {
        open.emplace_back(held, client.get());
      }
    }
    // The window furthest behind goes first; the others keep their connections.
    std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [held, client] : open) {
      if (total <= limit) break;
      total -= std::min(total, held);
      {
        // Another thread may have closed it since it was listed: its memory goes back all the same,
        // and the drop is that thread's to tell.
        std::lock_guard out(client->out_mu);
        if (client->closed.load()) continue;
        client->discard_output();
      }
      client->loop->reap.store(true);
      to_wake.push_back(client->loop);
      dropped.push_back("[shell] Dropped an IPC connection: connections held more than " + std::to_string(limit) +
                        " bytes together, and this one held the most (" + std::to_string(held) + " bytes)");
    }
  }
  for (const auto& line : dropped) log_line(line);
  // Connections dropped for the limit on all of them give their memory back now rather than in
  // their own turn.
  for (Loop* loop : to_wake) loop->wake();
}

void IpcServer::drop_closed_clients(const Loop& loop) {
  std::vector<int> closed;
  {
    std::lock_guard lock(clients_mu_);
    for (const auto& [fd, client] : clients_) {
      if (client->loop == &loop && client->closed.load()) closed.push_back(fd);
    }
  }
  for (const int fd : closed) drop_client(fd);
}

void IpcServer::flush_client(Client& client) {
  std::unique_lock lock(client.out_mu);
  if (client.closed.load()) return;
  const Client::Flushed flushed = client.flush_locked();
  if (flushed == Client::Flushed::Gone) {
    client.discard_output();  // peer gone; its loop drops it
    return;
  }
  size_t released = 0;
  if (flushed == Client::Flushed::All) {
    client.watch_writes(false);
    // Once a large backlog is all sent, the memory it took goes back to the system.
    released = std::exchange(client.out_released, 0);
  }
  client.count_out();
  lock.unlock();
  os::release_heap_after(released);
}

void IpcServer::read_client(const std::shared_ptr<Client>& client) {
  const size_t line_limit = options_.limits.line_bytes;
  LineBuffer& inbuf = client->inbuf;
  char buf[65536];
  while (!client->closed.load()) {
    const ssize_t n = ::recv(client->fd, buf, sizeof buf, 0);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      if (const size_t grown = inbuf.held_after(got); grown > inbuf.held()) {
        // Growth is counted before it is made, one connection at a time, so connections growing
        // on several threads at once cannot together pass the limit on all of them.
        std::lock_guard grow(growth_mu_);
        client->count_in_as(grown);
        enforce_total_limit();
        if (client->closed.load()) {
          client->count_in();
          return;
        }
      }
      if (!inbuf.append(buf, got)) {
        client->count_in();
        if (client->claim_close()) log_line("[shell] Dropped an IPC connection: no memory for its unfinished message");
        return;
      }
      const size_t scan_from = inbuf.size() - got;
      const std::string_view pending = inbuf.view();
      size_t start = 0;
      for (size_t nl = pending.find('\n', scan_from); nl != std::string_view::npos; nl = pending.find('\n', start)) {
        std::string_view line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        handle_line(client, line);  // an empty line too: it is not a message, and is told so
        start = nl + 1;
      }
      inbuf.drop_front(start);
      client->count_in();
      if (inbuf.size() > line_limit) {
        // Given back before the answer is sent, so it is not lost to the limit on all connections.
        // The answer carries the id when the line so far tells it, found before the line goes.
        const std::optional<std::string_view> id = ipc_line_member(inbuf.view(), "id");
        IpcOutLine answer =
            ipc_reply_pieces(id.value_or("null"), "error", "IPC message is larger than the host accepts.");
        inbuf.release();
        client->count_in();
        client->send(std::move(answer));
        flush_client(*client);
        if (client->claim_close()) {
          log_line("[shell] Dropped an IPC connection: its unfinished message passed " + std::to_string(line_limit) +
                   " bytes");
        }
        return;
      }
      enforce_total_limit();
      // A short read took all the socket held: whatever comes next wakes the loop again, so the
      // read that would only say "nothing more" is left out.
      if (got < sizeof buf) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    client->closed.store(true);
    return;
  }
}

void IpcServer::handle_line(const std::shared_ptr<Client>& client, std::string_view line) {
  IpcLine read = read_ipc_line(line);
  if (read.kind == IpcLine::Kind::kRefused) {
    client->send(ipc_reply_pieces(read.id, "error", read.error));
    return;
  }
  if (read.kind == IpcLine::Kind::kShell) {
    auto reply = reply_holding(std::make_shared<SocketReply>(client, std::move(read.id)), std::move(read.held));
    if (std::this_thread::get_id() == loop_thread_) {
      handle_shell_action(client, read.message, std::move(reply));
    } else {
      // What a person does to windows and tray is done on the loop thread, whichever thread
      // read the connection.
      run_on_loop_thread([this, client, message = std::move(read.message), reply = std::move(reply)] {
        handle_shell_action(client, message, reply);
      });
    }
    return;
  }
  app::IpcCall call;
  call.command = std::move(read.command);
  call.args = std::move(read.args);
  call.reply = std::make_shared<SocketReply>(client, std::move(read.id));
  call.reply = reply_holding(std::move(call.reply), std::move(read.held));
  call.window_label = "main";
  std::shared_ptr<const app::IpcHandler> handler;
  {
    std::lock_guard lock(handlers_mu_);
    handler = handler_;
  }
  const bool handled = handler && *handler && (*handler)(call);
  if (!handled) call.reply->reject("Command " + call.command + " not found");
}

void IpcServer::handle_shell_action(const std::shared_ptr<Client>& client, const Json& message,
                                    std::shared_ptr<app::IpcReply> reply) {
  // A later launch is no window: what was held for the first receiver is not its to keep.
  if (const Json* action = json_member(message, "action"); action != nullptr && *action == "second-instance") {
    hand_back_held_events(client.get());
  }
  actions_.shell_action(message, std::move(reply));
}

void IpcServer::serve_events(Loop& loop, const epoll_event* events, int count) {
  bool reap = false;
  for (int i = 0; i < count; ++i) {
    void* const tag = events[i].data.ptr;
    if (tag == nullptr) {
      std::uint64_t n = 0;
      [[maybe_unused]] const ssize_t r = ::read(loop.wake_fd, &n, sizeof n);
      continue;
    }
    if (tag == &listen_fd_) {
      accept_clients();
      continue;
    }
    if (tag == &accept_timer_fd_) {
      resume_accepting();
      continue;
    }
    if (tag == &exit_signal_fd_) {
      // A terminate signal: the loop ends the process at the top of its next turn.
      std::uint64_t n = 0;
      [[maybe_unused]] const ssize_t r = ::read(exit_signal_fd_.load(), &n, sizeof n);
      continue;
    }
    // A connection of this loop: only this thread drops it, after the whole batch, so every
    // connection named in the batch is still there.
    Client& client = *static_cast<Client*>(tag);
    if (!client.closed.load()) {
      const uint32_t what = events[i].events;
      if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_client(client.shared_from_this());
      if (what & EPOLLOUT) flush_client(client);
    }
    reap |= client.closed.load();
  }
  if (loop.reap.exchange(false)) reap = true;
  if (reap) drop_closed_clients(loop);
}

// Waits for the loop's next events. A window's next call often follows its answer within
// microseconds: the loop looks again for a moment, giving way to other threads, before it sleeps,
// since waking a sleeping thread costs more than the call itself on a busy or virtual machine.
static int wait_for_events(int epoll_fd, epoll_event* events, int capacity) {
  int ready = 0;
  for (const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleeping;
       (ready = ::epoll_wait(epoll_fd, events, capacity, 0)) == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  if (ready == 0) ready = ::epoll_wait(epoll_fd, events, capacity, -1);
  return ready;
}

void IpcServer::serve(Loop& loop) {
  t_serving = this;
  epoll_event events[64];
  while (!stopping_.load()) {
    const int ready = wait_for_events(loop.epoll_fd, events, 64);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_line(std::string("[shell] An IPC connection loop failed: ") + std::strerror(errno));
      return;
    }
    serve_events(loop, events, ready);
  }
}

void IpcServer::claim_loop_thread() {
  loop_thread_ = std::this_thread::get_id();
  running_.store(true);
}

Result<void> IpcServer::run() {
  {
    std::lock_guard lock(run_mu_);
    if (stopped_ || in_run_) return ok();
    in_run_ = true;
  }
  t_serving = this;
  Result<void> served = serve_first_loop();
  if (stopping_.load()) finish_stop();
  t_serving = nullptr;
  {
    std::lock_guard lock(run_mu_);
    in_run_ = false;
  }
  run_ended_.notify_all();
  return served;
}

Result<void> IpcServer::serve_first_loop() {
  if (!on_loop_thread()) claim_loop_thread();
  std::fprintf(stderr, "[shell] IPC socket: %s\n", options_.socket_path.c_str());

  // This thread's loop: the listening socket, the queue's wake-ups and the first connections.
  auto first = std::make_unique<Loop>();
  first->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (first->epoll_fd < 0) return err(std::string("IPC event loop failed: ") + std::strerror(errno));
  first->wake_fd = wake_fd_;
  first->owns_wake_fd = false;
  // Without any of them the loop would never be woken, never accept, or never end a rest.
  for (const auto& [fd, tag] :
       {std::pair<int, void*>{wake_fd_, nullptr}, {listen_fd_, &listen_fd_}, {accept_timer_fd_, &accept_timer_fd_}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    if (ipc_epoll_ctl(IpcKernelCall::kWatchFirstLoop, first->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return err(std::string("IPC event loop failed: ") + std::strerror(errno));
    }
  }
  {
    std::lock_guard lock(queue_mu_);
    if (takes_exit_signals_) TRY_VOID(watch_exit_signals(first->epoll_fd));
    first_epoll_fd_ = first->epoll_fd;
  }
  Loop& loop = *first;
  loops_.push_back(std::move(first));
  max_loops_ = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxLoops);

  epoll_event events[64];
  while (!stopping_.load()) {
    run_loop_queue();
    if (exit_signal_received() != 0) shell_.exit(0);
    const int ready = wait_for_events(loop.epoll_fd, events, 64);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return err(std::string("IPC event loop failed: ") + std::strerror(errno));
    }
    serve_events(loop, events, ready);
  }
  return ok();
}

}  // namespace velkor::ipc
