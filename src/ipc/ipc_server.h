// The IPC socket server both window shells carry: JSON lines over a private Unix socket, one
// connection per window, its epoll loops, framing, memory limits, replies, events, shell actions.
// Thread-safety: `run` owns the calling thread as the loop thread; other members: any thread.
//
// The lines it reads and writes are ipc_wire.h's. A connection (its output queue and flow control)
// and the answer to one call are ipc_connection.h's; the terminate signals and the process's exit,
// ipc_signals.h's. This file's server keeps the loops, the accepting and the limits.
// The shell actions ({"type":"shell",...}) are read here and carried out by the owning shell
// (IpcShellActions; socket_shell.h says what each does).
//
// Events sent with emit_when_listened before any receiver has appeared are held and go to the
// first client that connects (as to every client connected then), or out through the shell when
// it says a receiver of its own is ready (release_held_events).
//
// Memory held for connections is bounded three ways, so windows that stop reading, or send
// without ever ending a line, cannot take the host's memory: a connection whose unfinished line
// passes `Limits::line_bytes` gets "IPC message is larger than the host accepts." and is dropped;
// (answered under its id when the line so far tells it); one whose unsent output passes
// `Limits::client_output_bytes` is dropped; and when the buffers of
// all connections together (unsent output and unfinished lines, as allocated) pass
// `Limits::total_bytes`, the connection holding the most is dropped, then the next, until the
// total is back under. Each drop is logged on standard error.
//
// Connections never take the process's last descriptors: once fewer than kReservedDescriptors are
// left under its open-file limit (or the process or the system has none for a new connection),
// the listening socket rests for kAcceptPause and is looked at again, rather than being asked
// again at once, so the host's own file work (settings, logs, stores) still finds descriptors,
// clients queued behind the limit wait without costing the host a core, and they are accepted once
// descriptors are free again. Each shortage is logged on standard error once, as it begins; a
// listening socket that cannot be watched again when a rest ends is logged once and tried again
// after another rest. A connection whose loop cannot watch it (no watches or kernel memory left)
// is dropped at once, with the reason logged.
//
// `stop` ends the server in process: the loops end and their threads are joined, every connection
// is closed, and answers that come later (a call answered after the stop) go nowhere.
//
// Connections are served by several threads: the loop thread (the one that runs `run`) serves the
// first, and each later one goes to the least busy of up to one thread per core, started as
// connections come. A connection's lines are read and parsed on its thread, which calls the IPC
// handler there; the shell actions of every connection run on the loop thread. Answers and events
// go straight to the socket from the thread that has them, under the connection's write lock; what
// the socket cannot take yet waits, in order, for its thread to send.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/window_shell.h"
#include "ipc/ipc_wire.h"

struct epoll_event;

namespace velkor::ipc {

// Where the IPC socket lives: $VELKOR_IPC_SOCKET, else $XDG_RUNTIME_DIR/velkor/ipc.sock, else
// ipc.sock in the application's local data folder.
std::filesystem::path resolve_ipc_socket_path(const std::filesystem::path& local_data_dir);

// Creates each missing folder of the path with mode 0700; existing folders are left as they are.
// Failure text: "Failed to create {folder}: {why}".
Result<void> create_private_dirs(const std::filesystem::path& dir);

// One connection's unfinished line may grow to this; a complete message must fit in it too.
inline constexpr size_t kMaxIpcLineBytes = 64u << 20;
// Output waiting for one connection that has stopped reading (a busy terminal's events).
inline constexpr size_t kMaxIpcClientOutputBytes = 256u << 20;
// All connections together, counted as allocated: room for one connection's output at its bound
// (a growing buffer may take up to twice what it holds), or for eight unfinished lines at theirs.
inline constexpr size_t kMaxIpcTotalBytes = 512u << 20;
// How long the listening socket rests when no descriptor is left for a new connection.
inline constexpr std::chrono::milliseconds kAcceptPause{150};
// Descriptors under the open-file limit that connections leave to the rest of the host.
inline constexpr size_t kReservedDescriptors = 24;

// What the socket's shell actions act on: the windows and tray of the shell that owns the server.
class IpcShellActions {
 public:
  // One shell action read from a connection, the whole message; called on the server's loop
  // thread. Every action is answered through `reply`, which may be kept for a later answer.
  virtual void shell_action(const Json& message, std::shared_ptr<app::IpcReply> reply) = 0;

