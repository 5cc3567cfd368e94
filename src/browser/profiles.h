// Saved browser profiles: back one up, restore one from a backup, wipe one, and let the user pick
// a backup folder. Each function that touches a profile runs the browser automation gate first.
// Thread-safety: any thread; each call blocks its caller (file copies, a dialog).
#pragma once

#include <optional>
#include <string>

#include "browser/automation_gate.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/app.h"

namespace velkor::browser {

// {"ok": true, "path", "profilePath"} once the profile is copied into a new backup folder.
Result<Json> browser_profile_export_sync(const platform::App& app, const BrowserAutomationGate& gate,
                                         const std::optional<std::string>& session_id,
                                         const std::optional<std::string>& profile_name);

// {"ok": true, "path", "sessionId"} once the named profile is replaced by the backup's copy.
Result<Json> browser_profile_import_sync(const platform::App& app, const BrowserAutomationGate& gate,
                                         const std::string& source_path, const std::optional<std::string>& session_id);

// {"ok": true, "path", "sessionId"} once the named profile's saved folder is empty again.
Result<Json> browser_profile_reset_sync(const platform::App& app, const BrowserAutomationGate& gate,
                                        const std::optional<std::string>& session_id);

// Shows the folder chooser and describes the chosen backup ({"ok": true, "path", "profilePath",
// "name", "purpose"}), or answers {"cancelled": true, "ok": true}. No gate: nothing is touched.
Result<Json> pick_browser_profile_import();

}  // namespace velkor::browser
