// The MCP server store "mcp.json": {"mcpServers": {id: entry}}, the master copy of the servers
// map that the settings document mirrors. No cache: every call reads the files again.
// Thread-safety: any thread; writers hold the document's path lock around read-change-write.
#pragma once

#include <filesystem>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

// {"mcpServers": servers}
Json mcp_document_from_servers(Json servers);

// The document's "mcpServers" when that is an object, else the document itself when it is an
// object (a bare map of entries), else {}.
Json mcp_servers_from_document(const Json& document);

// The path of "mcp.json" in the runtime folder.
Result<std::filesystem::path> mcp_config_path(const app::App& app);

// Writes "mcp.json" from the settings value's "mcpServers" ({} when that is not an object),
// whether or not the content changed.
Result<void> sync_mcp_servers_file(const app::App& app, const Json& settings);

}  // namespace velkor::store
