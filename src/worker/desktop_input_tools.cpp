#include "worker/desktop_input_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/desktop_runtime.h"
#include "desktop/input_sessions.h"
#include "desktop/key_names.h"
#include "desktop/legacy_input.h"
#include "store/host_helpers.h"
#include "worker/tool_args.h"

namespace velkor::worker {
namespace {

constexpr const char* kCursorEvent = "desktop:agent:cursor";
// Longer texts, and texts with line breaks or tabs, would be pasted where pasting exists.
constexpr std::size_t kTypedTextLimit = 400;

// A coordinate the caller named but gave in a form that is no place on the display, answered
// with the tool's "Missing ..." text: a click or typing there must not land where the pointer is.
Result<std::int64_t> required_coordinate(const Json* value, std::string_view missing) {
  TRY(const std::optional<std::int64_t> found, coordinate_arg(value, missing));
  return required_arg(found, missing);
}

// The camelCase key decides when present, even with a value that cannot be used.
const Json* paired_member(const Json& args, std::string_view camel, std::string_view snake) {
  const Json* value = json_member(args, camel);
  return value != nullptr ? value : json_member(args, snake);
}

Json coordinate(std::optional<std::int64_t> value) { return value ? Json(*value) : Json(nullptr); }

void announce(app::App& app, Json payload) { app.emit(kCursorEvent, payload); }

std::size_t scalar_count(std::string_view text) {
  // Every scalar value has exactly one byte that is not a continuation byte.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool wants_clipboard(const Json& args, std::string_view text) {
  const Json* flag = paired_member(args, "preferClipboard", "prefer_clipboard");
  if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) return true;
  return scalar_count(text) > kTypedTextLimit || text.find_first_of("\n\r\t") != std::string_view::npos;
}

// Runs one step with the worker's session on the input thread.
template <class T>
Result<T> run_step(app::App& app, const std::string& worker_id,
                   const std::function<Result<T>(const desktop::LegacyInput&)>& step) {
  desktop::DesktopPlatform& platform = app.state().get<desktop::DesktopRuntime>().platform();
  return desktop::with_input_session<T>(platform, worker_id, [&](desktop::InputSession& session) -> Result<T> {
    return step(desktop::LegacyInput{app, worker_id, platform, session});
  });
}

// A whole number, written with or without a fraction, within what a signed 64-bit integer holds
// (the display's edge stops a place beyond it); anything else names no place.
std::optional<std::int64_t> whole_coordinate(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double n = value.get<double>();
  // 2^63 itself is a double no int64 holds.
  constexpr double kBeyond = 9223372036854775808.0;
  if (!std::isfinite(n) || std::trunc(n) != n || n < -kBeyond || n >= kBeyond) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

}  // namespace

Result<std::optional<std::int64_t>> coordinate_arg(const Json* value, std::string_view missing) {
  if (value == nullptr) return std::optional<std::int64_t>{};
  if (const auto n = whole_coordinate(*value)) return std::optional<std::int64_t>{*n};
  return err(std::string(missing));
}

Result<Json> move_mouse_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                             const Json&) {
  TRY(const std::int64_t x, required_coordinate(json_member(args, "x"), "Missing x"));
  TRY(const std::int64_t y, required_coordinate(json_member(args, "y"), "Missing y"));
  announce(app, {{"action", "move"}, {"workerId", worker_id}, {"x", x}, {"y", y}});
  return run_step<Json>(app, worker_id,
                        [&](const desktop::LegacyInput& input) { return desktop::move_mouse_step(input, x, y); });
}

Result<Json> mouse_click_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                              const Json&) {
  TRY(const auto x, coordinate_arg(json_member(args, "x"), "Missing x"));
  TRY(const auto y, coordinate_arg(json_member(args, "y"), "Missing y"));
  const std::string button = store::value_as_string(args, "button").value_or("left");
  const int count = desktop::normalized_click_count(args);
  if (x && y) announce(app, {{"action", "move"}, {"workerId", worker_id}, {"x", *x}, {"y", *y}});
  TRY(desktop::ClickOutcome clicked,
      run_step<desktop::ClickOutcome>(app, worker_id, [&](const desktop::LegacyInput& input) {
        return desktop::mouse_click_step(input, x, y, button, count);
      }));
  std::optional<std::int64_t> shown_x = x;
  std::optional<std::int64_t> shown_y = y;
  if (clicked.pointer) {
    if (!shown_x) shown_x = clicked.pointer->x;
    if (!shown_y) shown_y = clicked.pointer->y;
  }
  announce(app, {{"action", "click"},
                 {"button", button},
                 {"count", count},
                 {"workerId", worker_id},
                 {"x", coordinate(shown_x)},
                 {"y", coordinate(shown_y)}});
  return std::move(clicked.result);
}

Result<Json> type_text_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                            const Json&) {
  TRY(const std::string text, required_text(args, "text", "Missing text"));
  TRY(const auto x, coordinate_arg(json_member(args, "x"), "Missing x"));
  TRY(const auto y, coordinate_arg(json_member(args, "y"), "Missing y"));
  // The typed text stays out of the event: it goes to every window and may be a secret.
  announce(app, {{"action", "type"}, {"workerId", worker_id}, {"x", coordinate(x)}, {"y", coordinate(y)}});
  if (wants_clipboard(args, text)) {
    // Pasting is not built on this desktop, so this fails and the text is typed as usual.
    (void)desktop::set_clipboard_text_for_paste(text);
  }
  return run_step<Json>(app, worker_id,
                        [&](const desktop::LegacyInput& input) { return desktop::type_text_step(input, x, y, text); });
}

Result<Json> press_keys_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                             const Json&) {
  const Json* list = json_member(args, "keys");
  if (list == nullptr || !list->is_array()) return err("Missing keys");
  std::vector<desktop::DesktopKey> keys;
  std::string names;
  for (const Json& element : *list) {
    if (!element.is_string()) continue;
    const auto& name = element.get_ref<const std::string&>();
    if (name.empty()) continue;
    const auto key = desktop::parse_key_name(name);
    if (!key) return err("Unknown key name: " + name);
    keys.push_back(*key);
    if (!names.empty()) names += "+";
    names += name;
  }
  if (keys.empty()) return err("No valid keys provided");
  return run_step<Json>(
      app, worker_id, [&](const desktop::LegacyInput& input) { return desktop::press_keys_step(input, keys, names); });
}

Result<Json> drag_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args, const Json&) {
  TRY(const std::int64_t start_x, required_coordinate(paired_member(args, "startX", "start_x"), "Missing drag startX"));
  TRY(const std::int64_t start_y, required_coordinate(paired_member(args, "startY", "start_y"), "Missing drag startY"));
  TRY(const std::int64_t end_x, required_coordinate(paired_member(args, "endX", "end_x"), "Missing drag endX"));
  TRY(const std::int64_t end_y, required_coordinate(paired_member(args, "endY", "end_y"), "Missing drag endY"));
  announce(app, {{"action", "drag"},
                 {"endX", end_x},
                 {"endY", end_y},
                 {"startX", start_x},
                 {"startY", start_y},
                 {"workerId", worker_id}});
  return run_step<Json>(app, worker_id, [&](const desktop::LegacyInput& input) {
    return desktop::drag_step(input, start_x, start_y, end_x, end_y);
  });
}

}  // namespace velkor::worker
