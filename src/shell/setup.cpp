#include "shell/setup.h"

#include <algorithm>

#include "desktop/desktop_runtime.h"
#include "shell/tray_menu.h"
#include "store/host_helpers.h"

namespace velkor::shell {

std::atomic<bool> UPDATE_INSTALL_IN_PROGRESS{false};

namespace {

struct LogicalRect {
  double x, y, width, height;
};

// The primary monitor in logical points (physical pixels divided by its scale factor).
std::optional<LogicalRect> primary_monitor_logical(const app::WindowShell& shell) {
  const auto monitor = shell.primary_monitor();
  if (!monitor || monitor->scale_factor <= 0) return std::nullopt;
  const double s = monitor->scale_factor;
  return LogicalRect{monitor->x / s, monitor->y / s, monitor->width / s, monitor->height / s};
}

// An overlay stays out of the user's way until Screen Control shows it: hidden, never taking
// the focus from the window the user works in.
void park_overlay(app::WindowShell& shell, const char* label) {
  shell.hide_window(label);
  shell.set_window_focusable(label, false);
}

}  // namespace

Result<void> setup_app(app::App& app, const std::vector<std::string>& args) {
  app::WindowShell& shell = app.shell();
  // The translucent material behind the main window has no counterpart on this desktop; the
  // window is opaque with the theme's background (see the application configuration).

  app.state().get<desktop::DesktopRuntime>().start(store::unix_millis_number());

  if (std::find(args.begin(), args.end(), kHiddenStartArgument) != args.end()) shell.hide_window(kMainWindow);

  const auto monitor = primary_monitor_logical(shell);
  if (shell.window_state(kHudWindow)) {
    park_overlay(shell, kHudWindow);
    if (monitor) {
      const double x = std::max(monitor->x + monitor->width - kHudWidth - kHudMargin, monitor->x);
      shell.set_window_position(kHudWindow, x, monitor->y + kHudMargin);
    }
  }
  if (shell.window_state(kCursorWindow)) {
    park_overlay(shell, kCursorWindow);
    shell.set_ignore_cursor_events(kCursorWindow, true);
  }
  if (shell.window_state(kVeilWindow)) {
    park_overlay(shell, kVeilWindow);
    shell.set_ignore_cursor_events(kVeilWindow, true);
    if (monitor) {
      shell.set_window_position(kVeilWindow, monitor->x, monitor->y);
      shell.set_window_size(kVeilWindow, monitor->width, monitor->height);
    }
  }

  return shell.create_tray(kTrayId, kTrayTooltip, build_tray_menu(TrayStatusPayload{}),
                           [&app](const std::string& item_id) { on_tray_menu_event(app, item_id); });
}

void on_window_event(app::App& app, app::WindowEvent& event) {
  if (event.kind != app::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close = true;
  app::WindowShell& shell = app.shell();
  if (!UPDATE_INSTALL_IN_PROGRESS.load()) {
    // Hidden, the window comes back through the tray; with no tray host to show the tray, a
    // hidden window could not be found again, so it goes to the desktop's window list instead.
    if (shell.tray_shown()) {
      shell.hide_window(event.label);
    } else {
      shell.minimize_window(event.label);
    }
    return;
  }
  shell.show_window(event.label);
  shell.focus_window(event.label);
  app.emit(kUpdaterStatusEvent,
           Json{{"message", "An update is installing. Keep Velkor open until the installer finishes."},
                {"status", "close_blocked"}});
}

void show_main_window(app::App& app) {
  app::WindowShell& shell = app.shell();
  shell.unminimize_window(kMainWindow);
  shell.show_window(kMainWindow);
  shell.focus_window(kMainWindow);
}

}  // namespace velkor::shell
