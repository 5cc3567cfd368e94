// The front end's scheduled tasks document: read it in its normal shape, or replace it whole.
#include "router/handlers.h"
#include "store/scheduled_tasks.h"

namespace velkor::router {

Result<Json> scheduled_tasks_list(app::App& app, const Json&) { return store::read_scheduled_tasks_document(app); }

Result<Json> scheduled_tasks_save_all(app::App& app, const Json& payload) {
  const Json* document = json_member(payload, "document");
  if (document == nullptr) return err("Missing scheduled tasks document.");
  Json stored;
  if (document->is_array()) {
    stored = Json{{"version", 1}, {"tasks", *document}};
  } else if (document->is_object()) {
    // Taken as sent: the front end owns "version" and "tasks"; reads give them their shape.
    stored = *document;
  } else {
    return err("Scheduled tasks document must be an object or array.");
  }
  TRY_VOID(store::write_scheduled_tasks_document(app, stored));
  return Json{{"ok", true}};
}

}  // namespace velkor::router
