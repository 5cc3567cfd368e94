// Window control and application launch for the worker tool "desktop.input": bringing an
// application's window to the front, closing or minimising its windows, and starting a program and
// waiting for its window. Applications are named as the window list names their windows (the
// process name, a title, or a window id); the per-application input policy guards every request;
// the host's own windows are minimised instead of closed. Answers are JSON objects for the agent,
// or error texts.
// Thread-safety: any thread; no state and no lock of its own (the input lease is not taken, so a
// window request may run beside another worker's act).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "desktop/desktop_platform.h"

namespace velkor::desktop {

// How long a focus request waits for the window manager to name the application's window active.
inline constexpr std::chrono::milliseconds kFocusVerifyWait{500};
inline constexpr std::chrono::milliseconds kFocusVerifyPoll{25};
// How long a launch waits for the new program's window, and how often it looks.
inline constexpr std::chrono::milliseconds kLaunchWindowWait{3000};
inline constexpr std::chrono::milliseconds kLaunchWindowPoll{75};

// The application a window request names, and the window itself when a window id named it.
struct WindowApp {
  std::string name;
  std::optional<std::uint64_t> window;
};

// The first of "processName", "process", "app", "name", "title", "titleContains" that holds a
// string, as given, when it is not blank; a blank one ends that search (later keys are not
// tried). Then "windowId", else "window_id": the listed window of that exact id, named by its
// process name, else its title. None when nothing names an application (or the listing fails).
std::optional<WindowApp> resolve_window_app(DesktopPlatform& platform, const Json& args);

// Activates the window a window id named, else the frontmost window of the application, and
// waits up to kFocusVerifyWait for the window manager to name one of the application's windows
// active: {"foregroundVerified", "ok" (both whether it did), "output", "strategy"}.
Result<Json> focus_desktop_window(DesktopPlatform& platform, const Json& args);

// Asks the window a window id named, else the application's frontmost window, to close; the
// host's own windows are minimised instead. {"ok", "output"}.
Result<Json> close_desktop_window(DesktopPlatform& platform, const Json& args);

// Iconifies every window of the application (and the window a window id named). {"ok", "output"}.
Result<Json> minimize_desktop_window(DesktopPlatform& platform, const Json& args);

// Starts the program named by "app", else "name", else "path" (a bare name through PATH, a path
// as given), with no arguments and no shell, and waits up to kLaunchWindowWait for a window of
// it: {"app", "ok", "output", "windowId" (the window's id text, or null)}.
Result<Json> launch_desktop_app(DesktopPlatform& platform, const Json& args);

// Whether a legacy window object fits the wanted title (contained, ASCII case ignored) and the
// wanted process (equal, the same token, or the window's token containing the wanted one); a
// blank wanted value passes.
bool window_matches_focus_request(const Json& window, std::string_view title, std::string_view process);

// The comparison token of a process or application name: its last path piece (after a slash or
// a backslash), lower-cased in ASCII, without a trailing ".exe".
std::string normalized_process_token(std::string_view text);

}  // namespace velkor::desktop
