// Typed reading of IPC arguments, with the window shell's own rejection texts:
// "invalid args `{key}` for command `{command}`: {reason}", where a missing required key has the
// reason "command {command} missing required key {key}".
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_shell.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::ipc {

// How the JSON reader names a value it did not expect ("integer `5`", "string \"x\"", "map").
std::string describe_json_value(const Json& value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type_reason(const Json& found, std::string_view expected);

// The full rejection text for one argument.
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason);

// The rejection of a required argument the call lacks.
inline std::string missing_arg_text(const app::IpcCall& call, std::string_view key) {
  return invalid_arg_text(call.command, key, "command " + call.command + " missing required key " + std::string(key));
}

// Reads a required argument through `reader`, which answers a reason text when it refuses the value.
// A missing key is refused before the reader runs; null goes to the reader.
template <class T>
Result<T> read_required_arg(const app::IpcCall& call, std::string_view key,
                            const std::function<Result<T>(const Json&)>& reader) {
  const Json* v = json_member(call.args, key);
  if (v == nullptr) return err(missing_arg_text(call, key));
  auto r = reader(*v);
  if (!r.ok()) return err(invalid_arg_text(call.command, key, r.error()));
  return std::move(r).value();
}

// As read_required_arg, but the value is moved out of the call's arguments to the reader, not
// copied: a value that may run to megabytes (a whole request) is then held once while the call runs.
template <typename T>
Result<T> take_required_arg(app::IpcCall& call, std::string_view key, const std::function<Result<T>(Json&&)>& reader) {
  if (json_member(call.args, key) == nullptr) return err(missing_arg_text(call, key));
  auto r = reader(std::move(call.args.find(key).value()));
  if (!r.ok()) return err(invalid_arg_text(call.command, key, r.error()));
  return std::move(r).value();
}

Result<std::string> arg_text(const app::IpcCall& call, std::string_view key);
Result<std::optional<std::string>> arg_opt_text(const app::IpcCall& call, std::string_view key);
Result<bool> arg_bool(const app::IpcCall& call, std::string_view key);
Result<std::optional<bool>> arg_opt_bool(const app::IpcCall& call, std::string_view key);
Result<std::uint16_t> arg_u16(const app::IpcCall& call, std::string_view key);
Result<std::uint32_t> arg_u32(const app::IpcCall& call, std::string_view key);
Result<std::optional<std::vector<std::string>>> arg_opt_text_list(const app::IpcCall& call, std::string_view key);
// Any JSON value, moved out of the call's arguments; absent is refused, null is the value null.
Result<Json> take_arg_value(app::IpcCall& call, std::string_view key);

}  // namespace velkor::ipc
