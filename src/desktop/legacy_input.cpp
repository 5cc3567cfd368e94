/*
 * Carries out the older pointer and keyboard steps through one worker's input session. The click,
 * drag, typing and key steps ask the input policy before they send anything, so a refusal leaves
 * pointer, buttons and keys untouched. Pointer travel goes through smooth_pointer_move, which
 * splits a longer move into paused warps and reports each to the cursor overlay. The first error
 * ends a step, and the drag and key steps let go of what they hold before answering a failure
 * part-way.
 */
#include "desktop/legacy_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "desktop/cursor_overlay.h"
#include "desktop/input_policy.h"
#include "desktop/zizudi_backend.h"

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;

constexpr double kSingleWarpBelow = 12;  // a move shorter than this is one warp
constexpr double kDistancePerPoint = 18;
constexpr double kMinPoints = 4;
// Reached at 47 * 18 = 846 and beyond; from there the points spread further apart instead of
// growing in number, so the pauses of one move add up to at most 48 * 5 = 240 ms.
constexpr double kMaxPoints = 48;
constexpr auto kPointPause = 5ms;
constexpr auto kClickGap = 75ms;

Json tool_result(std::string output) { return Json{{"ok", true}, {"output", std::move(output)}}; }

// A coordinate as a screen point: beyond the 32-bit range it stops at the nearest edge of that
// range, so a huge value never wraps round to a point on the screen (x 4294967396 is not x 100).
std::int32_t saturate32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A failed read becomes an empty value, not an error, so a move or click can still go ahead
// without knowing where the pointer is.
std::optional<PointerPosition> pointer_now(DesktopPlatform& platform) {
  auto position = platform.pointer_position();
  if (!position.ok()) return std::nullopt;
  return PointerPosition{round_pixel(position->x), round_pixel(position->y)};
}

// The input policy's refusal as the step's error text.
Result<void> authorize(const LegacyInput& input, std::optional<PointerPosition> point) {
  std::optional<DesktopPlatform::Point> at;
  if (point) at = DesktopPlatform::Point{static_cast<double>(point->x), static_cast<double>(point->y)};
  if (auto refused = authorize_desktop_input(input.platform, at)) return err(std::move(refused->message));
  return ok();
}

// The overlay is told only after the session accepted the warp, so it is not sent a point whose
// warp failed.
Result<void> warp(const LegacyInput& input, std::int32_t x, std::int32_t y) {
  TRY_VOID(input.session.warp_pointer(x, y));
  update_screen_control_cursor(input.app, input.worker_id, x, y);
  return ok();
}

Result<void> click(const LegacyInput& input, PointerButton button) {
  TRY_VOID(input.session.button(button, PressDirection::kPress));
  return input.session.button(button, PressDirection::kRelease);
}

// Keys go up in reverse order; every one is tried, and the first failure is answered.
Result<void> release_keys(const LegacyInput& input, const std::vector<DesktopKey>& keys, std::size_t down) {
  Result<void> first = ok();
  // Counts down with an unsigned index: the test comes before the decrement, so down = 3 visits 2,
  // 1, 0 and down = 0 visits nothing.
  for (std::size_t i = down; i-- > 0;) {
    auto released = input.session.key(keys[i], PressDirection::kRelease);
    if (!released.ok() && first.ok()) first = std::move(released);
  }
  return first;
}

}  // namespace

