// The older pointer and keyboard worker tools "move_mouse", "mouse_click", "type_text",
// "press_keys" and "drag": each reads and checks its arguments, announces what it is about to do
// to the front end's cursor overlay ("desktop:agent:cursor" with the worker's id), and runs its
// step with the worker's input session on the input thread, answering the step's result or its
// error text unchanged. The executor has already passed the permission gate and the worker's
// live-input switch.
// Argument rules: every pointer coordinate is read by coordinate_arg below; of a camelCase /
// snake_case pair the camelCase key alone counts when present; a text is a JSON string, untrimmed.
// Errors before any event: "Missing x", "Missing y", "Missing text", "Missing keys", "Unknown key
// name: {name}", "No valid keys provided", "Missing drag startX" / "startY" / "endX" / "endY".
// Thread-safety: stateless; the caller's thread waits while its step runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// A pointer coordinate, `value` being the argument's member (nullptr when the key is absent):
// none when absent; the integer when the value is a JSON number with a whole value in the signed
// 64-bit range (310 and 310.0 alike, as a front end reading window positions writes them; a place
// past the display stops at its edge); otherwise (10.5, a string, null, a value past that range)
// the error `missing`. So a click or typing never lands where the pointer happens to be when the
// caller named another place.
Result<std::optional<std::int64_t>> coordinate_arg(const Json* value, std::string_view missing);

// {"action": "move", "workerId", "x", "y"} before the move.
Result<Json> move_mouse_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                             const Json& args, const Json& session);
// "move" before the click when both "x" and "y" are given; after a successful click {"action":
// "click", "button", "count", "workerId", "x", "y"}, each coordinate the given one, else the
// pointer's after the click, else null.
Result<Json> mouse_click_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                              const Json& args, const Json& session);
// {"action": "type", "workerId", "x", "y"} (null for a coordinate not given; never the text)
// before typing.
Result<Json> type_text_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                            const Json& session);
// No event.
Result<Json> press_keys_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                             const Json& args, const Json& session);
// {"action": "drag", "endX", "endY", "startX", "startY", "workerId"} before the drag.
Result<Json> drag_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                       const Json& session);

}  // namespace velkor::worker
