// The older pointer and keyboard tools' steps ("move_mouse", "mouse_click", "drag", "type_text",
// "press_keys"), the animated pointer move they share, the click-count rule and the clipboard step
// of typed text. Each step runs on the input thread with the worker's session (input_sessions.h);
// the executor reads the arguments and announces the action before handing a step over.
// Thread-safety: a step uses its session alone; smooth_pointer_move marks the process-wide
// "pointer synthesising" flag for its duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "desktop/desktop_platform.h"

namespace velkor::desktop {

// What a step works with: the application (only to reach the cursor overlay), the worker, the
// desktop (pointer position, clock, windows for the input policy) and the worker's session.
struct LegacyInput {
  app::App& app;
  std::string_view worker_id;
  DesktopPlatform& platform;
  InputSession& session;
};

struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A click's tool result and the pointer position read after the clicks, when it could be read.
struct ClickOutcome {
  Json result;
  std::optional<PointerPosition> pointer;
};

// Moves the pointer to (x, y) along a gentle curve, warping point by point with a 5 ms pause
// after each (4 to 48 points, about 18 a point) and reporting each point to the cursor overlay;
// a target nearer than 12 from the start is one warp. The start is the pointer's position, or the
// target itself when it cannot be read. The curve bends to one side or the other by the parity of
// the four coordinates. The last point is the target exactly. A failed warp ends the move with its
// error, the pointer left where the last warp put it.
Result<void> smooth_pointer_move(const LegacyInput& input, std::int32_t x, std::int32_t y);

// The click count of a tool's arguments: 2 for "action" "double_click", else 2 when
// "doubleClick" (else "double_click") is true, else "count" / "clickCount" / "click_count" (the
// first present) as 1 to 3 (0 counts as 1, above 3 as 3, anything but a non-negative integer as
// 1), else 1.
int normalized_click_count(const Json& args);

// Puts the text on the clipboard for pasting. Pasting is not built on this desktop, so it always
// fails with "clipboard paste typing is only implemented on Windows." and callers type instead.
Result<void> set_clipboard_text_for_paste(std::string_view text);

// The steps. Coordinates are the low 32 bits of the values given. Each answers {"ok": true,
// "output": text} or the first error: a move's error, the input's own error text, or the per-
// application input policy's refusal, checked before any input (the foreground window, and the
// window under the point that a click, the typing click or either end of a drag lands on).
Result<Json> move_mouse_step(const LegacyInput& input, std::int64_t x, std::int64_t y);
// Moves first only when both coordinates are given, else clicks where the pointer is. "right" and
// "middle" (exactly) pick those buttons, any other text the left one; clicks are 75 ms apart.
Result<ClickOutcome> mouse_click_step(const LegacyInput& input, std::optional<std::int64_t> x,
                                      std::optional<std::int64_t> y, const std::string& button, int count);
// Left button down at the start, up at the end; released again when the move to the end fails.
Result<Json> drag_step(const LegacyInput& input, std::int64_t start_x, std::int64_t start_y, std::int64_t end_x,
                       std::int64_t end_y);
// With both coordinates, moves there and clicks the left button once, then types the text.
Result<Json> type_text_step(const LegacyInput& input, std::optional<std::int64_t> x, std::optional<std::int64_t> y,
                            const std::string& text);
// Presses the keys in order and releases them in reverse. When a press fails, the keys already
// down are released (in reverse) before the error is answered; a failed release does not keep the
// others down.
Result<Json> press_keys_step(const LegacyInput& input, const std::vector<DesktopKey>& keys, const std::string& names);

}  // namespace velkor::desktop
