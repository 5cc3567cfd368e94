/*
 * Serves older screenshot and input tool calls by rebuilding them as typed requests on one fixed
 * backend. The tool name picks the path: a capture builds a crop, runs it, renames the answer's
 * keys and may add an observation, while an input call branches on its action string. Other names
 * pass on to the command bridge. Malformed optional arguments are mostly treated as not given, but
 * an unreadable rect or a missing action ends the call. A failed desktop operation still travels
 * as an ordinary JSON value, so callers must look inside the answer and not only at the Result.
 */
#include "desktop/zizudi_compat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/text.h"
#include "desktop/desktop_runtime.h"
#include "desktop/window_control.h"
#include "desktop/zizudi_backend.h"
#include "desktop/zizudi_commands.h"
#include "desktop/zizudi_read.h"
#include "desktop/zizudi_write.h"

namespace velkor::desktop {
namespace {

// Capabilities, crop, observation and scroll all use this kind, so "captureWindowSupported"
// describes the same backend that took the picture.
constexpr DesktopBackendKind kCompatKind = DesktopBackendKind::kZizuDi;

// Returned as an error text with the reader's reason appended, unlike the two input messages
// below, which go out inside a failure value.
constexpr std::string_view kInvalidCaptureRect = "Invalid window capture rect: ";
constexpr std::string_view kInputRequiresAction = "desktop.input requires action.";
constexpr std::string_view kActionNotRepresentedPrefix = "desktop.input action ";
constexpr std::string_view kActionNotRepresentedSuffix =
    " is not represented in the PR 1 ZizuDI compatibility adapter.";

// The observation a capture carries: windows and nodes, no picture (the capture is the picture).
constexpr std::uint64_t kObservationLimit = 120;

// Wheel lines a scroll without "vertical" or "horizontal" moves: "amount" (its size), 3 when it
// is not given, never fewer than 1 or more than 8.
constexpr double kDefaultScrollLines = 3;
// The floor makes an amount of 0 or 0.4 still move one line. These bounds apply to "amount" only,
// not to explicit "vertical" or "horizontal" numbers.
constexpr double kMinScrollLines = 1;
constexpr double kMaxScrollLines = 8;

// The first of the two keys that is present (whatever its value); none when neither is.
const Json* first_present(const Json& args, std::string_view key, std::string_view fallback) {
  // Presence alone decides, so a first key of the wrong type hides a good fallback: {"maxWidth":
  // "800", "max_width": 600} yields the string, which size_limit then drops.
  if (const Json* value = json_member(args, key)) return value;
  return json_member(args, fallback);
}

// An integer from 1 to 4294967295; anything else counts as not given.
std::optional<std::uint32_t> size_limit(const Json* value) {
  // A fraction form such as 800.0 is stored as a float and counts as not given.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned storage is read as unsigned, because a value above the signed 64-bit maximum would
  // turn negative otherwise. The range is checked before narrowing, so 4294967296 is dropped and
  // not cut down to 0.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number < 1 || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  const auto number = value->get<std::int64_t>();
  if (number < 1 || number > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Turns the numeric "monitor_index" into the text id a crop request takes: 1 becomes "1". A
// negative, fractional or non-numeric index leaves the request without a monitor.
std::optional<std::string> monitor_id(const Json& args) {
  const Json* value = json_member(args, "monitor_index");
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  const auto number = value->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return std::to_string(number);
}

// Unlike first_present, this skips a key of the wrong type: {"windowId": 7, "window_id": "w1"}
// gives "w1". The text is not trimmed, and an empty string counts as given.
std::optional<std::string> window_id(const Json& args) {
  for (const auto key : {"windowId", "window_id"}) {
    const Json* value = json_member(args, key);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

// On by default: only a boolean false switches it off, so 0 or "false" leaves the observation in.
bool observation_wanted(const Json& args) {
  const Json* value = first_present(args, "includeObservation", "include_observation");
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

// The first of the keys that holds a number.
const Json* first_number(const Json& object, std::initializer_list<std::string_view> keys) {
  // The pointer refers into the object, so a caller that goes on to insert keys must copy the
  // value first.
  for (const auto key : keys) {
    const Json* value = json_member(object, key);
    if (value != nullptr && value->is_number()) return value;
  }
  return nullptr;
}

// Only presence counts: a key that holds null or an unexpected type is left as it is.
void add_if_absent(Json& object, const char* key, const Json& value) {
  if (!object.contains(key)) object[key] = value;
}

// Error texts come from an unreadable rect or a crop record that cannot be written. A failed crop
// is a value, so it passes through the same normalizing and observation steps as a picture.
Result<Json> capture(app::App& app, std::string_view tool_name, const Json& args) {
  DesktopRuntime& runtime = app.state().get<DesktopRuntime>();
  const bool capture_window = runtime.backend(kCompatKind).capabilities().capture_window;

  CropRequest request;
  request.monitor_id = monitor_id(args);
  request.format = tool_name == "computer.vision" ? "jpeg" : "png";
  // An unreadable rect stops the call before anything is captured, so the caller never gets a
  // different area than the one asked for.
  if (const Json* rect = json_member(args, "rect")) {
    auto read = read_desktop_rect(*rect);
    if (!read.ok()) return err(std::string(kInvalidCaptureRect) + read.error());
    request.rect = *read;
  }
  // The window becomes a selector target that carries nothing but its id; the true is the
  // selector's requireUnique flag.
  if (auto id = window_id(args)) {
    DesktopSelector selector;
    selector.window_id = std::move(*id);
    request.target = DesktopTarget{DesktopTarget::Selector{std::move(selector), true}};
  }
  request.max_width = size_limit(first_present(args, "maxWidth", "max_width"));
  request.max_height = size_limit(first_present(args, "maxHeight", "max_height"));

  // The overlays stay hidden for the crop alone; the hold ends before the pointer and the
  // observation are read. The request is moved from here and must not be used afterwards.
  auto cropped = with_hud_hidden_for_capture(app, [&] { return runtime.crop(kCompatKind, std::move(request)); });
  TRY(Json answer, desktop_response(cropped));
  if (!answer.is_object()) return answer;
  normalize_zizudi_capture_response(answer, capture_window);

  // The switch covers the pointer position as well as the observation. Both are best effort: if
  // either fails, its key is missing and the capture is still answered.
  if (observation_wanted(args)) {
    if (auto pointer = runtime.platform().pointer_position(); pointer.ok()) {
      answer["cursorPosition"] = Json{{"x", round_pixel(pointer->x)}, {"y", round_pixel(pointer->y)}};
    }
    ObserveRequest observe;
    observe.include_windows = true;
    observe.include_nodes = true;
    observe.include_visual = false;
    observe.limit = kObservationLimit;
    auto observed = runtime.observe(kCompatKind, std::move(observe));
    if (observed.ok()) {
      try {
        // The right side of the assignment is evaluated first, so a throw leaves no empty
        // "observation" key behind.
        answer["observation"] = to_json_value(observed.value());
      } catch (const std::exception&) {
        // An observation that cannot be written is left out, like a failed one.
      }
    }
  }
  return answer;
}

// Wraps the error as a successful Result, the same shape desktop_response gives a failed
// operation.
Json action_failure(DesktopError error) { return error.to_response_value(); }

// Settles each axis separately: a number in "horizontal" or "vertical" wins for its axis, with
// sign and size kept, else "direction" and "amount" decide. For example, amount -20 with direction
// "left" becomes 20, is clamped to 8, and gives horizontal -8 and vertical 0.
Result<Json> scroll(DesktopRuntime& runtime, const std::string& worker_id, const Json& args) {
  const Json* amount_value = json_member(args, "amount");
  double amount = amount_value != nullptr && amount_value->is_number() ? std::fabs(amount_value->get<double>())
                                                                       : kDefaultScrollLines;
  amount = std::clamp(amount, kMinScrollLines, kMaxScrollLines);
  const Json* direction_value = json_member(args, "direction");
  // Directions are compared exactly, so "Left" matches none and adds no movement on either axis.
  const std::string direction =
      direction_value != nullptr && direction_value->is_string() ? direction_value->get<std::string>() : "down";

  const Json* horizontal_value = json_member(args, "horizontal");
  double horizontal = 0;
  if (horizontal_value != nullptr && horizontal_value->is_number()) {
    horizontal = horizontal_value->get<double>();
  } else if (direction == "right") {
    horizontal = amount;
  } else if (direction == "left") {
    horizontal = -amount;
  }
  // Positive wheel lines scroll down on this desktop (button 5), so "down" is the positive way.
  const Json* vertical_value = json_member(args, "vertical");
  double vertical = 0;
  if (vertical_value != nullptr && vertical_value->is_number()) {
    vertical = vertical_value->get<double>();
  } else if (direction == "down") {
    vertical = amount;
  } else if (direction == "up") {
    vertical = -amount;
  }

  ActionRequest request;
  request.owner_worker_id = worker_id;
  request.action.variant = DesktopAction::Scroll{std::nullopt, horizontal, vertical};
  return desktop_response(runtime.execute(kCompatKind, std::move(request)));
}

// The order matters: legacy actions re-enter the executor before the runtime is looked up, window
// actions need only its platform, and scroll alone builds a backend request here.
Result<Json> input(app::App& app, const std::string& worker_id, const Json& args, const ReenterWorkerTool& reenter) {
  const Json* action_value = json_member(args, "action");
  if (action_value == nullptr || !action_value->is_string()) {
    return action_failure(invalid_request(std::string(kInputRequiresAction)));
  }
  // A reference into the arguments, valid because they are only read during the call.
  const std::string& action = action_value->get_ref<const std::string&>();
  for (const auto legacy : {"drag", "move_mouse", "mouse_click", "type_text", "press_keys"}) {
    if (action == legacy) return reenter(legacy);
  }
  // The click tool reads the action itself and clicks twice.
  if (action == "double_click") return reenter("mouse_click");
  DesktopRuntime& runtime = app.state().get<DesktopRuntime>();
  DesktopPlatform& platform = runtime.platform();
  if (action == "launch_app") return launch_desktop_app(platform, args);
  if (action == "focus_window") return focus_desktop_window(platform, args);
  if (action == "close_window") return close_desktop_window(platform, args);
  if (action == "minimize_window") return minimize_desktop_window(platform, args);
  if (action == "scroll") return scroll(runtime, worker_id, args);
  return action_failure(
      not_supported(std::string(kActionNotRepresentedPrefix) + action + std::string(kActionNotRepresentedSuffix)));
}

}  // namespace

std::optional<std::string> capture_string_field(const Json* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr) return std::nullopt;
  for (const auto key : keys) {
    const Json* value = json_member(*object, key);
    if (value == nullptr || !value->is_string()) continue;
    const std::string_view trimmed = trim_unicode(value->get_ref<const std::string&>());
    // The first string found ends the search even when blank: {"contentType": " ", "mimeType":
    // "image/png"} gives none.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Given a crop with "dataBase64", "format": "jpeg", "width": 800 and "height": 600, this adds both
// base64 keys, "image/jpeg", the four size keys and an 800 by 600 "physicalSize". An answer
// without picture, format or size keys gains only the support flag and "image/png".
void normalize_zizudi_capture_response(Json& answer, bool capture_window_supported) {
  if (!answer.is_object()) return;
  answer["captureWindowSupported"] = capture_window_supported;

  if (auto base64 =
          capture_string_field(&answer, {"screenshotBase64", "dataBase64", "data_base64", "imageBase64", "base64"})) {
    add_if_absent(answer, "screenshotBase64", *base64);
    add_if_absent(answer, "base64", *base64);
  }

  const std::string format = capture_string_field(&answer, {"format"}).value_or("png");
  std::string content_type;
  if (auto given = capture_string_field(&answer, {"contentType", "content_type", "mimeType"})) {
    content_type = std::move(*given);
  } else {
    const std::string folded = ascii_lower(trim_unicode(format));
    content_type = folded == "jpeg" || folded == "jpg" ? "image/jpeg" : "image/png";
  }
  add_if_absent(answer, "contentType", content_type);

  if (const Json* width = first_number(answer, {"width", "screenshotWidth", "screenWidth"})) {
    // Copied because the pointer leads into the very object that the next calls insert into.
    const Json value = *width;
    add_if_absent(answer, "screenWidth", value);
    add_if_absent(answer, "screenshotWidth", value);
  }
  if (const Json* height = first_number(answer, {"height", "screenshotHeight", "screenHeight"})) {
    const Json value = *height;
    add_if_absent(answer, "screenHeight", value);
    add_if_absent(answer, "screenshotHeight", value);
  }
  // Must run after the size keys are filled in, since it reads them; with only one dimension
  // known, no "physicalSize" is added.
  if (!answer.contains("physicalSize") && answer.contains("screenWidth") && answer.contains("screenHeight")) {
    answer["physicalSize"] = Json{{"width", answer["screenWidth"]}, {"height", answer["screenHeight"]}};
  }
}

Result<Json> zizudi_compat_worker_tool(app::App& app, const std::string& worker_id, std::string_view tool_name,
                                       const Json& args, const ReenterWorkerTool& reenter) {
  if (tool_name == "desktop.capture" || tool_name == "computer.vision") return capture(app, tool_name, args);
  if (tool_name == "desktop.input") return input(app, worker_id, args, reenter);
  return desktop_runtime_worker_tool(app, worker_id, tool_name, args);
}

}  // namespace velkor::desktop
