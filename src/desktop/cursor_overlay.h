// The Screen Control cursor: while Screen Control is on, the overlay window
// "screen-control-cursor" is shown and follows the pointer (its top-left corner 11 points left of
// and 8 above the tip; the pointer's pixels made points by the primary monitor's scale factor as
// it was when switched on), the system pointer is hidden while it shows, and the front end hears
// where the agent's cursor is through "desktop:agent:cursor" {"action": "move", "workerId", "x",
// "y"}. A tracker thread
// follows the real pointer every 8 ms; an agent's animated pointer move reports its own points
// and keeps the tracker quiet meanwhile.
// Thread-safety: any thread; the state is process-wide atomics, and switching on or off holds one
// mutex so a tracker that ends never undoes a later switch-on. Placements are at least 24 ms apart
// and reports at least 16 ms apart, whoever calls. Window requests never wait for the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::desktop {

class DesktopRuntime;

inline constexpr std::string_view kScreenControlCursorWindow = "screen-control-cursor";
inline constexpr std::string_view kAgentCursorEvent = "desktop:agent:cursor";
// The worker id of the tracker's reports: the user's own pointer.
inline constexpr std::string_view kScreenControlPointerWorker = "screen-control-pointer";

// Errors of switching on.
inline constexpr std::string_view kCursorPositionUnavailable = "The native cursor position is unavailable.";
inline constexpr std::string_view kCursorWindowUnavailable = "The Screen Control cursor window is unavailable.";
// Followed by the window shell's reason.
inline constexpr std::string_view kCursorAnchorFailedPrefix = "Failed to anchor the Screen Control cursor: ";
inline constexpr std::string_view kCursorMoveUndelivered = "the window shell could not deliver the move to the window";
// Followed by the system's reason.
inline constexpr std::string_view kCursorTrackerStartFailedPrefix =
    "Failed to start the Screen Control cursor tracker: ";

// The process-wide state, all zero or false at start.
// The overlay is on and a tracker of the current generation should run.
extern std::atomic<bool> SCREEN_CONTROL_CURSOR_TRACKING;
// This host hid the system pointer and owes one show.
extern std::atomic<bool> SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN;
// An agent's animated pointer move is running (see PointerSynthesizing).
extern std::atomic<bool> SCREEN_CONTROL_POINTER_SYNTHESIZING;
// Raised by every switch-on that starts a tracker and by every switch-off; a tracker of an older
// generation ends at its next check.
extern std::atomic<std::uint64_t> SCREEN_CONTROL_CURSOR_TRACKER_GENERATION;
// Unix milliseconds of the last placement and of the last report. Plain loads and stores: two
// callers racing inside one interval may both act, which is harmless.
extern std::atomic<std::uint64_t> SCREEN_CONTROL_CURSOR_MOVE_LAST_POSITION_MS;
extern std::atomic<std::uint64_t> SCREEN_CONTROL_CURSOR_MOVE_LAST_EMIT_MS;
// Placements so far; the first and every eighth after it send the window's pass-through and
// focusable flags again. Never reset.
extern std::atomic<std::uint64_t> SCREEN_CONTROL_CURSOR_HITTEST_TICKS;

// True while an agent's animated pointer move runs.
std::atomic<bool>& screen_control_pointer_synthesizing();

// Marks an animated pointer move for its lifetime, however it ends.
class PointerSynthesizing {
 public:
  PointerSynthesizing() { screen_control_pointer_synthesizing().store(true); }
  ~PointerSynthesizing() { screen_control_pointer_synthesizing().store(false); }
  PointerSynthesizing(const PointerSynthesizing&) = delete;
  PointerSynthesizing& operator=(const PointerSynthesizing&) = delete;
};

// Places the overlay at the pointer position (x, y) and reports it for the worker, each at its
// limited rate; failures of either are ignored.
void update_screen_control_cursor(app::App& app, std::string_view worker_id, std::int32_t x, std::int32_t y);

// Switched on: reads the pointer of the desktop runtime's platform, sends the overlay its
// pass-through and focusable flags, anchors it there, shows it and then, unless tracking already
// runs, hides the system pointer and starts the tracker; answers {"active": true, "x", "y"}. Errors:
// kCursorPositionUnavailable, kCursorWindowUnavailable, kCursorAnchorFailedPrefix + reason (the
// cursor then stays visible and untracked), kCursorTrackerStartFailedPrefix + reason (tracking is
// left off, the pointer shown and the overlay hidden). A pointer that cannot be hidden stays
// visible; the overlay works all the same. Switched off: tracking ends, the pointer is shown again
// when this host hid it, then the overlay is hidden; answers {"active": false} and never fails. The tracker shares the
// shell and the desktop runtime with the handle and never reaches the handle itself, so it may outlive it. Main thread.
Result<Json> set_screen_control_cursor_active(app::App& app, bool active);

// The body of the tracker thread of generation `generation`: while tracking is on and the
// generation current, every 8 ms (skipping the reads during an animated move) reads the pointer
// and places and reports a position that changed; at its end shows the pointer again when
// tracking was switched off. It owns its shares of the shell and the desktop runtime.
void screen_control_pointer_tracker(std::shared_ptr<app::WindowShell> shell, std::shared_ptr<DesktopRuntime> runtime,
                                    std::uint64_t generation);

// The exit clean-up: tracking off, the tracker told to end, the system pointer shown again when
// this host hid it, the overlay hidden; returns once a running tracker has ended, or after half a second (a tracker
// held up in a display request ends later, on what it owns). Called once the event loop has
// returned.
void stop_screen_control_cursor(app::App& app);

// Trackers whose thread has not ended yet (the one of the current generation, and old ones still
// inside their last sleep).
int screen_control_cursor_trackers_running();

namespace detail {
// update_screen_control_cursor at a given Unix millisecond.
void update_screen_control_cursor_at(app::App& app, std::string_view worker_id, std::int32_t x, std::int32_t y,
                                     std::uint64_t now_ms);
}  // namespace detail

#ifdef VELKOR_TEST_HOOKS
// Replaces the start of the tracker thread: the function gets the tracker's body and runs it on a
// thread of its own, or throws std::system_error as a failed thread start does. Null restores the
// real start.
using TrackerThreadStarter = void (*)(std::function<void()> body);
void set_tracker_thread_starter_for_testing(TrackerThreadStarter starter);
#endif

}  // namespace velkor::desktop
