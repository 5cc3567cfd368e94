// The front end's view of the permissions document: read it, and replace it whole while telling
// every window about the new state.
#include "router/handlers.h"
#include "store/permissions.h"

namespace velkor::router {

Result<Json> permissions_list(app::App& app, const Json&) { return store::read_permissions(app); }

Result<Json> permissions_update(app::App& app, const Json& payload) {
  // An update replaces every group: one missing from the payload goes back to "granted" rather
  // than keeping its stored value.
  const Json* requested = json_member(payload, "permissions");
  Json document = requested != nullptr ? store::sanitize_permissions(*requested) : store::permissions_default();
  TRY_VOID(store::write_permissions(app, document));
  app.emit("desktop.permissions.updated", document);
  return document;
}

}  // namespace velkor::router
