// The worker tools that reach the configured MCP servers: "mcp.list" (every enabled server's
// tools) and the twins "mcp.call" / "mcp_tool_call" (one tool on one server), and the MCP
// client's permission rules, which live in this room and are handed to the client by every caller.
// Thread-safety: stateless; runs on the executor's thread and blocks it for the whole probe or call.
#pragma once

#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "mcp/tools.h"

namespace velkor::worker {

// The "mcpServers" group's rules for the MCP client: the settings' global auto-approve and the
// gate with the label "MCP servers". The application handle must outlive the value.
mcp::McpPermissionChecks mcp_permission_checks(const app::App& app);

// "mcp.list": the client's listing unchanged, {"errors", "tools"}.
Result<Json> mcp_list_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                           const Json& session);

// "mcp.call" and "mcp_tool_call": "serverId" (else "server_id") and "toolName" (else "tool_name"),
// each a JSON string taken as sent; the call arguments are delegated_tool_arguments. Errors:
// "Missing serverId", "Missing toolName" and the client's texts.
Result<Json> mcp_call_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                           const Json& session);

}  // namespace velkor::worker
