// How the host's windows behave for the life of the process: the setup step that starts the
// desktop runtime, honours "--hidden", parks the screen-control overlays and creates the tray;
// the close handler that turns every close into a hide; and bringing the main window back.
// Thread-safety: setup_app, on_window_event and show_main_window run on the main thread;
// UPDATE_INSTALL_IN_PROGRESS may be read and written from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/window_shell.h"
#include "common/result.h"

namespace velkor::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kHudWindow = "screen-control-hud";
inline constexpr const char* kCursorWindow = "screen-control-cursor";
inline constexpr const char* kVeilWindow = "screen-control-veil";
inline constexpr const char* kTrayTooltip = "Velkor";
inline constexpr const char* kHiddenStartArgument = "--hidden";
inline constexpr const char* kUpdaterStatusEvent = "desktop:updater:status";
// The HUD's width and its distance from the primary monitor's top and right edges, in logical
// points.
inline constexpr double kHudWidth = 300;
inline constexpr double kHudMargin = 18;

// Set while an update installs: closing a window and the tray's Quit are refused meanwhile, so
// the installer is not cut off. The updater sets and clears it.
extern std::atomic<bool> UPDATE_INSTALL_IN_PROGRESS;

// The window shell's setup step. `args` are the process's arguments, the program path included;
// any that equals "--hidden" starts with the main window hidden. Window steps skip missing
// windows and ignore failures; only the tray icon's failure is returned (it ends the application).
Result<void> setup_app(app::App& app, const std::vector<std::string>& args);

// The handler of every window's events. A close request never closes: the window is hidden, or
// while an update installs it is brought forward and "desktop:updater:status" says why
// ("close_blocked").
void on_window_event(app::App& app, app::WindowEvent& event);

// Un-minimizes, shows and focuses the main window, when it exists.
void show_main_window(app::App& app);

}  // namespace velkor::shell
