/*
 * Answers the desktop commands by name: the payload, where one is needed, is read into a typed
 * request, run on the runtime with one fixed backend kind and turned into a JSON answer. An
 * unreadable payload, or an act or transaction that fails, still comes back as an answer value,
 * while an unknown name is an err. Deltas and elevation notices go out as app events before the
 * answer is returned. Worker calls get their owner filled in first and then take the same path.
 */
#include "desktop/zizudi_commands.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "desktop/desktop_texts.h"
#include "desktop/zizudi_read.h"
#include "desktop/zizudi_write.h"

namespace velkor::desktop {
namespace {

constexpr DesktopBackendKind kKind = DesktopBackendKind::kZizuDi;

// The bridge's refusal of a payload that does not read as the command's request.
Json invalid_request_answer(const std::string& reason) {
  return invalid_request(std::string(texts::kInvalidRequest) + reason).to_response_value();
}

template <class Record>
Result<Json> serialized(const Record& record, std::string_view prefix) {
  // An exception from the conversion ends here as an err that starts with the prefix.
  try {
    return to_json_value(record);
  } catch (const std::exception& e) {
    return err(std::string(prefix) + e.what());
  }
}

// The delta goes out as text written straight from the record, its keys in declared order.
void emit_delta(app::App& app, const DesktopStateDelta& delta) {
  try {
    app.emit_text(std::string(texts::kLiveDeltaEvent), to_declared_text(delta));
  } catch (const std::exception&) {
    // A failed emit changes nothing in the answer.
  }
}

void emit_optional_delta(app::App& app, const std::optional<DesktopStateDelta>& delta) {
  if (delta) emit_delta(app, *delta);
}

// Reads the payload as the request and runs the operation, or answers the refusal.
template <class Request, class Run>
Result<Json> with_request(Result<Request> request, Run&& run) {
  // The refusal is an ok Result holding the error's JSON, so callers see an answer and not a
  // failed command. run gets the request by move, and only when the payload could be read.
  if (!request.ok()) return invalid_request_answer(request.error());
  return run(std::move(request).value());
}

Result<Json> act(app::App& app, DesktopRuntime& runtime, const Json& payload) {
  return with_request(read_action_request(payload), [&](ActionRequest request) -> Result<Json> {
    auto result = runtime.execute(kKind, std::move(request));
    if (!result.ok()) {
      // The notice goes out only when the error asks for elevation; the answer carries the error
      // either way.
      emit_elevation_required_if_needed(app, "desktop.act", result.error());
      return result.error().to_response_value();
    }
    emit_optional_delta(app, result.value().delta);
    return desktop_response(result);
  });
}

Result<Json> transaction(app::App& app, DesktopRuntime& runtime, const Json& payload) {
  // The transaction may come wrapped under "transaction" or as the payload itself. When the member
  // is there, only it is read, whatever stands beside it.
  const Json* inner = json_member(payload, "transaction");
  auto request = read_desktop_transaction(inner != nullptr ? *inner : payload);
  if (!request.ok()) {
    // A payload that does not read as a transaction is a failure like any other: it requires no
    // elevation, so no event goes out.
    return invalid_request_answer(request.error());
  }
  auto result = runtime.transaction(kKind, std::move(request).value());
  if (!result.ok()) {
    emit_elevation_required_if_needed(app, "desktop.transaction", result.error());
    return result.error().to_response_value();
  }
  const TransactionResult& value = result.value();
  emit_optional_delta(app, value.delta);
  // A transaction can succeed as a call and still carry an error in its record. The failure branch
  // above does not see that one, so its elevation notice is sent from here, after the delta.
  if (value.error && value.error->requires_elevation) {
    app.emit(std::string(texts::kElevationRequiredEvent), Json{{"message", value.error->message},
                                                               {"retryable", value.error->retryable},
                                                               {"toolName", "desktop.transaction"}});
  }
  return desktop_response(result);
}

Result<Json> observe(app::App& app, DesktopRuntime& runtime, const Json& payload) {
  return with_request(read_observe_request(payload), [&](ObserveRequest request) -> Result<Json> {
    auto result = runtime.observe(kKind, std::move(request));
    // A successful observation emits its delta even when it holds no changes; a failed one emits
    // nothing.
    if (result.ok()) emit_delta(app, result.value().delta);
    return desktop_response(result);
  });
}

Result<Json> watch(app::App& app, DesktopRuntime& runtime, const Json& payload) {
  return with_request(read_watch_request(payload), [&](WatchRequest request) -> Result<Json> {
    auto result = runtime.watch(kKind, std::move(request));
    // A watch that ran out of time has no delta and so emits nothing.
    if (result.ok()) emit_optional_delta(app, result.value().delta);
    return desktop_response(result);
  });
}

Result<Json> crop(app::App& app, DesktopRuntime& runtime, const Json& payload) {
  return with_request(read_crop_request(payload), [&](CropRequest request) -> Result<Json> {
    // Only the capture runs inside the wrapper: the payload is read before it and the answer built
    // after it. The request is moved into the call, so the wrapper must not run it twice.
    auto result = with_hud_hidden_for_capture(app, [&] { return runtime.crop(kKind, std::move(request)); });
    return desktop_response(result);
  });
}

}  // namespace

void emit_elevation_required_if_needed(app::App& app, std::string_view tool_name, const DesktopError& error) {
  if (!error.requires_elevation) return;
  app.emit(std::string(texts::kElevationRequiredEvent),
           Json{{"message", error.message}, {"retryable", error.retryable}, {"toolName", std::string(tool_name)}});
}

Result<Json> desktop_runtime_command(app::App& app, std::string_view name, Json payload) {
  DesktopRuntime& runtime = app.state().get<DesktopRuntime>();
  // Names match exactly, letter case included. Capabilities and health ignore the payload.
  if (name == "desktop.act") return act(app, runtime, payload);
  if (name == "desktop.capabilities") {
    return serialized(runtime.backend(kKind).capabilities(), texts::kSerializeCapabilities);
  }
  if (name == "desktop.crop") return crop(app, runtime, payload);
  if (name == "desktop.inspect") {
    return with_request(read_inspect_request(payload), [&](InspectRequest request) {
      return desktop_response(runtime.inspect(kKind, std::move(request)));
    });
  }
  if (name == "desktop.live.health") return serialized(runtime.health(kKind), texts::kSerializeHealth);
  if (name == "desktop.observe") return observe(app, runtime, payload);
  if (name == "desktop.query") {
    return with_request(read_query_request(payload), [&](QueryRequest request) {
      return desktop_response(runtime.query(kKind, std::move(request)));
    });
  }
  if (name == "desktop.transaction") return transaction(app, runtime, payload);
  if (name == "desktop.watch") return watch(app, runtime, payload);
  return err(std::string(texts::kUnsupportedCommand) + std::string(name));
}

Result<Json> desktop_runtime_worker_tool(app::App& app, const std::string& worker_id, std::string_view tool_name,
                                         const Json& args) {
  Json payload = args;
  const auto fill_owner = [&](Json& object) {
    if (!object.contains("ownerWorkerId")) object["ownerWorkerId"] = worker_id;
  };
  if (payload.is_object() && tool_name == "desktop.act") fill_owner(payload);
  if (payload.is_object() && tool_name == "desktop.transaction") {
    const auto inner = payload.find("transaction");
    // The owner has to go where transaction reads it: for worker w1, a payload with an object
    // under "transaction" gets ownerWorkerId "w1" inside that object, and a bare transaction gets
    // it at the top. An owner already named there is kept, and payloads that are not objects pass
    // on unchanged.
    fill_owner(inner != payload.end() && inner->is_object() ? *inner : payload);
  }
  return desktop_runtime_command(app, tool_name, std::move(payload));
}

}  // namespace velkor::desktop
