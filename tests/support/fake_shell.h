// A window shell for in-process tests: folders under a temporary root, events recorded in memory,
// windows kept in a table, main-thread work run inline.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/window_shell.h"

namespace velkor::testing {

class FakeShell : public platform::WindowShell {
 public:
  explicit FakeShell(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::filesystem::path> app_local_data_dir() const override {
    if (!local_dir_error_.empty()) return err(local_dir_error_);
    return data_dir_;
  }
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  void fail_local_data_dir(std::string error) { local_dir_error_ = std::move(error); }

  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
  }
  std::optional<platform::WindowState> window_state(const std::string& label) const override {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  void add_window(platform::WindowState w) {
    std::lock_guard lock(mu_);
    windows_[w.label] = w;
  }
  bool show_window(const std::string& l) override {
    return with(l, [](auto& w) { w.visible = true; });
  }
  bool hide_window(const std::string& l) override {
    return with(l, [](auto& w) { w.visible = false; });
  }
  bool focus_window(const std::string& l) override {
    return with(l, [](auto& w) { w.focused = true; });
  }
  bool set_window_position(const std::string& l, double x, double y) override {
    return with(l, [&](auto& w) { w.x = x, w.y = y; });
  }
  bool set_window_size(const std::string& l, double width, double height) override {
    return with(l, [&](auto& w) { w.width = width, w.height = height; });
  }
  bool set_window_focusable(const std::string& l, bool f) override {
    return with(l, [&](auto& w) { w.focusable = f; });
  }
  bool set_ignore_cursor_events(const std::string& l, bool i) override {
    return with(l, [&](auto& w) { w.ignore_cursor_events = i; });
  }
  std::optional<platform::Monitor> primary_monitor() const override { return platform::Monitor{0, 0, 1920, 1080, 1}; }

  bool unminimize_window(const std::string& l) override {
    return with(l, [](auto&) {});
  }
  void set_window_event_handler(platform::WindowEventHandler handler) override {
    std::lock_guard lock(mu_);
    window_event_handler_ = std::move(handler);
  }
  void set_setup_hook(platform::SetupHook hook) override {
    std::lock_guard lock(mu_);
    setup_hook_ = std::move(hook);
  }
  void register_uri_scheme(const std::string& scheme, platform::SchemeHandler handler) override {
    std::lock_guard lock(mu_);
    schemes_[scheme] = std::move(handler);
  }
  Result<void> create_tray(const std::string& id, const std::string& tooltip, std::vector<platform::TrayMenuItem> menu,
                           platform::TrayMenuHandler on_click) override {
    std::lock_guard lock(mu_);
    tray_id_ = id, tray_tooltip_ = tooltip, tray_menu_ = std::move(menu), tray_click_ = std::move(on_click);
    return ok();
  }
  bool has_tray(const std::string& id) const override {
    std::lock_guard lock(mu_);
    return !tray_id_.empty() && tray_id_ == id;
  }
  Result<void> set_tray_menu(const std::string& id, std::vector<platform::TrayMenuItem> menu) override {
    std::lock_guard lock(mu_);
    if (tray_id_ == id) tray_menu_ = std::move(menu);
    return ok();
  }

  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  [[noreturn]] void exit(int code) override { throw std::runtime_error("exit " + std::to_string(code)); }

 private:
  template <class F>
  bool with(const std::string& label, F f) {
    std::lock_guard lock(mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    f(it->second);
    return true;
  }

  std::filesystem::path data_dir_;
  std::string local_dir_error_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  std::map<std::string, platform::WindowState> windows_;
  std::string tray_id_, tray_tooltip_;
  std::vector<platform::TrayMenuItem> tray_menu_;
  platform::TrayMenuHandler tray_click_;
  platform::WindowEventHandler window_event_handler_;
  platform::SetupHook setup_hook_;
  std::map<std::string, platform::SchemeHandler> schemes_;
};

}  // namespace velkor::testing