 protected:
  ~IpcShellActions() = default;
};

class IpcServer {
 public:
  // What the host holds for connections; the defaults above, smaller in tests.
  struct Limits {
    size_t line_bytes = kMaxIpcLineBytes;
    size_t client_output_bytes = kMaxIpcClientOutputBytes;
    size_t total_bytes = kMaxIpcTotalBytes;
  };
  struct Options {
    std::filesystem::path socket_path;
    Limits limits{};
  };

  // Binds the socket (mode 0600, folder 0700); the path appears only once the socket accepts
  // connections. A socket file left behind by a host that ended is replaced. Fails when another
  // host already listens there or the path is not a socket. The shell and its actions outlive the
  // server (the shell owns it): the server runs IPC calls' main-thread work, held events and the
  // exit on a terminate signal through the shell's own interface.
  static Result<std::unique_ptr<IpcServer>> open(Options options, app::WindowShell& shell, IpcShellActions& actions);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  const std::filesystem::path& socket_path() const { return options_.socket_path; }
  // Called on the thread that reads each call (any connection's); answers as IpcHandler does. May
  // be replaced while connections are served: a call already read keeps the handler it found.
  void set_ipc_handler(app::IpcHandler handler);
  // Bytes allocated for all connections' unsent output and unfinished lines, the figure that
  // `Limits::total_bytes` bounds.
  size_t held_bytes() const { return held_bytes_.load(); }

  // Makes the calling thread the loop thread. Before run; run does it too.
  void claim_loop_thread();
  // Puts SIGINT and SIGTERM handlers in place that wake the loop to end the process through the
  // shell's exit(0). After bind, on any thread; handlers put in place after it (the setup step's)
  // take the signals instead.
  void take_exit_signals();
  // Runs the loop on the calling thread: says "[shell] IPC socket: {path}" on standard error, then
  // serves connections and the loop-thread queue. Returns with an error, or once `stop` is called.
  Result<void> run();
  // Ends the server: wakes every loop and waits for it to end (`run` returns, each connection
  // thread is joined), closes every connection and the listening socket, and the terminate signals
  // no longer wake it. Work queued for the loop thread is dropped, and so is work queued later;
  // answers and events that come later are not sent. Called from the loop thread (or a connection
  // thread), it only asks the loops to end; a later call from another thread, or the destructor,
  // finishes the stop. Repeated calls do nothing more. The destructor calls it.
  void stop();
  // Whether the caller is the loop thread of a server that runs (or is about to).
  bool on_loop_thread() const;
  // Runs `fn` on the loop thread, after what is queued there already.
  void run_on_loop_thread(std::function<void()> fn);

  // Sends events to every connection (see WindowShell for each form).
  void emit(const std::string& event, const Json& payload);
  void emit_each(const std::string& event, const std::vector<Json>& payloads);
  void emit_text(const std::string& event, const std::string& payload_json);
  // Holds the event until the first receiver appears; sends it through the shell's emit once one
  // has (to every receiver, the shell's windows too).
  void emit_when_listened(const std::string& event, const Json& payload);

  struct Client;
  struct Loop;

  // From now on events are sent as they come; those held until now are sent first, in order,
  // through the shell's emit. Called when the first receiver appears (a client connects; a shell
  // with real windows calls it when a page is ready too); `first` is the connection whose arrival
  // released them (none for a window's page).
  void release_held_events(const Client* first = nullptr);

  // Sends what is owed to every connection (for at most two seconds), removes the socket's path
  // and ends the process with the code, without running static destructors while other threads
  // may still be working: the one way either shell's exit ends.
  [[noreturn]] void exit_process(int code);

