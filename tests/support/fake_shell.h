// A window shell for in-process tests: folders under a temporary root, events recorded in memory,
// windows kept in a table (and every window operation logged, in order), main-thread work run
// inline, a primary monitor the test sets, and close requests, tray clicks, hand-overs and deep
// links the test drives.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/window_shell.h"

namespace velkor::testing {

// Stands in for a real window shell by turning calls into state a test can read back, and by
// letting the test play the outside world. Code under test fills the event lists, the window table
// and the operation log, and installs handlers. The test then fires those handlers through methods
// such as click_tray, request_close and run_setup, so a handler has to be installed before its
// trigger can reach it. One mutex guards the recorded state and the handlers, and the triggers
// release it before running a handler, which may call back into the shell.
class FakeShell : public app::WindowShell {
 public:
  explicit FakeShell(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::filesystem::path> app_local_data_dir() const override {
    // An empty string means no failure is set, so passing "" to fail_local_data_dir makes this
    // lookup succeed again.
    if (!local_dir_error_.empty()) return err(local_dir_error_);
    return data_dir_;
  }
  // Shares the folder with app_local_data_dir but ignores the injected error, so a test can fail
  // one lookup while the other still works.
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  void fail_local_data_dir(std::string error) { local_dir_error_ = std::move(error); }

  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
  }
  // Recorded as the parsed value among the events, and as the text itself.
  void emit_text(const std::string& event, const std::string& payload_json) override {
    // The base call comes before the lock is taken: it leads to emit, which locks mu_ itself, and
    // a std::mutex must not be locked twice by one thread.
    app::WindowShell::emit_text(event, payload_json);
    std::lock_guard lock(mu_);
    event_texts_.emplace_back(event, payload_json);
  }
  std::vector<std::pair<std::string, std::string>> event_texts() const {
    std::lock_guard lock(mu_);
    return event_texts_;
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The map keeps its keys sorted, so labels come out in alphabetical order, not in the order
    // the windows were added.
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
  }
  std::optional<app::WindowState> window_state(const std::string& label) const override {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // Hands out a copy, so a test must ask again to see the effect of a later operation.
    return it->second;
  }
  void add_window(app::WindowState w) {
    std::lock_guard lock(mu_);
    // A second window with the same label replaces the first. Adding goes straight to the table
    // and leaves no entry in the operation log.
    windows_[w.label] = w;
  }
  bool show_window(const std::string& l) override {
    return with("show", l, [](auto& w) { w.visible = true; });
  }
  bool hide_window(const std::string& l) override {
    return with("hide", l, [](auto& w) { w.visible = false; });
  }
  bool focus_window(const std::string& l) override {
    // Touches only the named window: the focused flag of the others stays as it was.
    return with("focus", l, [](auto& w) { w.focused = true; });
  }
  bool set_window_position(const std::string& l, double x, double y) override {
    return with("position", l, [&](auto& w) { w.x = x, w.y = y; });
  }
  bool set_window_size(const std::string& l, double width, double height) override {
    return with("size", l, [&](auto& w) { w.width = width, w.height = height; });
  }
  bool set_window_focusable(const std::string& l, bool f) override {
    return with("focusable", l, [&](auto& w) { w.focusable = f; });
  }
  bool set_ignore_cursor_events(const std::string& l, bool i) override {
    return with("ignore-cursor", l, [&](auto& w) { w.ignore_cursor_events = i; });
  }
  std::optional<app::Monitor> primary_monitor() const override {
    std::lock_guard lock(mu_);
    return monitor_;
  }
  // Passing std::nullopt plays a machine that reports no primary monitor.
  void set_primary_monitor(std::optional<app::Monitor> monitor) {
    std::lock_guard lock(mu_);
    monitor_ = monitor;
  }

