// Browser sign-in to a remote MCP server: starting it, and the deep link that finishes it. The
// front end hands the whole link over; checking it is the MCP client's.
#include "mcp/oauth.h"
#include "router/handlers.h"

namespace velkor::router {

Result<Json> mcp_server_auth(app::App& app, const Json& payload) {
  const Json* id = json_member(payload, "serverId");
  if (id == nullptr || !id->is_string()) return err("Missing serverId.");
  return mcp::mcp_server_auth(app, id->get_ref<const std::string&>());
}

Result<Json> mcp_oauth_callback(app::App& app, const Json& payload) {
  const Json* url = json_member(payload, "callbackUrl");
  if (url == nullptr || !url->is_string()) return err("Missing callbackUrl.");
  return mcp::mcp_oauth_callback(app, url->get_ref<const std::string&>());
}

}  // namespace velkor::router
