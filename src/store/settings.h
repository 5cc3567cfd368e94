// The settings document "settings.json": its 40 defaults, the reader that completes and migrates
// a stored document, and the writer that replaces it whole. "mcpServers" mirrors "mcp.json".
// Thread-safety: any thread. read_settings and update_settings each hold the PathLock of
// "settings.json" for their whole run, and take the lock of "mcp.json" only inside it.
//
// Lock order: the lock of "settings.json" before the lock of "mcp.json", never the reverse. A
// thread holding the lock of "mcp.json" must not call read_settings or update_settings.
//
// A caller that reads the document, changes it and writes it back uses change_settings, which
// holds the lock across the read and the write; otherwise a concurrent writer's change between
// the two is silently lost.
#pragma once

#include <filesystem>
#include <functional>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

// The product's web site origin, base of the backend endpoints the host calls.
inline constexpr const char* kDefaultSiteUrl = "https://velkor.app";

// Where the managed browser's profile folder would be; the browser subsystem owns that layout and
// registers it at start-up. Until one is registered the profile migration does not apply.
using ManagedBrowserProfileDir = std::function<Result<std::filesystem::path>(const app::App& app)>;
void set_managed_browser_profile_dir(ManagedBrowserProfileDir lookup);

// A fresh default document with all 40 keys.
Json settings_default();

// "settings.json" in the runtime folder (the folder is created, the file is not).
Result<std::filesystem::path> settings_path(const app::App& app);

// The current document, completed with defaults and migrated; "mcpServers" comes from "mcp.json",
// which is created from the document when missing. Rewrites "settings.json" (pretty) only when
// keys were added, the managed browser profile was migrated in, or a legacy key was dropped.
// A damaged "settings.json" fails with the store's read or parse error and stays in place. A
// stored value that is valid JSON but not an object is answered as the defaults and left on disk
// untouched; the next update_settings replaces it.
Result<Json> read_settings(const app::App& app);

// Replaces the stored document whole (no write when it is equal to the stored one) and rewrites
// "mcp.json" when the servers map changed; answers the document as stored, legacy keys removed.
// A damaged "settings.json" is moved aside to its backup name and replaced by the new document,
// so that settings can be repaired from inside the app.
Result<Json> update_settings(const app::App& app, Json document);

// Reads the settings (an object: a stored non-object counts as the defaults), lets `change` edit
// them and stores them with update_settings, all under the settings lock. `change` answers whether
// it changed anything; when not, nothing is written. Answers the document as stored (or as read).
Result<Json> change_settings(const app::App& app, const std::function<bool(Json& settings)>& change);

}  // namespace velkor::store
