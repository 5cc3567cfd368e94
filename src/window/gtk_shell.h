// The GTK window shell: the application's windows as top-level GTK windows, each holding a
// WebKitGTK view of the front end, served through a URI scheme of the host's own; the IPC bridge
// between a page and the host as a WebKit script-message handler plus a small script injected into
// the top frame; and, beside the windows, the IPC socket server (ipc_server.h) the headless shell
// carries too, its `shell` actions acting on the real windows and tray, so tools and tests drive
// real windows the way they drive the headless ones.
//
// The bridge serves only a window's top-level document of the application's own scheme: the
// script is injected into the top frame of such documents only, every message must carry that
// document's secret (random from the kernel, compared in constant time), and the view's address is
// checked again on every message. A top-level navigation away from the application's scheme is
// refused, and no frame navigates to a scheme other than the application's and those registered
// with register_uri_scheme (about:blank and data: pages included).
//
// Page API (in the top frame): window.__VELKOR_IPC__.invoke(cmd, args) -> Promise of the answer
// (rejected with the error text); window.__VELKOR_IPC__.listen(event, fn) -> a function that stops
// listening; fn receives {event, payload}. window.__VELKOR_WINDOW__.label names the page's window
// (gtk_window_style.h).
//
// Events held for the first receiver (emit_when_listened) go out once the main window's page has
// loaded, or when a client connects to the socket, whichever comes first.
//
// Thread-safety: GTK and WebKit are used only on the main thread (the thread that created the
// shell and later calls run). Members called from other threads carry their work over to it:
// window operations and events are posted there and return at once; getters wait for the main
// thread's answer. A call made on the main thread runs directly. Handlers (IPC calls from windows
// and from the socket, window events, setup) run on the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/window_shell.h"
#include "window/gtk_tray.h"
#include "window/socket_shell.h"
#include "window/tray_state.h"

namespace velkor::window {

// Opens the default display for GTK on the calling thread; false when none opens. The calling
// thread must be the one that later creates and runs the GTK shell. On an X screen without a
// compositing manager, and unless the user set WEBKIT_* variables of their own, it also sets
// WEBKIT_DISABLE_DMABUF_RENDERER=1 in the process's environment for WebKit to read: call it before
// the process starts threads that read the environment.
bool open_gtk_display();

class GtkShell : public SocketShell {
 public:
  struct Options {
    // The application's data folder (app_data_dir, app_local_data_dir), and the socket.
    std::filesystem::path data_dir;
    ipc::IpcServer::Options socket;
    // The scheme the windows load the front end from, and its first page.
    std::string app_scheme = "velkor-app";
    std::string entry_page = "index.html";
    // Sent with every page of the application's scheme.
    std::string content_security_policy;
    // The front end's files: looked up by path ("index.html", "assets/app.js").
    std::function<std::optional<std::string_view>(std::string_view path)> find_asset;
    // When set, files are served from this folder instead (test builds).
    std::filesystem::path asset_dir;
  };

  // On the thread that opened the display (open_gtk_display), which becomes the main thread.
  static Result<std::shared_ptr<GtkShell>> create(Options options);
  ~GtkShell() override;

  // Creates the window and its view (main thread, before run).
  void add_window(const app::WindowConfig& config);
  // Handles the calls of the windows' pages and of socket clients.
  void set_ipc_handler(app::IpcHandler handler);
  // Runs the setup hook, starts serving the socket, then the GTK main loop on the calling (main)
  // thread. Returns only with an error; a normal end goes through `exit`.
  Result<void> run();

  // The address a window's view loads first.
  std::string entry_url() const;

