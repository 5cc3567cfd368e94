// The headless window shell: windows and tray kept as state, IPC carried as JSON lines over a
// private Unix socket, one connected client per application window.
//
// Wire protocol (one JSON object per line, UTF-8):
//   client -> host  {"type":"invoke","id":ID,"cmd":NAME,"args":{...}}     (args absent = {})
//   host -> client  {"type":"reply","id":ID,"ok":VALUE} | {"type":"reply","id":ID,"error":TEXT}
//   host -> all     {"type":"event","event":NAME,"payload":VALUE}
//   client -> host  {"type":"shell","id":ID,"action":A,...}  (what a person does to windows/tray)
// The shell actions:
//   "state"                  -> {"windows": [...], "tray": null | {"id","tooltip","menu": [...]}},
//                               menu rows in order, {"id","text","enabled"} or {"separator": true}
//   "close-window" {"label"} -> what a window manager's close runs: the window-event handler, then
//                               the window is destroyed unless the handler prevented the close
//   "tray-click" {"item"}    -> the tray's click handler with that item id, when the menu holds
//                               an enabled item with it (answered before the handler runs, so a
//                               quit still answers)
//   "scheme-request" {"url"} -> {"status", "headers": [[name, value], ...], "body"} from the
//                               handler registered for the URL's scheme
//   "second-instance" {"argv", "cwd"}
//                            -> what a later launch sends before it ends: its argument list (a
//                               list of texts, program path first) and its working folder (a text,
//                               may be absent); the second-instance handler runs with them on the
//                               main thread, then the action answers null
//   "deep-link" {"urls"}     -> the deep-link handler with the list of texts, on the main thread,
//                               then null
// Unknown labels and ids do nothing and answer null. A field of the wrong type gets an error
// answer, and the action does nothing.
//
// Events sent with emit_when_listened before any client has connected are held and go to the
// first client that connects (as to every client connected then).
// A line that is not one of these (an empty line too) gets {"type":"reply","id":null,"error":TEXT};
// the connection stays usable.
//
// Memory held for connections is bounded three ways, so windows that stop reading, or send
// without ever ending a line, cannot take the host's memory: a connection whose unfinished line
// passes `Limits::line_bytes` gets "IPC message is larger than the host accepts." and is dropped;
// one whose unsent output passes `Limits::client_output_bytes` is dropped; and when the buffers of
// all connections together (unsent output and unfinished lines, as allocated) pass
// `Limits::total_bytes`, the connection holding the most is dropped, then the next, until the
// total is back under. Each drop is logged on standard error.
//
// The primary monitor is fixed at creation (`Options::monitor`; the host takes it from
// $VELKOR_HEADLESS_MONITOR, see headless_monitor_from_env), 1920x1080 at scale 1 by default.
//
// Connections are served by several threads: the one that runs the loop (the main thread here)
// serves the first, and each later one goes to the least busy of up to one thread per core, started
// as connections come. A connection's lines are read and parsed on its thread, which calls the IPC
// handler there; the shell actions of every connection run on the thread that runs the loop.
// Answers and events go straight to the socket from the thread that has them, under the
// connection's write lock; what the socket cannot take yet waits, in order, for its thread to send.
//
// Thread-safety: `run` owns the calling thread as the main thread; every other member may be
// called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window_shell.h"

struct epoll_event;

