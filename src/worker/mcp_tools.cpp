#include "worker/mcp_tools.h"

#include <optional>
#include <string_view>

#include "store/host_helpers.h"
#include "worker/permission_gate.h"

namespace velkor::worker {
namespace {

// The first of the two keys that holds a JSON string, untrimmed (an empty string counts).
std::optional<std::string> text_under(const Json& args, std::string_view first, std::string_view then) {
  if (auto value = store::value_as_string(args, first)) return value;
  return store::value_as_string(args, then);
}

}  // namespace

mcp::McpPermissionChecks mcp_permission_checks(const platform::App& app) {
  return {
      .global_auto_approve = [&app] { return global_auto_approve_enabled(app); },
      .require_not_denied = [&app] { return require_permission_not_denied(app, "mcpServers", "MCP servers"); },
  };
}

Result<Json> mcp_list_tool(platform::App& app, const std::string&, const std::string&, const Json&, const Json&) {
  return mcp::mcp_tools_list(app, mcp_permission_checks(app));
}

// The executor's gate has already let the "mcpServers" group through; the client asks the same
// gate again, with the same texts, so a change between the two reads is still honoured.
Result<Json> mcp_call_tool(platform::App& app, const std::string&, const std::string&, const Json& args, const Json&) {
  const auto server_id = text_under(args, "serverId", "server_id");
  if (!server_id) return err("Missing serverId");
  const auto tool_name = text_under(args, "toolName", "tool_name");
  if (!tool_name) return err("Missing toolName");
  return mcp::mcp_tool_call(app, mcp_permission_checks(app), *server_id, *tool_name,
                            mcp::delegated_tool_arguments_in(args));
}

}  // namespace velkor::worker
