// "Starting" one configured MCP server from the front end: the same tool discovery as a listing,
// for that server alone, with its outcome recorded in the runtime status table and answered as
// the server's status. A failure that looks like a rejected or missing sign-in is recorded as
// "inactive" with a sign-in message, so the front end can offer the browser sign-in.
// Thread-safety: stateless apart from the status table; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "mcp/registry.h"
#include "mcp/tools.h"

namespace velkor::mcp {

// Whether a failed probe means the user has to sign in: its text holds one of the markers "401",
// "403", "unauthorized", "forbidden", "bearer error", "jwt could not be decoded", "invalid token",
// "no access token" (ASCII letters compared in lower case), or the failed exchange answered HTTP
// 401 or 403 whatever its text says.
bool mcp_probe_needs_sign_in(std::string_view error, std::optional<std::uint16_t> http_status);

// The sign-in message for an entry: "Token expired or rejected" when it holds a token, "Browser
// authentication is required" otherwise.
std::string mcp_sign_in_message(const McpServerConfig& server);

// Probes the server once and answers its status (mcp_runtime_status_to_value). A disabled entry,
// a missing URL or command and every probe failure are recorded and answered as a status, not an
// error. Errors: the gate's refusal, "Unknown MCP server '{id}'" and the registry's read error;
// nothing is recorded for those.
Result<Json> mcp_start_server(const app::App& app, const McpPermissionChecks& checks, std::string_view server_id);

}  // namespace velkor::mcp
