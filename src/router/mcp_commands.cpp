// The front end's view of the configured MCP servers: the normalised listing, replacing the
// servers map, opening "mcp.json" for hand edits, their runtime status, starting (probing) one,
// listing every enabled server's tools and calling one tool.
#include "mcp/registry.h"
#include "mcp/runtime_status.h"
#include "mcp/server_start.h"
#include "mcp/tools.h"
#include "router/handlers.h"
#include "store/host_helpers.h"
#include "store/path_lock.h"
#include "store/settings.h"
#include "worker/mcp_tools.h"

namespace velkor::router {

Result<Json> mcp_servers_list(app::App& app, const Json&) {
  TRY(auto servers, mcp::parse_mcp_server_configs(app));
  Json listed = Json::object();
  // The answer is keyed by id: of two entries sharing one, the one sorted later replaces the other.
  for (const auto& server : servers) listed[server.id] = mcp::mcp_listed_server(server);
  return listed;
}

// Replaces the servers map whole through the settings writer, which rewrites "mcp.json" when the
// map changed. The settings lock is held across the read and the write, so a concurrent settings
// save is not lost.
Result<Json> mcp_servers_update(app::App& app, const Json& payload) {
  TRY(Json servers, mcp::mcp_servers_update_map(payload));
  TRY(Json stored, store::change_settings(app, [&servers](Json& settings) {
        settings["mcpServers"] = std::move(servers);
        return true;
      }));
  const Json* map = json_member(stored, "mcpServers");
  return map != nullptr ? *map : Json::object();
}

Result<Json> mcp_config_open(app::App& app, const Json&) { return mcp::mcp_open_config(app); }

Result<Json> mcp_servers_status(app::App& app, const Json&) { return mcp::mcp_servers_status(app); }

// The id goes to the client exactly as sent: not trimmed, and an empty text passes.
Result<Json> mcp_server_start(app::App& app, const Json& payload) {
  const auto server_id = store::value_as_string(payload, "serverId");
  if (!server_id) return err("Missing serverId.");
  return mcp::mcp_start_server(app, worker::mcp_permission_checks(app), *server_id);
}

Result<Json> mcp_tools_list(app::App& app, const Json&) {
  return mcp::mcp_tools_list(app, worker::mcp_permission_checks(app));
}

// "args" wins over "arguments" whenever the key is there, whatever it holds; anything but an
// object is sent as {}.
Result<Json> mcp_tool_call(app::App& app, const Json& payload) {
  const auto server_id = store::value_as_string(payload, "serverId");
  if (!server_id) return err("Missing serverId.");
  const auto tool_name = store::value_as_string(payload, "toolName");
  if (!tool_name) return err("Missing toolName.");
  static const Json kNoArguments = Json::object();
  const Json* arguments = json_member(payload, "args");
  if (arguments == nullptr) arguments = json_member(payload, "arguments");
  // Read where they are, never copied: the call holds them as long as its server takes to answer.
  return mcp::mcp_tool_call(app, worker::mcp_permission_checks(app), *server_id, *tool_name,
                            arguments != nullptr && arguments->is_object() ? *arguments : kNoArguments);
}

}  // namespace velkor::router