namespace velkor::platform {

// The application's data folder: $XDG_DATA_HOME/{identifier}, else ~/.local/share/{identifier}.
Result<std::filesystem::path> resolve_app_data_dir(const std::string& identifier);

// Where the IPC socket lives: $VELKOR_IPC_SOCKET, else $XDG_RUNTIME_DIR/velkor/ipc.sock, else
// ipc.sock in the application's local data folder.
std::filesystem::path resolve_ipc_socket_path(const std::filesystem::path& local_data_dir);

// Creates each missing folder of the path with mode 0700; existing folders are left as they are.
// Failure text: "Failed to create {folder}: {why}".
Result<void> create_private_dirs(const std::filesystem::path& dir);

// The primary monitor when none is configured, in physical pixels.
inline constexpr Monitor kDefaultHeadlessMonitor{0, 0, 1920, 1080, 1};

// Reads a monitor as "WIDTHxHEIGHT" in physical pixels, optionally followed by "@SCALE" (default
// 1) and "+X+Y" (its position, default 0,0; X and Y may be negative), or "none" for no monitor.
Result<std::optional<Monitor>> parse_headless_monitor(std::string_view text);

// The primary monitor from $VELKOR_HEADLESS_MONITOR; unset or empty gives the default monitor.
Result<std::optional<Monitor>> headless_monitor_from_env();

// One line from a client, read: an invoke with its id, command and arguments (an empty object
// when absent), or a shell action with its id and the whole message. The error is the text the
// line's reply carries, under a null id.
struct IpcLine {
  enum class Kind { kInvoke, kShell };
  Kind kind = Kind::kInvoke;
  Json id;                     // null when absent
  std::string command;         // an invoke's
  Json args = Json::object();  // an invoke's
  Json message;                // a shell action's
};
Result<IpcLine> read_ipc_line(std::string_view line);

// A reply line: {"error"|"ok": value, "id": id, "type": "reply"} and a line feed, with any text
// that is not UTF-8 made so.
std::string ipc_reply_line(const Json& id, std::string_view key, const Json& value);

// One connection's unfinished line may grow to this; a complete message must fit in it too.
inline constexpr size_t kMaxIpcLineBytes = 64u << 20;
// Output waiting for one connection that has stopped reading (a busy terminal's events).
inline constexpr size_t kMaxIpcClientOutputBytes = 256u << 20;
// All connections together, counted as allocated: room for one connection's output at its bound
// (a growing buffer may take up to twice what it holds), or for eight unfinished lines at theirs.
inline constexpr size_t kMaxIpcTotalBytes = 512u << 20;

class HeadlessShell : public WindowShell {
 public:
  // What the host holds for connections; the defaults above, smaller in tests.
  struct Limits {
    size_t line_bytes = kMaxIpcLineBytes;
    size_t client_output_bytes = kMaxIpcClientOutputBytes;
    size_t total_bytes = kMaxIpcTotalBytes;
  };
  struct Options {
    std::filesystem::path data_dir;
    std::filesystem::path socket_path;
    Limits limits{};
    std::optional<Monitor> monitor = kDefaultHeadlessMonitor;
  };

  // Binds the socket (mode 0600, folder 0700); the path appears only once the socket accepts
  // connections. A socket file left behind by a host that ended is replaced. Fails when another
  // host already listens there or the path is not a socket.
  static Result<std::shared_ptr<HeadlessShell>> create(Options options);
  ~HeadlessShell() override;

  void add_window(const WindowConfig& config);
  void set_ipc_handler(IpcHandler handler);
  const std::filesystem::path& socket_path() const { return options_.socket_path; }
  // Bytes allocated for all connections' unsent output and unfinished lines, the figure that
  // `Limits::total_bytes` bounds.
  size_t held_bytes() const { return held_bytes_.load(); }

  // Runs the event loop on the calling thread, which becomes the main thread. Returns only with
  // an error; a normal end goes through `exit`.
  Result<void> run();

  Result<std::filesystem::path> app_local_data_dir() const override { return options_.data_dir; }
  Result<std::filesystem::path> app_data_dir() const override { return options_.data_dir; }
  void emit(const std::string& event, const Json& payload) override;
  void emit_each(const std::string& event, const std::vector<Json>& payloads) override;
  void emit_text(const std::string& event, const std::string& payload_json) override;
  void emit_when_listened(const std::string& event, const Json& payload) override;
  std::vector<std::string> window_labels() const override;
  std::optional<WindowState> window_state(const std::string& label) const override;
  bool show_window(const std::string& label) override;
  bool hide_window(const std::string& label) override;
  bool focus_window(const std::string& label) override;
  bool set_window_position(const std::string& label, double x, double y) override;
  bool set_window_size(const std::string& label, double width, double height) override;
  bool set_window_focusable(const std::string& label, bool focusable) override;
  bool set_ignore_cursor_events(const std::string& label, bool ignore) override;
  bool unminimize_window(const std::string& label) override;
  std::optional<Monitor> primary_monitor() const override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_setup_hook(SetupHook hook) override;
  void register_uri_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_second_instance_handler(SecondInstanceHandler handler) override;
  void set_deep_link_handler(DeepLinkHandler handler) override;
  Result<void> create_tray(const std::string& id, const std::string& tooltip, std::vector<TrayMenuItem> menu,
                           TrayMenuHandler on_click) override;
  bool has_tray(const std::string& id) const override;
  Result<void> set_tray_menu(const std::string& id, std::vector<TrayMenuItem> menu) override;
  void run_on_main_thread(std::function<void()> fn) override;
  bool on_main_thread() const override;
  [[noreturn]] void exit(int code) override;

