#include "mcp/runtime_status.h"

#include <map>
#include <mutex>
#include <utility>

#include "mcp/bounded_text.h"
#include "mcp/remote_sessions.h"
#include "store/host_helpers.h"

namespace velkor::mcp {
namespace {

struct RuntimeStatusTable {
  std::mutex mutex;
  std::map<std::string, McpServerRuntimeStatus, std::less<>> statuses;
};

// Built on first use and never destroyed, so a recording thread still running at exit never
// meets a destroyed mutex.
RuntimeStatusTable& runtime_status_table() {
  static auto* table = new RuntimeStatusTable();
  return *table;
}

void set_identity(McpServerRuntimeStatus& status, const McpServerConfig& server) {
  status.server_id = server.id;
  status.server_name = server.name;
  status.preset_id = server.preset_id;
  status.provider_family = server.provider_family;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

bool mcp_is_remote_transport(const McpServerConfig& server) {
  return server.transport == "streamable-http" || server.transport == "http" || server.transport == "sse";
}

void mcp_record_runtime_status(const McpServerConfig& server, bool active, std::string_view state,
                               std::uint64_t tool_count, std::optional<std::string> message) {
  McpServerRuntimeStatus status;
  set_identity(status, server);
  status.active = active;
  status.state = state == kStateError ? kStateError : (active ? kStateActive : kStateInactive);
  status.tool_count = tool_count;
  status.checked_at = store::unix_timestamp();
  // Every later status answer carries the message again: a failure that quoted megabytes of a
  // server's output must not make each of them that large.
  if (message) status.message = mcp_bounded_text(*message, kMaxMcpStatusMessageBytes);
  auto& table = runtime_status_table();
  std::lock_guard lock(table.mutex);
  table.statuses.insert_or_assign(server.id, std::move(status));
}

McpServerRuntimeStatus mcp_runtime_status_for_server(const McpServerConfig& server) {
  // The session table has its own lock, taken before and apart from this one.
  const bool live_session = mcp_is_remote_transport(server) && mcp_remote_get_session_id(server).has_value();
  std::optional<McpServerRuntimeStatus> found;
  {
    auto& table = runtime_status_table();
    std::lock_guard lock(table.mutex);
    const auto it = table.statuses.find(server.id);
    if (it != table.statuses.end()) found = it->second;
  }
  if (found) {
    // A renamed server shows its new name before any new probe.
    set_identity(*found, server);
    if (live_session) {
      found->active = true;
      found->state = kStateActive;
    }
    return *found;
  }
  McpServerRuntimeStatus fresh;
  set_identity(fresh, server);
  fresh.active = live_session;
  fresh.state = live_session ? kStateActive : kStateInactive;
  fresh.message = live_session ? "Remote MCP session is active." : "Server has not been started yet.";
  fresh.checked_at = store::unix_timestamp();
  return fresh;
}

Json mcp_runtime_status_to_value(const McpServerRuntimeStatus& status) {
  return Json{
      {"active", status.active},
      {"checkedAt", status.checked_at},
      {"message", text_or_null(status.message)},
      {"presetId", text_or_null(status.preset_id)},
      {"providerFamily", text_or_null(status.provider_family)},
      {"serverId", status.server_id},
      {"serverName", status.server_name},
      {"state", status.state},
      {"toolCount", status.tool_count},
  };
}

Result<Json> mcp_servers_status(const app::App& app) {
  TRY(const auto servers, parse_mcp_server_configs(app));
  Json reply = Json::object();
  for (const auto& server : servers) {
    reply[server.id] = mcp_runtime_status_to_value(mcp_runtime_status_for_server(server));
  }
  return reply;
}

}  // namespace velkor::mcp
