// The settings document "settings.json": its 40 defaults, the reader that completes and migrates
// a stored document, and the writer that replaces it whole. "mcpServers" mirrors "mcp.json".
// Thread-safety: any thread; read-change-write sequences hold the document's path lock.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/app.h"

namespace velkor::store {

// The product's web site origin, base of the backend endpoints the host calls.
inline constexpr const char* kDefaultSiteUrl = "https://velkor.app";

// A fresh default document with all 40 keys.
Json settings_default();

// The current document, completed with defaults and migrated; may rewrite "settings.json".
Result<Json> read_settings(const platform::App& app);

// Replaces the stored document whole; answers the document as stored.
Result<Json> update_settings(const platform::App& app, Json document);

}  // namespace velkor::store
