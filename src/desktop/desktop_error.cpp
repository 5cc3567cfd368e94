/*
 * Builds desktop errors and turns them into JSON in layers. The code gets its wire name, payload()
 * copies it into a record with the message and flags, and to_response_value() wraps the serialised
 * record in the full answer. The factories fix the flags for their kind of error, and none of them
 * asks for elevation.
 */
#include "desktop/desktop_error.h"

#include "desktop/zizudi_write.h"

namespace velkor::desktop {

std::string_view wire_string(DesktopErrorCode code) {
  switch (code) {
    case DesktopErrorCode::kNotSupported:
      return "not_supported";
    case DesktopErrorCode::kBackendUnavailable:
      return "backend_unavailable";
    case DesktopErrorCode::kStaleState:
      return "stale_state";
    case DesktopErrorCode::kConflict:
      return "conflict";
    case DesktopErrorCode::kPermissionDenied:
      return "permission_denied";
    case DesktopErrorCode::kInvalidRequest:
      return "invalid_request";
    case DesktopErrorCode::kRuntimeStopped:
      return "runtime_stopped";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new code lacks its case.
  return "not_supported";
}

DesktopErrorPayload DesktopError::payload() const {
  return DesktopErrorPayload{std::string(wire_string(code)), message, retryable, requires_elevation};
}

Json DesktopError::payload_value() const { return to_json_value(payload()); }

Json DesktopError::to_response_value() const {
  // The message appears twice, inside "error" and as "output", so a reader of either field gets
  // the text.
  return Json{{"error", payload_value()}, {"ok", false}, {"output", message}};
}

DesktopError not_supported(std::string message) {
  // Initialised by position: message, retryable, requires_elevation, code. Swapping the two
  // booleans would still compile.
  return DesktopError{std::move(message), false, false, DesktopErrorCode::kNotSupported};
}

DesktopError backend_unavailable(std::string message) {
  return DesktopError{std::move(message), true, false, DesktopErrorCode::kBackendUnavailable};
}

DesktopError invalid_request(std::string message) {
  return DesktopError{std::move(message), false, false, DesktopErrorCode::kInvalidRequest};
}

}  // namespace velkor::desktop
