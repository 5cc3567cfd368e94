/*
 * Wraps a servers map as the mcp.json document and unwraps it again, and rewrites that file in the
 * runtime folder from a settings value.
 */
#include "store/mcp_store.h"

#include "store/documents.h"

namespace velkor::store {

Json mcp_document_from_servers(Json servers) { return Json{{"mcpServers", std::move(servers)}}; }

Json mcp_servers_from_document(const Json& document) {
  if (const Json* servers = json_member(document, "mcpServers"); servers != nullptr && servers->is_object()) {
    return *servers;
  }
  // A bare map such as {"a": {}} comes back whole; null or an array gives {}.
  if (document.is_object()) return document;
  return Json::object();
}

Result<std::filesystem::path> mcp_config_path(const app::App& app) {
  TRY(auto runtime, runtime_dir(app));
  return runtime / "mcp.json";
}

Result<void> sync_mcp_servers_file(const app::App& app, const Json& settings) {
  const Json* servers = json_member(settings, "mcpServers");
  // Settings without a usable map still write, so entries stored earlier are replaced by {}.
  Json map = (servers != nullptr && servers->is_object()) ? *servers : Json::object();
  TRY(auto path, mcp_config_path(app));
  return write_json(path, mcp_document_from_servers(std::move(map)));
}

}  // namespace velkor::store
