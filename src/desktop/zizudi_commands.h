// The ZizuDI command bridge: carries the router's nine "desktop." commands and the worker tools
// of the same names to the desktop runtime's ZizuDI backend. It reads the request from the
// payload, hides the Screen Control overlays around a crop, emits "desktop.live.delta" and
// "desktop:elevation:required", and answers the result record itself as a JSON value, or a
// failed operation's {"error", "ok": false, "output"} value. Only an unsupported name and a
// result that cannot be written are error texts.
// Thread-safety: any thread; a command blocks its caller while it runs; the bridge keeps no state.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "desktop/capture_overlays.h"
#include "desktop/desktop_error.h"
#include "desktop/desktop_runtime.h"
#include "desktop/desktop_texts.h"
#include "desktop/zizudi_write.h"

namespace velkor::desktop {

inline constexpr std::array<std::string_view, 9> kZizuDiCommands = {
    "desktop.act",     "desktop.capabilities", "desktop.crop",        "desktop.inspect", "desktop.live.health",
    "desktop.observe", "desktop.query",        "desktop.transaction", "desktop.watch",
};

// Runs one of the nine commands (matched exactly) on the managed runtime's ZizuDI backend. A
// name outside the nine fails with "Unsupported ZizuDI command: {name}"; a payload that does not
// read as the command's request answers the invalid_request failure "Invalid ZizuDI request:
// {reason}" without calling the runtime.
Result<Json> desktop_runtime_command(app::App& app, std::string_view name, Json payload);

// The worker tool of the same name: "desktop.act" (at the top level) and "desktop.transaction"
// (inside an object "transaction" member, else at the top level) get "ownerWorkerId" = the worker
// id when the key is absent; an existing key keeps its value whatever its type. Then answers
// what the command answers.
Result<Json> desktop_runtime_worker_tool(app::App& app, const std::string& worker_id, std::string_view tool_name,
                                         const Json& args);

// The answer of a desktop operation: the bare record as a JSON value, or the DesktopError's
// failure value. A record that cannot be written answers "Failed to serialize ZizuDI response:
// {reason}".
template <class Record>
Result<Json> desktop_response(const DesktopResult<Record>& result) {
  if (!result.ok()) return result.error().to_response_value();
  try {
    return to_json_value(result.value());
  } catch (const std::exception& e) {
    return err(std::string(texts::kSerializeResponse) + e.what());
  }
}

// Emits "desktop:elevation:required" {"message", "retryable", "toolName"} when the error requires
// elevation; nothing otherwise.
void emit_elevation_required_if_needed(app::App& app, std::string_view tool_name, const DesktopError& error);

// Runs one capture with the overlays hidden (counted across concurrent captures: see
// CaptureOverlays) and answers the step's result, success or failure alike.
template <class Step>
auto with_hud_hidden_for_capture(app::App& app, Step&& step) -> decltype(std::forward<Step>(step)()) {
  CaptureOverlays::Hold hold(app.state().get<DesktopRuntime>().overlays(), app.shell());
  return std::forward<Step>(step)();
}

}  // namespace velkor::desktop
