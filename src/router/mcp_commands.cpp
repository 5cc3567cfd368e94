// The front end's view of the configured MCP servers: the normalised listing and opening
// "mcp.json" for hand edits.
#include "mcp/registry.h"
#include "router/handlers.h"

namespace velkor::router {

Result<Json> mcp_servers_list(platform::App& app, const Json&) {
  TRY(auto servers, mcp::parse_mcp_server_configs(app));
  Json listed = Json::object();
  // The answer is keyed by id: of two entries sharing one, the one sorted later replaces the other.
  for (const auto& server : servers) listed[server.id] = mcp::mcp_listed_server(server);
  return listed;
}

Result<Json> mcp_config_open(platform::App& app, const Json&) { return mcp::mcp_open_config(app); }

}  // namespace velkor::router
