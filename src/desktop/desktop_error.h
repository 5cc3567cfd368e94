// The structured error of every desktop operation, its seven codes and its JSON answer, and
// DesktopResult, a record or such an error. A failed desktop operation answers a JSON value
// {"error", "ok": false, "output"}, not an error text.
// Thread-safety: plain value types.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json.h"
#include "desktop/zizudi_types.h"

namespace velkor::desktop {

enum class DesktopErrorCode {
  kNotSupported = 0,
  kBackendUnavailable = 1,
  kStaleState = 2,
  kConflict = 3,
  kPermissionDenied = 4,
  kInvalidRequest = 5,
  kRuntimeStopped = 6,
};

// "not_supported", "backend_unavailable", "stale_state", "conflict", "permission_denied",
// "invalid_request" or "runtime_stopped".
std::string_view wire_string(DesktopErrorCode code);

struct DesktopError {
  std::string message;
  bool retryable = false;
  bool requires_elevation = false;
  DesktopErrorCode code = DesktopErrorCode::kNotSupported;

  // The error payload record, as a result carries it in its "error" field.
  DesktopErrorPayload payload() const;
  // The error payload: {"code", "message", "requiresElevation", "retryable"}.
  Json payload_value() const;
  // {"error": payload, "ok": false, "output": message}.
  Json to_response_value() const;

  bool operator==(const DesktopError&) const = default;
};

// Not retryable, as what the backend lacks stays lacking.
DesktopError not_supported(std::string message);
// Retryable: the display or input facility may come back.
DesktopError backend_unavailable(std::string message);
DesktopError invalid_request(std::string message);

// A desktop operation's answer: its record, or a DesktopError.
template <class T>
class [[nodiscard]] DesktopResult {
 public:
  DesktopResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}             // NOLINT
  DesktopResult(DesktopError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const DesktopError& error() const& { return std::get<1>(v_); }
  DesktopError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DesktopError> v_;
};

}  // namespace velkor::desktop