Result<void> smooth_pointer_move(const LegacyInput& input, std::int32_t x, std::int32_t y) {
  // Lives until the function returns, so the early returns on a short move or a failed warp end
  // the mark too.
  const PointerSynthesizing synthesizing;
  // With an unreadable position the start equals the target, the distance is 0, and the move
  // becomes the single warp below.
  const PointerPosition start = pointer_now(input.platform).value_or(PointerPosition{x, y});
  const double x0 = start.x;
  const double y0 = start.y;
  const double mx = static_cast<double>(x) - x0;
  const double my = static_cast<double>(y) - y0;
  const double d = std::hypot(mx, my);
  // This return also keeps d away from zero for the divisions by d below.
  if (d < kSingleWarpBelow) return warp(input, x, y);

  // A distance of 100 gives ceil(5.56) = 6 points; anything up to 72 gives the minimum of 4.
  const int n = static_cast<int>(std::clamp(std::ceil(d / kDistancePerPoint), kMinPoints, kMaxPoints));
  // The side of the bend follows the coordinates' parity, so repeated moves do not all bow alike.
  const bool other_side = ((x ^ y ^ start.x ^ start.y) & 1) != 0;
  // The offset of the bend grows with distance: 100 gives 13, while short moves are raised to 8
  // and those beyond about 415 are held at 54.
  double bend = std::clamp(0.13 * d, 8.0, 54.0);
  if (other_side) bend = -bend;
  // (vx, vy) is perpendicular to the move and as long as the bend. From (0,0) to (100,0) it is
  // (0,13), which puts the control points at (24,13) and (74,-5.85): the second lies on the other
  // side of the straight line, so the path is a slight S.
  const double vx = -my / d * bend;
  const double vy = mx / d * bend;
  const double c1x = x0 + 0.24 * mx + vx;
  const double c1y = y0 + 0.24 * my + vy;
  const double c2x = x0 + 0.74 * mx - 0.45 * vx;
  const double c2y = y0 + 0.74 * my - 0.45 * vy;

  for (int t = 1; t <= n; ++t) {
    const double w = std::min(1.0, static_cast<double>(t) / n);
    // Eases in and out: with 4 points the first has w = 0.25 but e = 0.156, so steps are short at
    // both ends and long in the middle. At t = n, e is exactly 1, the other weights vanish and the
    // last warp is the target itself.
    const double e = std::clamp(w * w * (3 - 2 * w), 0.0, 1.0);
    const double u = 1 - e;
    const double a = u * u * u;
    const double b = 3 * u * u * e;
    const double c = 3 * u * e * e;
    const double f = e * e * e;
    const std::int32_t px = round_pixel(a * x0 + b * c1x + c * c2x + f * x);
    const std::int32_t py = round_pixel(a * y0 + b * c1y + c * c2y + f * y);
    TRY_VOID(warp(input, px, py));
    // Also pauses after the last point, so a press that follows a curved move comes at least one
    // pause after the pointer arrives.
    input.platform.sleep_for(kPointPause);
  }
  return ok();
}

int normalized_click_count(const Json& args) {
  const Json* action = json_member(args, "action");
  if (action != nullptr && action->is_string() && action->get<std::string>() == "double_click") return 2;
  // A present "doubleClick" decides alone, even when it is not true.
  const Json* double_click = json_member(args, "doubleClick");
  // The other spelling is read only when the first is absent: "doubleClick" false with
  // "double_click" true does not give 2 but goes on to the counts.
  if (double_click == nullptr) double_click = json_member(args, "double_click");
  if (double_click != nullptr && double_click->is_boolean() && double_click->get<bool>()) return 2;
  const Json* count = nullptr;
  // The first key present wins whatever its type, so "count" as the string "2" beside "clickCount"
  // 3 answers 1.
  for (const char* key : {"count", "clickCount", "click_count"}) {
    count = json_member(args, key);
    if (count != nullptr) break;
  }
  if (count == nullptr || !count->is_number_integer()) return 1;
  // Unsigned values are clamped in their own type, since one above the signed 64-bit maximum would
  // not fit the signed read below. 0 becomes 1 and 7 becomes 3.
  if (count->is_number_unsigned())
    return static_cast<int>(std::clamp<std::uint64_t>(count->get<std::uint64_t>(), 1, 3));
  const auto n = count->get<std::int64_t>();
  return n < 0 ? 1 : static_cast<int>(std::clamp<std::int64_t>(n, 1, 3));
}

Result<void> set_clipboard_text_for_paste(std::string_view) {
  return err("clipboard paste typing is only implemented on Windows.");
}

Result<Json> move_mouse_step(const LegacyInput& input, std::int64_t x, std::int64_t y) {
  TRY_VOID(smooth_pointer_move(input, saturate32(x), saturate32(y)));
  // Reports the coordinates as given, which differ from the point reached when saturate32 had to
  // limit them.
  return tool_result("Moved mouse to " + std::to_string(x) + "," + std::to_string(y));
}

