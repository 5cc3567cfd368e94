/*
 * Keeps an application's windows as records in a map instead of drawing them, so that window calls
 * become reads and writes of that state. One mutex guards the window records, their order and the
 * registered handlers, while the tray is kept in an object of its own. Requests that involve a
 * handler copy it out under the mutex and call it after release, so a handler can call back into
 * the shell. `create` opens the server before it hands the shell out, and `run` then claims the
 * calling thread, runs the setup hook and enters the server's loop. Two free functions at the end
 * turn text or an environment variable into the monitor setting.
 */
#include "window/headless_shell.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <utility>

namespace velkor::window {

HeadlessShell::HeadlessShell(Options options)
    : data_dir_(std::move(options.data_dir)), monitor_(std::move(options.monitor)) {}

// The server goes first: its threads call back into the windows and tray kept here.
HeadlessShell::~HeadlessShell() { close_server(); }

Result<std::shared_ptr<HeadlessShell>> HeadlessShell::create(Options options) {
  // Copies the path and limits out while `options` is still whole; the next line moves from it.
  ipc::IpcServer::Options socket{options.socket_path, options.limits};
  // The constructor is private, which rules out `std::make_shared`, so the object is made with
  // `new` here.
  std::shared_ptr<HeadlessShell> shell(new HeadlessShell(std::move(options)));
  TRY_VOID(shell->open_server(std::move(socket)));
  return shell;
}

void HeadlessShell::add_window(const app::WindowConfig& c) {
  app::WindowState w;
  w.label = c.label;
  w.visible = c.visible;
  // A window that starts hidden does not start focused, whatever its configuration says.
  w.focused = c.visible && c.focused;
  w.focusable = c.focusable;
  w.x = c.x.value_or(0);
  w.y = c.y.value_or(0);
  w.width = c.width;
  w.height = c.height;
  std::lock_guard lock(windows_mu_);
  // A label that is already present keeps its first record and its place: `emplace` then inserts
  // nothing, and the order list gains no second entry.
  if (windows_.emplace(c.label, w).second) window_order_.push_back(c.label);
}

void HeadlessShell::set_ipc_handler(app::IpcHandler handler) { server().set_ipc_handler(std::move(handler)); }

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(windows_mu_);
  return window_order_;
}

