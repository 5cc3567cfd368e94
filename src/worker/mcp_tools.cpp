#include "worker/mcp_tools.h"

#include "worker/permission_gate.h"
#include "worker/tool_args.h"

namespace velkor::worker {

mcp::McpPermissionChecks mcp_permission_checks(const app::App& app) {
  return {
      .global_auto_approve = [&app] { return global_auto_approve_enabled(app); },
      .require_not_denied = [&app] { return require_permission_not_denied(app, "mcpServers", "MCP servers"); },
  };
}

Result<Json> mcp_list_tool(app::App& app, const std::string&, const std::string&, const Json&, const Json&) {
  return mcp::mcp_tools_list(app, mcp_permission_checks(app));
}

// The executor's gate has already let the "mcpServers" group through; the client asks the same
// gate again, with the same texts, so a change between the two reads is still honoured.
Result<Json> mcp_call_tool(app::App& app, const std::string&, const std::string&, const Json& args, const Json&) {
  TRY(const std::string server_id, required_arg(text_under(args, "serverId", "server_id"), "Missing serverId"));
  TRY(const std::string tool_name, required_arg(text_under(args, "toolName", "tool_name"), "Missing toolName"));
  return mcp::mcp_tool_call(app, mcp_permission_checks(app), server_id, tool_name, mcp::delegated_tool_arguments(args));
}

}  // namespace velkor::worker
