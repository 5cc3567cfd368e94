#include "desktop/cursor_overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "desktop/desktop_runtime.h"
#include "desktop/zizudi_backend.h"
#include "store/host_helpers.h"

namespace velkor::desktop {

constinit std::atomic<bool> SCREEN_CONTROL_CURSOR_TRACKING{false};
constinit std::atomic<bool> SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN{false};
constinit std::atomic<bool> SCREEN_CONTROL_POINTER_SYNTHESIZING{false};
constinit std::atomic<std::uint64_t> SCREEN_CONTROL_CURSOR_TRACKER_GENERATION{0};
constinit std::atomic<std::uint64_t> SCREEN_CONTROL_CURSOR_MOVE_LAST_POSITION_MS{0};
constinit std::atomic<std::uint64_t> SCREEN_CONTROL_CURSOR_MOVE_LAST_EMIT_MS{0};
constinit std::atomic<std::uint64_t> SCREEN_CONTROL_CURSOR_HITTEST_TICKS{0};

namespace {

constexpr std::chrono::milliseconds kTrackerCycle{8};
// How long the exit clean-up waits for a tracker to see that tracking is off.
constexpr std::chrono::milliseconds kTrackerExitWait{500};
// A placement when more than this has passed since the last one; a report when at least this has.
constexpr std::uint64_t kPlacementIntervalMs = 23;
constexpr std::uint64_t kReportIntervalMs = 16;
// The pass-through and focusable flags go again with every this many placements: a window
// manager or toolkit may have reset them meanwhile.
constexpr std::uint64_t kFlagsEveryPlacements = 8;
// Where the overlay's top-left corner sits relative to the pointer's tip.
constexpr double kAnchorLeft = 11;
constexpr double kAnchorUp = 8;

// Held while tracking and the system pointer's visibility are switched, so a tracker ending after
// a switch-off cannot show the pointer that a switch-on made right after it hid again.
std::mutex g_switch_mu;
std::atomic<int> g_trackers_running{0};
// The primary monitor's scale factor when the overlay was last switched on: the pointer is read
// in the display's pixels, windows are placed in points.
std::atomic<double> g_points_scale{1};

#ifdef VELKOR_TEST_HOOKS
std::atomic<TrackerThreadStarter> g_tracker_starter{nullptr};
#endif

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Looked up in the shell's list of labels, which answers from any thread without waiting for the
// event loop.
bool cursor_window_exists(app::WindowShell& shell) {
  const auto labels = shell.window_labels();
  return std::find(labels.begin(), labels.end(), kScreenControlCursorWindow) != labels.end();
}

void send_window_flags(app::WindowShell& shell, const std::string& label) {
  shell.set_ignore_cursor_events(label, true);
  shell.set_window_focusable(label, false);
}

bool move_window(app::WindowShell& shell, const std::string& label, Position at) {
  const double scale = g_points_scale.load();
  return shell.set_window_position(label, std::round(at.x / scale) - kAnchorLeft, std::round(at.y / scale) - kAnchorUp);
}

// True when the position request went out.
bool place_if_due(app::WindowShell& shell, Position at, std::uint64_t now_ms) {
  if (since(now_ms, SCREEN_CONTROL_CURSOR_MOVE_LAST_POSITION_MS.load()) <= kPlacementIntervalMs) return false;
  SCREEN_CONTROL_CURSOR_MOVE_LAST_POSITION_MS.store(now_ms);
  if (!cursor_window_exists(shell)) return false;
  const std::string label(kScreenControlCursorWindow);
  if (SCREEN_CONTROL_CURSOR_HITTEST_TICKS.fetch_add(1) % kFlagsEveryPlacements == 0) send_window_flags(shell, label);
  return move_window(shell, label, at);
}

// True when the report went out.
bool report_if_due(app::WindowShell& shell, std::string_view worker_id, Position at, std::uint64_t now_ms) {
  if (since(now_ms, SCREEN_CONTROL_CURSOR_MOVE_LAST_EMIT_MS.load()) < kReportIntervalMs) return false;
  SCREEN_CONTROL_CURSOR_MOVE_LAST_EMIT_MS.store(now_ms);
  shell.emit(std::string(kAgentCursorEvent),
             Json{{"action", "move"}, {"workerId", std::string(worker_id)}, {"x", at.x}, {"y", at.y}});
  return true;
}

std::optional<Position> read_pointer(DesktopPlatform& platform) {
  auto point = platform.pointer_position();
  if (!point.ok()) return std::nullopt;
  return Position{round_pixel(point->x), round_pixel(point->y)};
}

// Shows the system pointer when this host owes a show. Called with g_switch_mu held.
void show_if_hidden(DesktopPlatform& platform) {
  if (!SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.exchange(false)) return;
  if (auto shown = platform.show_system_cursor(); !shown.ok()) {
    log_line("[Desktop] Could not show the system pointer again: " + shown.error());
  }
}

// Tracking off, the tracker told to end, the pointer shown, then the drawn cursor hidden: the user
// may see two pointers for a moment, never none. Called with g_switch_mu held.
void switch_off(app::WindowShell& shell, DesktopPlatform& platform) {
  SCREEN_CONTROL_CURSOR_TRACKING.store(false);
  SCREEN_CONTROL_CURSOR_TRACKER_GENERATION.fetch_add(1);
  show_if_hidden(platform);
  shell.hide_window(std::string(kScreenControlCursorWindow));
}

void start_tracker_thread(std::function<void()> body) {
#ifdef VELKOR_TEST_HOOKS
  if (const auto starter = g_tracker_starter.load()) {
    starter(std::move(body));
    return;
  }
#endif
  std::thread(std::move(body)).detach();
}

DesktopPlatform& platform_of(app::App& app) { return app.state().get<DesktopRuntime>().platform(); }

std::uint64_t unix_now_ms() { return store::unix_millis_number(); }

}  // namespace

std::atomic<bool>& screen_control_pointer_synthesizing() { return SCREEN_CONTROL_POINTER_SYNTHESIZING; }

void detail::update_screen_control_cursor_at(app::App& app, std::string_view worker_id, std::int32_t x, std::int32_t y,
                                             std::uint64_t now_ms) {
  place_if_due(app.shell(), Position{x, y}, now_ms);
  report_if_due(app.shell(), worker_id, Position{x, y}, now_ms);
}

void update_screen_control_cursor(app::App& app, std::string_view worker_id, std::int32_t x, std::int32_t y) {
  detail::update_screen_control_cursor_at(app, worker_id, x, y, unix_now_ms());
}

Result<Json> set_screen_control_cursor_active(app::App& app, bool active) {
  auto& platform = platform_of(app);
  if (!active) {
    std::lock_guard lock(g_switch_mu);
    switch_off(app.shell(), platform);
    return Json{{"active", false}};
  }

  const auto at = read_pointer(platform);
  if (!at) return err(std::string(kCursorPositionUnavailable));
  auto& shell = app.shell();
  if (!cursor_window_exists(shell)) return err(std::string(kCursorWindowUnavailable));
  const auto monitor = shell.primary_monitor();
  g_points_scale.store(monitor && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0);
  const std::string label(kScreenControlCursorWindow);
  send_window_flags(shell, label);
  if (!move_window(shell, label, *at)) {
    return err(std::string(kCursorAnchorFailedPrefix) + std::string(kCursorMoveUndelivered));
  }
  shell.set_ignore_cursor_events(label, true);
  // Shown before the system pointer is hidden, so the user is never left without a pointer.
  shell.show_window(label);

  std::lock_guard lock(g_switch_mu);
  bool expected = false;
  if (SCREEN_CONTROL_CURSOR_TRACKING.compare_exchange_strong(expected, true)) {
    const std::uint64_t generation = SCREEN_CONTROL_CURSOR_TRACKER_GENERATION.fetch_add(1) + 1;
    if (!SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.exchange(true)) {
      // Without a hide the overlay still follows the pointer; the system's own stays visible
      // beside it, and no show is owed.
      if (auto hidden = platform.hide_system_cursor(); !hidden.ok()) {
        SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.store(false);
        log_line("[Desktop] Could not hide the system pointer under the Screen Control cursor: " + hidden.error());
      }
    }
    ++g_trackers_running;
    try {
      // The tracker owns a share of what it uses, never the handle: a display request may hold it
      // long after the handle is gone (a server that stopped answering).
      start_tracker_thread(
          [shell = app.shared_shell(), runtime = app.state().get_shared<DesktopRuntime>(), generation]() mutable {
            screen_control_pointer_tracker(std::move(shell), std::move(runtime), generation);
            --g_trackers_running;
          });
    } catch (const std::exception& e) {
      // std::system_error when no thread can be made; tracking never stays on without a tracker.
      --g_trackers_running;
      switch_off(shell, platform);
      return err(std::string(kCursorTrackerStartFailedPrefix) + e.what());
    }
  }
  return Json{{"active", true}, {"x", at->x}, {"y", at->y}};
}

void screen_control_pointer_tracker(std::shared_ptr<app::WindowShell> shell, std::shared_ptr<DesktopRuntime> runtime,
                                    std::uint64_t generation) {
  auto& platform = runtime->platform();
  // What went out last; a position goes on being offered until it was both placed and reported,
  // so the overlay never rests short of a pointer that stopped inside a rate-limit interval.
  std::optional<Position> placed;
  std::optional<Position> reported;
  while (SCREEN_CONTROL_CURSOR_TRACKING.load() && SCREEN_CONTROL_CURSOR_TRACKER_GENERATION.load() == generation) {
    if (!SCREEN_CONTROL_POINTER_SYNTHESIZING.load()) {
      if (const auto at = read_pointer(platform)) {
        const std::uint64_t now = unix_now_ms();
        if (placed != at && place_if_due(*shell, *at, now)) placed = at;
        if (reported != at && report_if_due(*shell, kScreenControlPointerWorker, *at, now)) reported = at;
      }
    }
    std::this_thread::sleep_for(kTrackerCycle);
  }
  {
    std::lock_guard lock(g_switch_mu);
    // A newer generation running with tracking on keeps the pointer hidden for itself.
    if (!SCREEN_CONTROL_CURSOR_TRACKING.load()) show_if_hidden(platform);
  }
}

void stop_screen_control_cursor(app::App& app) {
  if (!app.state().has<DesktopRuntime>()) return;
  {
    std::lock_guard lock(g_switch_mu);
    switch_off(app.shell(), platform_of(app));
  }
  // A tracker owns what it uses, so the handle may go at once; the wait (one cycle, bounded in case
  // a display or window request hangs) lets the tracker see it should end before the exit.
  const auto deadline = std::chrono::steady_clock::now() + kTrackerExitWait;
  while (g_trackers_running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int screen_control_cursor_trackers_running() { return g_trackers_running.load(); }

#ifdef VELKOR_TEST_HOOKS
void set_tracker_thread_starter_for_testing(TrackerThreadStarter starter) { g_tracker_starter.store(starter); }
#endif

}  // namespace velkor::desktop
