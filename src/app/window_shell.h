// The window shell: application folders, windows by label, events to every window, the tray,
// main-thread dispatch, IPC delivery, URI schemes, deep links, second launches and exit.
// The system's code talks only to this interface. Two implementations: the headless one keeps
// windows and tray as state and speaks JSON lines over a Unix socket; the GTK one shows real
// windows (WebKitGTK views) and a StatusNotifier tray, with the same socket beside them.
// Thread-safety: every member may be called from any thread unless noted; an implementation
// whose toolkit is single-threaded carries such calls over to its main thread itself. Handlers
// the shell calls (window events, tray clicks, setup) run on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velkor::app {

// One window as the application configuration declares it.
struct WindowConfig {
  std::string label;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;
  std::optional<double> y;
  bool visible = true;
  bool focused = false;
  bool focusable = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool shadow = true;
  // A window drawn over the desktop that no window manager places, lists, decorates or focuses
  // (override-redirect on X11): it stays exactly where the application puts it, above the others.
  bool overlay = false;
  // What a transparent window keeps of itself where no compositor blends it (X then shows its
  // clear pixels as black): all of it on an opaque background, its border strips `frame_width`
  // points wide, or the pixels its page draws.
  enum class Uncomposited { Whole, Frame, Drawn };
  Uncomposited uncomposited = Uncomposited::Whole;
  double frame_width = 0;
};

// What a window looks like right now.
struct WindowState {
  std::string label;
  bool visible = false;
  bool focused = false;
  bool focusable = true;
  bool ignore_cursor_events = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A monitor's position and size in physical pixels; logical points are these divided by the
// scale factor.
struct Monitor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
};

// One row of the tray menu: an item, or a separator (id and text unused).
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  bool operator==(const TrayMenuItem&) const = default;
};

// A window event the shell reports to the application. Only a close request so far: the handler
// sets `prevent_close` to keep the window (the shell then neither closes nor destroys it).
struct WindowEvent {
  enum class Kind { CloseRequested };
  Kind kind = Kind::CloseRequested;
  std::string label;
  bool prevent_close = false;
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

// Called with the id of the tray menu item the user clicked.
using TrayMenuHandler = std::function<void(const std::string& item_id)>;

// A request for an address of a URI scheme the application registered, and its answer.
struct SchemeRequest {
  std::string url;
  std::string method = "GET";
  std::string window_label;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// Runs once on the main thread after the windows exist and before events are handled; an error
// ends the application (the shell's run() returns it).
using SetupHook = std::function<Result<void>()>;

// A later launch of the application handed over to this one: its argument list (program path
// first, as that launch received them) and its working folder.
using SecondInstanceHandler = std::function<void(const std::vector<std::string>& argv, const std::string& cwd)>;
// Addresses handed to the application from outside to open (a "velkor:" link).
using DeepLinkHandler = std::function<void(const std::vector<std::string>& urls)>;

// The reply side of one IPC call; answers the caller exactly once (later answers are dropped).
class IpcReply {
 public:
  virtual ~IpcReply() = default;
  virtual void resolve(const Json& value) = 0;
  virtual void reject(const std::string& error) = 0;
};

// One IPC call from a window, as the shell delivers it to the handler.
struct IpcCall {
  std::string command;
  Json args = Json::object();  // always an object
  std::shared_ptr<IpcReply> reply;
  std::string window_label;
};

// Answers true when the command is one of the host's; false lets the shell reject it as unknown.
using IpcHandler = std::function<bool(IpcCall&)>;

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Application folders; created on demand by their users, not here.
  virtual Result<std::filesystem::path> app_local_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // Sends an event to every window.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Sends one event per payload, in order, as consecutive emits would; a shell may hand them to
  // each window together (a relayed reply streams thousands of lines a second).
  virtual void emit_each(const std::string& event, const std::vector<Json>& payloads) {
    for (const auto& payload : payloads) emit(event, payload);
  }

  // Sends an event whose payload is JSON text already written, kept byte for byte where the
  // shell writes text (a record written in its declared field order). The default parses it and
  // emits the value; text that does not parse is dropped.
  virtual void emit_text(const std::string& event, const std::string& payload_json) {
    if (auto payload = parse_json(payload_json); payload.ok()) emit(event, *payload);
  }

  // Sends the event at once when a window (or a client standing for one) is there to receive it;
  // otherwise holds it, in order with others held, until the first one is. What a launch brings
  // with it arrives before any page listens. The default sends at once.
  virtual void emit_when_listened(const std::string& event, const Json& payload) { emit(event, payload); }

  // Windows by label. Operations on a missing window are skipped and answer false.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowState> window_state(const std::string& label) const = 0;
  virtual bool show_window(const std::string& label) = 0;
  virtual bool hide_window(const std::string& label) = 0;
  virtual bool focus_window(const std::string& label) = 0;
  virtual bool set_window_position(const std::string& label, double x, double y) = 0;
  virtual bool set_window_size(const std::string& label, double width, double height) = 0;
  virtual bool set_window_focusable(const std::string& label, bool focusable) = 0;
  virtual bool set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  virtual bool unminimize_window(const std::string& label) = 0;
  // Iconifies the window, where the desktop keeps it in its window list or task bar. A shell
  // without a desktop keeps it as it is; the default answers whether the window exists.
  virtual bool minimize_window(const std::string& label) { return window_state(label).has_value(); }
  // None when the shell knows no primary monitor.
  virtual std::optional<Monitor> primary_monitor() const = 0;

  // Application hooks, installed before run(): the close handler of every window, the setup
  // step, and the handler of each URI scheme the windows may load.
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  virtual void register_uri_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  // Handlers of a later launch's hand-over and of deep links delivered to the shell, run on the
  // main thread. A shell that receives neither ignores them.
  virtual void set_second_instance_handler(SecondInstanceHandler) {}
  virtual void set_deep_link_handler(DeepLinkHandler) {}

  // The tray icon. create_tray fails when the icon cannot be made (no tray is fatal at start-up);
  // set_tray_menu replaces the menu whole, and answers an error text when it cannot. A tray that
  // does not exist is reported by has_tray, not as an error.
  virtual Result<void> create_tray(const std::string& id, const std::string& tooltip, std::vector<TrayMenuItem> menu,
                                   TrayMenuHandler on_click) = 0;
  virtual bool has_tray(const std::string& id) const = 0;
  // Whether a tray host shows the tray now, so that a window hidden to the tray can be found
  // again there. A shell whose tray is its own state always shows it (the default).
  virtual bool tray_shown() const { return true; }
  virtual Result<void> set_tray_menu(const std::string& id, std::vector<TrayMenuItem> menu) = 0;

  // Main-thread dispatch: runs the function on the event-loop thread, in order.
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Ends the process with the code after flushing what is owed to the windows. Never returns.
  [[noreturn]] virtual void exit(int code) = 0;
};

}  // namespace velkor::app
