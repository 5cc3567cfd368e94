// The state kept per remote MCP server under the key "{id}|{url}" for the life of the process: the
// session id the server handed out, so later requests skip the handshake and a changed URL starts
// afresh, and the HTTP client whose kept connection carries every request to that server.
// Thread-safety: one mutex, held for one lookup, store or removal; a client is shared and may be
// used from any threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "mcp/registry.h"
#include "store/http_client.h"

namespace velkor::mcp {

// "{id}|{url}" (nothing after '|' when the entry has no URL).
std::string mcp_remote_session_key(const McpServerConfig& server);
std::optional<std::string> mcp_remote_get_session_id(const McpServerConfig& server);
// Stores the id (callers pass it trimmed and non-empty), replacing an earlier one.
void mcp_remote_set_session_id(const McpServerConfig& server, const std::string& session_id);
// Drops the id alone: the kept connection stays, the server behind it is the same.
void mcp_remote_clear_session_id(const McpServerConfig& server);

// At most this many servers keep a client (and with it an open connection); the one used longest
// ago gives its up first. So past this many servers called in turn, no call finds its connection
// kept and every call connects afresh.
inline constexpr std::size_t kMaxKeptMcpRemoteClients = 32;

// The client kept for the server's key, built on first use and again when the entry's time-out
// changes. Its connection is reused only within 1 second of the last answer, and within the idle
// time-out the server announces ("Keep-Alive: timeout=N", less half a second); a connection the
// server closed or that sat idle longer is replaced by a fresh one.
// Errors: the client's build failure.
Result<std::shared_ptr<store::HttpClient>> mcp_remote_http_client(const McpServerConfig& server);

}  // namespace velkor::mcp