  Result<std::filesystem::path> app_local_data_dir() const override { return options_.data_dir; }
  Result<std::filesystem::path> app_data_dir() const override { return options_.data_dir; }
  void emit(const std::string& event, const Json& payload) override;
  void emit_each(const std::string& event, const std::vector<Json>& payloads) override;
  void emit_text(const std::string& event, const std::string& payload_json) override;
  std::vector<std::string> window_labels() const override;
  std::optional<app::WindowState> window_state(const std::string& label) const override;
  bool show_window(const std::string& label) override;
  bool hide_window(const std::string& label) override;
  bool focus_window(const std::string& label) override;
  bool set_window_position(const std::string& label, double x, double y) override;
  bool set_window_size(const std::string& label, double width, double height) override;
  bool set_window_focusable(const std::string& label, bool focusable) override;
  bool set_ignore_cursor_events(const std::string& label, bool ignore) override;
  bool unminimize_window(const std::string& label) override;
  bool minimize_window(const std::string& label) override;
  std::optional<app::Monitor> primary_monitor() const override;
  void set_window_event_handler(app::WindowEventHandler handler) override;
  void set_setup_hook(app::SetupHook hook) override;
  void register_uri_scheme(const std::string& scheme, app::SchemeHandler handler) override;
  Result<void> create_tray(const std::string& id, const std::string& tooltip, std::vector<app::TrayMenuItem> menu,
                           app::TrayMenuHandler on_click) override;
  bool has_tray(const std::string& id) const override;
  // Whether a tray host shows the tray item now (GtkTray::hosted).
  bool tray_shown() const override;
  Result<void> set_tray_menu(const std::string& id, std::vector<app::TrayMenuItem> menu) override;
  void run_on_main_thread(std::function<void()> fn) override;
  bool on_main_thread() const override;

  // The window manager's close of a window (a delete event, handled like the real one); false
  // when the window does not exist.
  bool request_close(const std::string& label);

  struct Window;

 private:
  // The socket's shell actions, against the real windows and tray, each run on the main thread:
  // "close-window" delivers the window manager's delete event (so the window-event handler
  // decides, as for a real close); "tray-click" runs the menu's click path for an enabled item;
  // "scheme-request" runs the registered handler as a view's request would; "state" reports
  // GTK's own view of every window, with its X window id (0 before the window is realized or off
  // X11), and the tray as set (null while no tray host shows it).
  void request_window_close(const std::string& label) override;
  void click_tray_item(const std::string& id) override;
  Result<app::SchemeResponse> serve_scheme_request(const app::SchemeRequest& request) override;
  Json state_snapshot() const override;

  explicit GtkShell(Options options);
  // The main window's page is ready: what was held for the first receiver goes out.
  void release_held_events();
  void assert_main() const;
  // Runs fn on the main thread after what was posted before it.
  void post(std::function<void()> fn);
  static int drain_posted(void* self);
  // Runs fn on the main thread and waits for its answer (directly when already there).
  template <class R>
  R call_on_main(const std::function<R()>& fn) const;
  // A window operation: directly on the main thread, else posted (answering whether the window
  // exists).
  bool window_op(const std::string& label, std::function<void(Window&)> op);
  Window* find_window(const std::string& label) const;
  Window* find_window_by_view(const void* view) const;
  bool has_label(const std::string& label) const;

  app::WindowState state_of(const Window& w) const;
  void deliver(const std::string& label, const Json& message);
  void deliver_to_all(const Json& message);
  void on_script_message(Window& w, std::string_view text);
  void serve_app_scheme(void* request);
  void serve_registered_scheme(const std::string& scheme, void* request);
  bool on_delete_event(Window& w);
  // The tray host went away, or none was there at the start.
  void on_tray_host_lost();
  void on_window_destroyed(Window& w);
  void connect_scheme(const std::string& scheme);

  Options options_;
  std::thread::id main_thread_;
  void* web_context_ = nullptr;                             // WebKitWebContext
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
  std::vector<std::string> window_order_;                   // main thread only

  mutable std::mutex labels_mu_;
  std::vector<std::string> labels_;  // the live windows, for other threads

  mutable std::mutex posted_mu_;
  std::deque<std::function<void()>> posted_;
  bool drain_scheduled_ = false;

  app::IpcHandler ipc_handler_;                   // main thread only after run
  app::WindowEventHandler window_event_handler_;  // main thread only after run
  app::SetupHook setup_hook_;
  std::map<std::string, app::SchemeHandler> schemes_;  // main thread only after run
  std::thread socket_thread_;                          // serves the socket

  TrayState tray_state_;           // what the menu holds now, for any thread
  std::unique_ptr<GtkTray> tray_;  // main thread only
};

}  // namespace velkor::window