 private:
  IpcServer(Options options, app::WindowShell& shell, IpcShellActions& actions);
  Result<void> open_socket();
  // Adds the terminate signals' descriptor to the loop thread's epoll set; with queue_mu_ held.
  Result<void> watch_exit_signals(int epoll_fd);

  // A connection that received the held events turned out to be a later launch handing over:
  // they are held again for the next receiver (or sent at once when another connection is there).
  void hand_back_held_events(const Client* client);
  void forget_held_receiver(const Client* client);

  void wake();
  Result<void> serve_first_loop();
  void broadcast(std::string lines);
  Loop& loop_for_new_connection();
  void serve(Loop& loop);
  void serve_events(Loop& loop, const epoll_event* events, int count);
  void accept_clients();
  void pause_accepting(int why);
  void arm_accept_pause();
  void resume_accepting();
  void read_client(const std::shared_ptr<Client>& client);
  void handle_line(const std::shared_ptr<Client>& client, std::string_view line);
  void handle_shell_action(const std::shared_ptr<Client>& client, const Json& message,
                           std::shared_ptr<app::IpcReply> reply);
  bool descriptors_to_spare() const;
  void finish_stop();
  void flush_client(Client& client);
  void drop_client(int fd);
  void drop_closed_clients(const Loop& loop);
  void enforce_total_limit();
  void run_loop_queue();

  Options options_;
  app::WindowShell& shell_;
  IpcShellActions& actions_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int accept_timer_fd_ = -1;         // ends a pause of the listening socket (see pause_accepting)
  bool accept_shortage_ = false;     // the loop thread's: a shortage was logged and has not ended
  bool listener_unwatched_ = false;  // the loop thread's: watching the socket again failed, and was logged
  std::thread::id loop_thread_;
  std::atomic<bool> running_{false};

  // Whether answers may still go out: a connection's send holds it shared, so `stop` (which takes it
  // whole) waits out a send in progress, and a send after the stop finds it closed. Shared with the
  // connections, which may be held by answers the server does not outlive.
  struct Gate {
    std::shared_mutex mu;
    bool open = true;  // guarded by mu
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  // Whether `run` is between its start and its return; a stop from another thread waits for it.
  std::mutex run_mu_;
  std::condition_variable run_ended_;
  bool in_run_ = false;   // guarded by run_mu_
  bool stopped_ = false;  // the stop was finished; guarded by run_mu_

  std::mutex queue_mu_;
  std::deque<std::function<void()>> loop_queue_;  // guarded by queue_mu_
  bool queue_closed_ = false;                     // guarded by queue_mu_; the wake descriptor is closed once it is set
  bool takes_exit_signals_ = false;               // guarded by queue_mu_
  int first_epoll_fd_ = -1;                       // the loop thread's epoll set while it runs; guarded by queue_mu_
  std::atomic<int> exit_signal_fd_{-1};           // the terminate signals' descriptor once the loop watches it

  // Lock order: held_mu_, then emit_mu_, then clients_mu_, then a client's out_mu.
  std::mutex emit_mu_;  // one event goes to every window before the next, in the same order
  mutable std::mutex clients_mu_;
  std::map<int, std::shared_ptr<Client>> clients_;
  std::atomic<size_t> held_bytes_{0};

  // The threads serving connections, the first the loop thread; added to by that thread only,
  // never removed while the server lives.
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t max_loops_ = 1;
  std::atomic<bool> stopping_{false};
  std::mutex growth_mu_;  // one long message's buffer grows at a time; taken before clients_mu_

  std::shared_ptr<const app::IpcHandler> handler_;  // guarded by handlers_mu_

  // Held before anyone listened (see emit_when_listened). Taken before emit_mu_.
  std::mutex held_mu_;
  bool listened_ = false;  // guarded by held_mu_
  std::vector<std::pair<std::string, Json>> held_events_;
  const Client* released_to_ = nullptr;  // guarded by held_mu_; compared, never followed
  std::vector<std::pair<std::string, Json>> released_events_;

  mutable std::mutex handlers_mu_;
};

}  // namespace velkor::ipc
