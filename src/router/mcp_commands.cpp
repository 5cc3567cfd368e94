// The front end's view of the configured MCP servers: the normalised listing, replacing the
// servers map, and opening "mcp.json" for hand edits.
#include "mcp/registry.h"
#include "router/handlers.h"
#include "store/path_lock.h"
#include "store/settings.h"

namespace velkor::router {

Result<Json> mcp_servers_list(platform::App& app, const Json&) {
  TRY(auto servers, mcp::parse_mcp_server_configs(app));
  Json listed = Json::object();
  // The answer is keyed by id: of two entries sharing one, the one sorted later replaces the other.
  for (const auto& server : servers) listed[server.id] = mcp::mcp_listed_server(server);
  return listed;
}

// Replaces the servers map whole through the settings writer, which rewrites "mcp.json" when the
// map changed. The settings lock is held across the read and the write, so a concurrent settings
// save is not lost.
Result<Json> mcp_servers_update(platform::App& app, const Json& payload) {
  TRY(Json servers, mcp::mcp_servers_update_map(payload));
  TRY(Json stored, store::change_settings(app, [&servers](Json& settings) {
        settings["mcpServers"] = std::move(servers);
        return true;
      }));
  const Json* map = json_member(stored, "mcpServers");
  return map != nullptr ? *map : Json::object();
}

Result<Json> mcp_config_open(platform::App& app, const Json&) { return mcp::mcp_open_config(app); }

}  // namespace velkor::router
