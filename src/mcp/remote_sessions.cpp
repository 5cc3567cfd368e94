#include "mcp/remote_sessions.h"

#include <map>
#include <mutex>

namespace velkor::mcp {
namespace {

struct RemoteSessions {
  std::mutex mutex;
  std::map<std::string, std::string> ids;
};

RemoteSessions& MCP_REMOTE_SESSIONS() {
  static RemoteSessions sessions;
  return sessions;
}

}  // namespace

std::string mcp_remote_session_key(const McpServerConfig& server) { return server.id + "|" + server.url.value_or(""); }

std::optional<std::string> mcp_remote_get_session_id(const McpServerConfig& server) {
  const std::string key = mcp_remote_session_key(server);
  auto& sessions = MCP_REMOTE_SESSIONS();
  std::lock_guard lock(sessions.mutex);
  auto found = sessions.ids.find(key);
  if (found == sessions.ids.end()) return std::nullopt;
  return found->second;
}

void mcp_remote_set_session_id(const McpServerConfig& server, const std::string& session_id) {
  std::string key = mcp_remote_session_key(server);
  auto& sessions = MCP_REMOTE_SESSIONS();
  std::lock_guard lock(sessions.mutex);
  sessions.ids[std::move(key)] = session_id;
}

void mcp_remote_clear_session_id(const McpServerConfig& server) {
  const std::string key = mcp_remote_session_key(server);
  auto& sessions = MCP_REMOTE_SESSIONS();
  std::lock_guard lock(sessions.mutex);
  sessions.ids.erase(key);
}

}  // namespace velkor::mcp
