// "app.acknowledgeQuit": the front end says it has stopped its agents and saved, for the quit
// request it was told about. Only the id of the request in progress is recorded, so a stale or
// made-up id cannot end the host early.
#include "router/quit_commands.h"

#include <cstdint>
#include <optional>

#include "router/handlers.h"

namespace velkor::router {
namespace {

// A JSON integer that is not negative; fractions (1.0 included), texts and negatives are not ids.
std::optional<std::uint64_t> request_id_of(const Json& payload) {
  const Json* id = json_member(payload, "requestId");
  if (id == nullptr) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Result<Json> app_acknowledge_quit(app::App&, const Json& payload) {
  const auto id = request_id_of(payload);
  if (!id) return err("Missing quit requestId");
  bool acknowledged = false;
  if (*id != 0 && *id == ACTIVE_QUIT_REQUEST.load()) {
    ACKNOWLEDGED_QUIT_REQUEST.exchange(*id);
    acknowledged = true;
  }
  return Json{{"ok", acknowledged}, {"requestId", *id}};
}

}  // namespace velkor::router