Result<ClickOutcome> mouse_click_step(const LegacyInput& input, std::optional<std::int64_t> x,
                                      std::optional<std::int64_t> y, const std::string& button, int count) {
  // One coordinate alone is ignored and the click stays where the pointer is.
  const bool moves = x && y;
  // The click lands at the point given, else wherever the pointer is.
  const std::optional<PointerPosition> lands =
      moves ? std::optional(PointerPosition{saturate32(*x), saturate32(*y)}) : pointer_now(input.platform);
  // Comes before the move so that a refused click does not shift the pointer. If the pointer could
  // not be read, no point is passed and the policy has only its window check without a point.
  TRY_VOID(authorize(input, lands));
  if (moves) TRY_VOID(smooth_pointer_move(input, saturate32(*x), saturate32(*y)));
  const PointerButton which = button == "right"    ? PointerButton::kRight
                              : button == "middle" ? PointerButton::kMiddle
                                                   : PointerButton::kLeft;
  for (int i = 0; i < count; ++i) {
    // Waits only between clicks: three clicks pause twice, 150 ms in all.
    if (i > 0) input.platform.sleep_for(kClickGap);
    TRY_VOID(click(input, which));
  }
  const char* label = count == 2 ? "Double-clicked" : count == 3 ? "Triple-clicked" : "Clicked";
  // Reads the pointer again instead of repeating the requested point; a failed read leaves it
  // empty and the click still succeeds.
  return ClickOutcome{tool_result(std::string(label) + " " + button + " mouse button"), pointer_now(input.platform)};
}

Result<Json> drag_step(const LegacyInput& input, std::int64_t start_x, std::int64_t start_y, std::int64_t end_x,
                       std::int64_t end_y) {
  TRY_VOID(authorize(input, PointerPosition{saturate32(start_x), saturate32(start_y)}));
  // The end is checked before the button goes down, so a refused destination cannot leave a drag
  // half done.
  TRY_VOID(authorize(input, PointerPosition{saturate32(end_x), saturate32(end_y)}));
  TRY_VOID(smooth_pointer_move(input, saturate32(start_x), saturate32(start_y)));
  TRY_VOID(input.session.button(PointerButton::kLeft, PressDirection::kPress));
  if (auto moved = smooth_pointer_move(input, saturate32(end_x), saturate32(end_y)); !moved.ok()) {
    // A button left down would drag whatever the user touches next.
    (void)input.session.button(PointerButton::kLeft, PressDirection::kRelease);
    return err(std::move(moved).error());
  }
  TRY_VOID(input.session.button(PointerButton::kLeft, PressDirection::kRelease));
  return tool_result("Dragged with left mouse button");
}

Result<Json> type_text_step(const LegacyInput& input, std::optional<std::int64_t> x, std::optional<std::int64_t> y,
                            const std::string& text) {
  const bool moves = x && y;
  std::optional<PointerPosition> point;
  if (moves) point = PointerPosition{saturate32(*x), saturate32(*y)};
  // Without both coordinates the point stays empty, and no window is checked by position.
  TRY_VOID(authorize(input, point));
  if (moves) {
    TRY_VOID(smooth_pointer_move(input, point->x, point->y));
    // The click precedes the text, and if it fails nothing is typed.
    TRY_VOID(click(input, PointerButton::kLeft));
  }
  TRY_VOID(input.session.type_text(text));
  return tool_result("Typed text into active window");
}

Result<Json> press_keys_step(const LegacyInput& input, const std::vector<DesktopKey>& keys, const std::string& names) {
  TRY_VOID(authorize(input, std::nullopt));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // At a failure i is the number of keys already down: if the third of ctrl, shift, t fails, i
    // is 2 and shift, then ctrl, go up. The press error is answered, not any release error.
    if (auto pressed = input.session.key(keys[i], PressDirection::kPress); !pressed.ok()) {
      // A modifier left down would change every key the user types next.
      (void)release_keys(input, keys, i);
      return err(std::move(pressed).error());
    }
  }
  // After a full press a failed release does become the answer, though the remaining keys have
  // been tried by then.
  TRY_VOID(release_keys(input, keys, keys.size()));
  return tool_result("Pressed keys " + names);
}

}  // namespace velkor::desktop
