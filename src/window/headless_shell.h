// The headless window shell: windows and tray kept as state, acted on by the socket's shell actions
// of the IPC server it holds (socket_shell.h). Thread-safety: `run` owns the calling thread as the main
// thread (also the server's loop thread); every other member may be called from any thread.
//
// Events sent with emit_when_listened before any client has connected are held and go to the
// first client that connects (as to every client connected then).
//
// The primary monitor is fixed at creation (`Options::monitor`; the host takes it from
// $VELKOR_HEADLESS_MONITOR, see headless_monitor_from_env), 1920x1080 at scale 1 by default.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_shell.h"
#include "window/socket_shell.h"
#include "window/tray_state.h"

namespace velkor::window {

// The primary monitor when none is configured, in physical pixels.
inline constexpr app::Monitor kDefaultHeadlessMonitor{0, 0, 1920, 1080, 1};

// Reads a monitor as "WIDTHxHEIGHT" in physical pixels, optionally followed by "@SCALE" (default
// 1) and "+X+Y" (its position, default 0,0; X and Y may be negative), or "none" for no monitor.
Result<std::optional<app::Monitor>> parse_headless_monitor(std::string_view text);

// The primary monitor from $VELKOR_HEADLESS_MONITOR; unset or empty gives the default monitor.
Result<std::optional<app::Monitor>> headless_monitor_from_env();

class HeadlessShell : public SocketShell {
 public:
  // What the host holds for connections (see IpcServer).
  using Limits = ipc::IpcServer::Limits;
  struct Options {
    std::filesystem::path data_dir;
    std::filesystem::path socket_path;
    Limits limits{};
    std::optional<app::Monitor> monitor = kDefaultHeadlessMonitor;
  };

  // Opens the socket (IpcServer::open, with its failures).
  static Result<std::shared_ptr<HeadlessShell>> create(Options options);
  ~HeadlessShell() override;

  void add_window(const app::WindowConfig& config);
  void set_ipc_handler(app::IpcHandler handler);
  // Bytes allocated for all connections (IpcServer::held_bytes).
  size_t held_bytes() const { return server().held_bytes(); }

  // Runs the setup hook, then the socket's loop on the calling thread, which becomes the main
  // thread. Returns with an error, or once `stop` is called; the host's own end goes through `exit`.
  Result<void> run();
  // Ends the socket's server in process (IpcServer::stop): `run` returns, and every connection is
  // closed. For a host embedded in a test; the host itself ends through `exit`.
  void stop() { server().stop(); }

  Result<std::filesystem::path> app_local_data_dir() const override { return data_dir_; }
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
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
  std::optional<app::Monitor> primary_monitor() const override;
  void set_window_event_handler(app::WindowEventHandler handler) override;
  void set_setup_hook(app::SetupHook hook) override;
  void register_uri_scheme(const std::string& scheme, app::SchemeHandler handler) override;
  Result<void> create_tray(const std::string& id, const std::string& tooltip, std::vector<app::TrayMenuItem> menu,
                           app::TrayMenuHandler on_click) override;
  bool has_tray(const std::string& id) const override;
  Result<void> set_tray_menu(const std::string& id, std::vector<app::TrayMenuItem> menu) override;
  void run_on_main_thread(std::function<void()> fn) override;
  bool on_main_thread() const override;

 private:
  explicit HeadlessShell(Options options);

  // The socket's shell actions against the state kept here: a close runs the window-event handler
  // and destroys the window unless it prevented that; a tray click runs the handler for an enabled
  // item; a scheme request goes to the handler of the URL's scheme.
  Json state_snapshot() const override;
  void request_window_close(const std::string& label) override;
  void click_tray_item(const std::string& item_id) override;
  Result<app::SchemeResponse> serve_scheme_request(const app::SchemeRequest& request) override;

  template <class F>
  bool with_window(const std::string& label, F f);

  std::filesystem::path data_dir_;
  std::optional<app::Monitor> monitor_;

  mutable std::mutex windows_mu_;
  std::vector<std::string> window_order_;              // guarded by windows_mu_
  std::map<std::string, app::WindowState> windows_;    // guarded by windows_mu_
  app::WindowEventHandler window_event_handler_;       // guarded by windows_mu_
  app::SetupHook setup_hook_;                          // guarded by windows_mu_
  std::map<std::string, app::SchemeHandler> schemes_;  // guarded by windows_mu_
  TrayState tray_;
};

}  // namespace velkor::window