std::optional<app::WindowState> HeadlessShell::window_state(const std::string& label) const {
  std::lock_guard lock(windows_mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Runs `f` on the window's record and returns whether the label exists. The mutex is held during
// `f` and is not recursive, so `f` must not call a shell method that takes it, or the thread would
// deadlock.
template <class F>
bool HeadlessShell::with_window(const std::string& label, F f) {
  std::lock_guard lock(windows_mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  f(it->second);
  return true;
}

bool HeadlessShell::show_window(const std::string& l) {
  return with_window(l, [](app::WindowState& w) { w.visible = true; });
}
bool HeadlessShell::hide_window(const std::string& l) {
  // Hiding also drops the focus, so a hidden window is not left marked as focused.
  return with_window(l, [](app::WindowState& w) { w.visible = false, w.focused = false; });
}
bool HeadlessShell::focus_window(const std::string& l) {
  std::lock_guard lock(windows_mu_);
  const auto it = windows_.find(l);
  // An existing window that cannot take focus still yields true and leaves the current focus where
  // it is; false means the label is unknown.
  if (it == windows_.end() || !it->second.focusable) return it != windows_.end();
  // Focus is cleared on every window first, so that the target ends up as the sole focused one.
  // This touches all records, which `with_window` cannot do.
  for (auto& [label, w] : windows_) w.focused = false;
  it->second.focused = true;
  return true;
}
bool HeadlessShell::set_window_position(const std::string& l, double x, double y) {
  return with_window(l, [&](app::WindowState& w) { w.x = x, w.y = y; });
}
bool HeadlessShell::set_window_size(const std::string& l, double width, double height) {
  return with_window(l, [&](app::WindowState& w) { w.width = width, w.height = height; });
}
bool HeadlessShell::set_window_focusable(const std::string& l, bool f) {
  return with_window(l, [&](app::WindowState& w) {
    w.focusable = f;
    // Losing focusability takes the focus away too; regaining it does not bring the focus back.
    if (!f) w.focused = false;
  });
}
bool HeadlessShell::set_ignore_cursor_events(const std::string& l, bool i) {
  return with_window(l, [&](app::WindowState& w) { w.ignore_cursor_events = i; });
}

std::optional<app::Monitor> HeadlessShell::primary_monitor() const { return monitor_; }

bool HeadlessShell::unminimize_window(const std::string& l) {
  // No minimized state is changed here, so the empty step just reports whether the label exists.
  return with_window(l, [](app::WindowState&) {});
}

void HeadlessShell::set_window_event_handler(app::WindowEventHandler handler) {
  std::lock_guard lock(windows_mu_);
  window_event_handler_ = std::move(handler);
}

void HeadlessShell::set_setup_hook(app::SetupHook hook) {
  std::lock_guard lock(windows_mu_);
  setup_hook_ = std::move(hook);
}

void HeadlessShell::register_uri_scheme(const std::string& scheme, app::SchemeHandler handler) {
  std::lock_guard lock(windows_mu_);
  // Registering a scheme again replaces its earlier handler.
  schemes_[scheme] = std::move(handler);
}

Result<void> HeadlessShell::create_tray(const std::string& id, const std::string& tooltip,
                                        std::vector<app::TrayMenuItem> menu, app::TrayMenuHandler on_click) {
  tray_.set(id, tooltip, std::move(menu), std::move(on_click));
  return ok();
}

bool HeadlessShell::has_tray(const std::string& id) const { return tray_.has(id); }

Result<void> HeadlessShell::set_tray_menu(const std::string& id, std::vector<app::TrayMenuItem> menu) {
  tray_.set_menu(id, std::move(menu));
  return ok();
}

// The main thread is the socket's loop thread: what runs there runs between its connections.
void HeadlessShell::run_on_main_thread(std::function<void()> fn) { server().run_on_loop_thread(std::move(fn)); }

bool HeadlessShell::on_main_thread() const { return server().on_loop_thread(); }

Json HeadlessShell::state_snapshot() const {
  Json windows = Json::array();
  {
    std::lock_guard lock(windows_mu_);
    // Walks the order list so windows appear in the order they were added, not sorted by label as
    // in the map. `at` finds each one because both containers gain and lose labels together under
    // this mutex.
    for (const auto& label : window_order_) windows.push_back(state_window_json(windows_.at(label)));
  }
  return {{"windows", windows}, {"tray", tray_.to_json()}};
}

void HeadlessShell::request_window_close(const std::string& label) {
  app::WindowEventHandler handler;
  {
    std::lock_guard lock(windows_mu_);
    if (windows_.count(label) == 0) return;
    // The copy lets the handler run unlocked below; it may hide or query windows, and those calls
    // take the same mutex.
    handler = window_event_handler_;
  }
  app::WindowEvent event;
  event.kind = app::WindowEvent::Kind::CloseRequested;
  event.label = label;
  if (handler) handler(event);
  if (event.prevent_close) return;
  // A close that nothing prevents destroys the window.
  std::lock_guard lock(windows_mu_);
  // The mutex was released during the handler, so the window may already be gone; both erasures
  // then do nothing.
  windows_.erase(label);
  window_order_.erase(std::remove(window_order_.begin(), window_order_.end(), label), window_order_.end());
}

void HeadlessShell::click_tray_item(const std::string& item_id) {
  // Only what a person can click in the menu: an enabled item.
  if (const app::TrayMenuHandler handler = tray_.click_handler_for(item_id)) handler(item_id);
}

Result<app::SchemeResponse> HeadlessShell::serve_scheme_request(const app::SchemeRequest& request) {
  // The scheme is what comes before the first colon, compared without case as URLs do.
  const size_t colon = request.url.find(':');
  // A URL without a colon gives an empty scheme, which is refused below. "ABC:x" gives "ABC", then
  // "abc" after lowercasing.
  std::string scheme = colon == std::string::npos ? std::string() : request.url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  app::SchemeHandler handler;
  {
    std::lock_guard lock(windows_mu_);
    const auto it = schemes_.find(scheme);
    if (scheme.empty() || it == schemes_.end()) return err("No handler is registered for the scheme of " + request.url);
    handler = it->second;
  }
  return handler(request);
}

Result<std::optional<app::Monitor>> parse_headless_monitor(std::string_view text) {
  // Success with an empty optional means there is no monitor, which callers must tell apart from
  // the error for malformed text.
  if (text == "none") return std::optional<app::Monitor>();
  static const std::regex kForm(R"(^(\d{1,6})x(\d{1,6})(?:@(\d{1,3}(?:\.\d{1,6})?))?(?:\+(-?\d{1,6})\+(-?\d{1,6}))?$)");
  std::cmatch m;
  const auto bad = [&] {
    return err("A headless monitor is WIDTHxHEIGHT[@SCALE][+X+Y] or none, not: " + std::string(text));
  };
  // The match takes an explicit end because a `string_view` need not be null-terminated.
  if (!std::regex_match(text.data(), text.data() + text.size(), m, kForm)) return bad();
  app::Monitor monitor;
  monitor.width = std::stod(m[1].str());
  monitor.height = std::stod(m[2].str());
  if (m[3].matched) monitor.scale_factor = std::stod(m[3].str());
  if (m[4].matched) monitor.x = std::stod(m[4].str()), monitor.y = std::stod(m[5].str());
  // The pattern lets zeros through, so "0x1080" or a scale of "@0" matches and is refused here.
  if (monitor.width <= 0 || monitor.height <= 0 || monitor.scale_factor <= 0) return bad();
  return std::optional<app::Monitor>(monitor);
}

Result<std::optional<app::Monitor>> headless_monitor_from_env() {
  const char* set = std::getenv("VELKOR_HEADLESS_MONITOR");
  const std::string value = set != nullptr ? std::string(set) : std::string();
  if (value.empty()) return std::optional<app::Monitor>(window::kDefaultHeadlessMonitor);
  auto monitor = parse_headless_monitor(value);
  if (!monitor.ok()) return err("VELKOR_HEADLESS_MONITOR: " + monitor.error());
  return monitor;
}

Result<void> HeadlessShell::run() {
  // The loop thread is claimed first, so the setup step already runs on the main thread (and the
  // terminate signals already reach the loop, unless the step takes them over).
  server().claim_loop_thread();
  server().take_exit_signals();
  app::SetupHook setup;
  {
    std::lock_guard lock(windows_mu_);
    // Copied so that the hook runs without the mutex and can call window methods itself. If it
    // fails, `run` returns its error and the loop is not entered.
    setup = setup_hook_;
  }
  if (setup) TRY_VOID(setup());
  return server().run();
}

}  // namespace velkor::window
