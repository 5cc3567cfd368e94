#include "mcp/remote_sessions.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace velkor::mcp {
namespace {

// A kept connection idle this long is not used again, nor past the idle time-out the server
// announces (the HTTP client's rule): common servers close idle connections after 2 to 75 seconds,
// and a request sent just as the server closes would be lost (it is never sent again blindly).
constexpr std::chrono::milliseconds kKeptConnectionReuseWindow{1000};

struct KeptClient {
  std::shared_ptr<store::HttpClient> client;
  long connect_timeout_seconds = 0;
  std::uint64_t last_used = 0;
};

struct RemoteSessions {
  std::mutex mutex;
  std::map<std::string, std::string> ids;
  std::map<std::string, KeptClient> clients;
  std::uint64_t uses = 0;
};

RemoteSessions& remote_sessions() {
  // Never destroyed: a call on a detached thread may still reach it during exit.
  static RemoteSessions* const sessions = new RemoteSessions;
  return *sessions;
}

}  // namespace

std::string mcp_remote_session_key(const McpServerConfig& server) { return server.id + "|" + server.url.value_or(""); }

std::optional<std::string> mcp_remote_get_session_id(const McpServerConfig& server) {
  const std::string key = mcp_remote_session_key(server);
  auto& sessions = remote_sessions();
  std::lock_guard lock(sessions.mutex);
  auto found = sessions.ids.find(key);
  if (found == sessions.ids.end()) return std::nullopt;
  return found->second;
}

void mcp_remote_set_session_id(const McpServerConfig& server, const std::string& session_id) {
  std::string key = mcp_remote_session_key(server);
  auto& sessions = remote_sessions();
  std::lock_guard lock(sessions.mutex);
  sessions.ids[std::move(key)] = session_id;
}

void mcp_remote_clear_session_id(const McpServerConfig& server) {
  const std::string key = mcp_remote_session_key(server);
  auto& sessions = remote_sessions();
  std::lock_guard lock(sessions.mutex);
  sessions.ids.erase(key);
}

Result<std::shared_ptr<store::HttpClient>> mcp_remote_http_client(const McpServerConfig& server) {
  store::HttpClientSettings settings;
  settings.timeout_seconds = 0;  // each request's deadline bounds its exchange
  settings.connect_timeout_seconds = static_cast<long>((server.timeout_ms + 999) / 1000);
  settings.pool_idle_timeout_seconds = 1;
  settings.reuse_within = kKeptConnectionReuseWindow;
  std::string key = mcp_remote_session_key(server);
  auto& sessions = remote_sessions();
  std::unique_lock lock(sessions.mutex);
  if (auto found = sessions.clients.find(key);
      found != sessions.clients.end() && found->second.connect_timeout_seconds == settings.connect_timeout_seconds) {
    found->second.last_used = ++sessions.uses;
    return found->second.client;
  }
  lock.unlock();
  // Built outside the lock: a racing first call may build one too, and the later one is kept.
  TRY(auto client, store::HttpClient::build(settings));
  lock.lock();
  if (sessions.clients.size() >= kMaxKeptMcpRemoteClients && !sessions.clients.contains(key)) {
    auto oldest = sessions.clients.begin();
    for (auto it = sessions.clients.begin(); it != sessions.clients.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    sessions.clients.erase(oldest);
  }
  sessions.clients[std::move(key)] = KeptClient{client, settings.connect_timeout_seconds, ++sessions.uses};
  return client;
}

}  // namespace velkor::mcp