  struct Client;
  struct Loop;

 protected:
  // For a shell that adds real windows to this socket: construct, then open_socket().
  explicit HeadlessShell(Options options);
  Result<void> open_socket();

  // What the socket's shell actions do (see above); a shell with real windows runs them against
  // those. Called on the thread that reads the socket.
  virtual void request_window_close(const std::string& label);
  virtual void click_tray_item(const std::string& id);
  virtual Result<SchemeResponse> serve_scheme_request(const SchemeRequest& request);
  virtual Json state_snapshot() const;

  // From now on events are sent as they come; those held until now are sent first, in order,
  // through emit. Called when the first receiver appears (a client connects; a shell with real
  // windows calls it when a page is ready too); `first` is the connection whose arrival released
  // them (none for a window's page).
  void release_held_events(const Client* first = nullptr);
  // A connection that received the held events turned out to be a later launch handing over:
  // they are held again for the next receiver (or sent at once when another connection is there).
  void hand_back_held_events(const Client* client);
  void forget_held_receiver(const Client* client);

 private:
  template <class F>
  bool with_window(const std::string& label, F f);
  void wake() const;
  // Runs `fn` on the thread that runs the loop, after what is queued there already.
  void run_on_socket_thread(std::function<void()> fn);
  void broadcast(std::string lines);
  Loop& loop_for_new_connection();
  void serve(Loop& loop);
  void serve_events(Loop& loop, const epoll_event* events, int count);
  void accept_clients();
  void read_client(const std::shared_ptr<Client>& client);
  void handle_line(const std::shared_ptr<Client>& client, std::string_view line);
  void handle_shell_action(const std::shared_ptr<Client>& client, const Json& id, const Json& message);
  void flush_client(Client& client);
  void drop_client(int fd);
  void drop_closed_clients(const Loop& loop);
  void enforce_total_limit();
  void run_main_queue();

  Options options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread::id main_thread_;
  std::atomic<bool> running_{false};

  mutable std::mutex windows_mu_;
  std::vector<std::string> window_order_;
  std::map<std::string, WindowState> windows_;
  struct Tray {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    TrayMenuHandler on_click;
  };
  std::optional<Tray> tray_;
  WindowEventHandler window_event_handler_;
  SetupHook setup_hook_;
  std::map<std::string, SchemeHandler> schemes_;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> main_queue_;

  // Lock order: held_mu_, then emit_mu_, then clients_mu_, then a client's out_mu.
  std::mutex emit_mu_;  // one event goes to every window before the next, in the same order
  mutable std::mutex clients_mu_;
  std::map<int, std::shared_ptr<Client>> clients_;
  std::atomic<size_t> held_bytes_{0};

  // The threads serving connections, the first the one that runs the loop; added to by that
  // thread only, never removed while the shell lives.
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t max_loops_ = 1;
  std::atomic<bool> stopping_{false};
  std::mutex growth_mu_;  // one long message's buffer grows at a time; taken before clients_mu_

  IpcHandler handler_;

  // Held before anyone listened (see emit_when_listened). Taken before emit_mu_.
  std::mutex held_mu_;
  bool listened_ = false;  // guarded by held_mu_
  std::vector<std::pair<std::string, Json>> held_events_;
  const Client* released_to_ = nullptr;  // guarded by held_mu_; compared, never followed
  std::vector<std::pair<std::string, Json>> released_events_;

  SecondInstanceHandler second_instance_handler_;  // guarded by windows_mu_
  DeepLinkHandler deep_link_handler_;              // guarded by windows_mu_
};

}  // namespace velkor::platform