  bool unminimize_window(const std::string& l) override {
    // The empty lambda changes no window state, so minimizing and unminimizing show only in
    // window_ops and in the returned bool, which tells whether the window exists.
    return with("unminimize", l, [](auto&) {});
  }
  bool minimize_window(const std::string& l) override {
    return with("minimize", l, [](auto&) {});
  }
  bool tray_shown() const override {
    std::lock_guard lock(mu_);
    return tray_shown_;
  }
  // Whether a tray host shows the tray (tray_shown); true until set.
  void set_tray_shown(bool shown) {
    std::lock_guard lock(mu_);
    tray_shown_ = shown;
  }
  // Every window operation so far, as "operation label" ("show main"), missing windows included.
  std::vector<std::string> window_ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  void clear_window_ops() {
    // Lets a test drop the operations of its set-up phase and then compare only what follows.
    std::lock_guard lock(mu_);
    ops_.clear();
  }
  void set_window_event_handler(app::WindowEventHandler handler) override {
    std::lock_guard lock(mu_);
    window_event_handler_ = std::move(handler);
  }
  void set_setup_hook(app::SetupHook hook) override {
    std::lock_guard lock(mu_);
    setup_hook_ = std::move(hook);
  }
  void register_uri_scheme(const std::string& scheme, app::SchemeHandler handler) override {
    std::lock_guard lock(mu_);
    // Registering a scheme again replaces its earlier handler.
    schemes_[scheme] = std::move(handler);
  }
  Result<void> create_tray(const std::string& id, const std::string& tooltip, std::vector<app::TrayMenuItem> menu,
                           app::TrayMenuHandler on_click) override {
    std::lock_guard lock(mu_);
    // The injected failure is checked before anything is stored, so a failed call leaves an
    // earlier tray, its menu and its click handler as they were.
    if (!tray_error_.empty()) return err(tray_error_);
    // There is room for one tray: a second successful call overwrites the first, whatever its id.
    tray_id_ = id, tray_tooltip_ = tooltip, tray_menu_ = std::move(menu), tray_click_ = std::move(on_click);
    return ok();
  }
  void fail_tray(std::string error) {
    std::lock_guard lock(mu_);
    tray_error_ = std::move(error);
  }
  std::string tray_tooltip() const {
    std::lock_guard lock(mu_);
    return tray_tooltip_;
  }
  std::vector<app::TrayMenuItem> tray_menu() const {
    std::lock_guard lock(mu_);
    return tray_menu_;
  }
  // What a click on the tray's item runs (any id, as the shell hands it over).
  void click_tray(const std::string& item_id) {
    // The handler is copied under the lock and called after the lock is released. Called while mu_
    // was held, it would deadlock as soon as it used a locking method such as show_window or
    // set_tray_menu.
    app::TrayMenuHandler click;
    {
      std::lock_guard lock(mu_);
      click = tray_click_;
    }
    if (click) click(item_id);
  }
  // What a window manager's close runs; answers the event after the handler saw it.
  app::WindowEvent request_close(const std::string& label) {
    app::WindowEventHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = window_event_handler_;
    }
    // The handler gets this event by reference, so whatever it writes there is what the caller
    // receives. With no handler installed the event comes back with only its label filled in.
    app::WindowEvent event;
    event.label = label;
    if (handler) handler(event);
    return event;
  }
  Result<void> run_setup() {
    app::SetupHook hook;
    {
      std::lock_guard lock(mu_);
      hook = setup_hook_;
    }
    // A missing hook is reported as an error, so a test cannot mistake it for a set-up that ran
    // and succeeded.
    if (!hook) return err("no setup hook");
    return hook();
  }
  void set_second_instance_handler(app::SecondInstanceHandler handler) override {
    std::lock_guard lock(mu_);
    second_instance_handler_ = std::move(handler);
  }
  void set_deep_link_handler(app::DeepLinkHandler handler) override {
    std::lock_guard lock(mu_);
    deep_link_handler_ = std::move(handler);
  }
  // What a later launch's hand-over and the shell's deep-link delivery run; false when no
  // handler is installed.
  bool hand_over(const std::vector<std::string>& argv, const std::string& cwd) {
    app::SecondInstanceHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = second_instance_handler_;
    }
    // The bool tells only whether a handler ran; it says nothing of how the handler dealt with the
    // arguments.
    if (!handler) return false;
    handler(argv, cwd);
    return true;
  }
  bool deliver_deep_links(const std::vector<std::string>& urls) {
    app::DeepLinkHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = deep_link_handler_;
    }
    if (!handler) return false;
    handler(urls);
    return true;
  }
  std::optional<app::SchemeHandler> scheme_handler(const std::string& scheme) const {
    std::lock_guard lock(mu_);
    const auto it = schemes_.find(scheme);
    if (it == schemes_.end()) return std::nullopt;
    // Returns a copy of the handler, which the test calls itself once the lock has been released.
    return it->second;
  }
  bool has_tray(const std::string& id) const override {
    std::lock_guard lock(mu_);
    // The id is empty until a tray is created, so the first check keeps has_tray("") from
    // answering true when there is none.
    return !tray_id_.empty() && tray_id_ == id;
  }
  Result<void> set_tray_menu(const std::string& id, std::vector<app::TrayMenuItem> menu) override {
    std::lock_guard lock(mu_);
    // An id that is not the current tray's leaves the menu unchanged, and the call still returns
    // ok.
    if (tray_id_ == id) tray_menu_ = std::move(menu);
    return ok();
  }

  // The work has finished by the time this returns, so tests need no event loop. It runs on the
  // calling thread without mu_ held, so it may use the shell freely.
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  // Throws instead of ending the process, which keeps the no-return promise and lets a test catch
  // the exit: exit(3) throws a runtime_error reading "exit 3".
  [[noreturn]] void exit(int code) override { throw std::runtime_error("exit " + std::to_string(code)); }

 private:
  // Common path of the window operations: log, look up, then change the state in place. The
  // callback runs with mu_ held, so it must only touch the window it is given and never call the
  // shell.
  template <class F>
  bool with(const char* op, const std::string& label, F f) {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so an attempt on an unknown window is still recorded although the
    // call returns false.
    ops_.push_back(std::string(op) + " " + label);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    f(it->second);
    return true;
  }

  std::filesystem::path data_dir_;
  std::string local_dir_error_;
  // Mutable so that const getters can lock it too.
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::pair<std::string, std::string>> event_texts_;
  std::map<std::string, app::WindowState> windows_;
  std::vector<std::string> ops_;
  // A test that never calls set_primary_monitor still has a monitor to place windows on.
  std::optional<app::Monitor> monitor_ = app::Monitor{0, 0, 1920, 1080, 1};
  std::string tray_id_, tray_tooltip_, tray_error_;
  bool tray_shown_ = true;
  std::vector<app::TrayMenuItem> tray_menu_;
  app::TrayMenuHandler tray_click_;
  app::WindowEventHandler window_event_handler_;
  app::SetupHook setup_hook_;
  std::map<std::string, app::SchemeHandler> schemes_;
  app::SecondInstanceHandler second_instance_handler_;
  app::DeepLinkHandler deep_link_handler_;
};

}  // namespace velkor::testing
