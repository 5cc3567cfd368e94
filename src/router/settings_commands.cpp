// The front end's settings screen: read the whole document, or replace it whole.
#include "router/handlers.h"
#include "store/settings.h"

namespace velkor::router {

Result<Json> settings_read(app::App& app, const Json&) { return store::read_settings(app); }

// Any value under "settings" is stored as sent, null included; only a payload without the key
// resets every setting to its default.
Result<Json> settings_write(app::App& app, const Json& payload) {
  const Json* settings = json_member(payload, "settings");
  return store::update_settings(app, settings != nullptr ? *settings : store::settings_default());
}

}  // namespace velkor::router
