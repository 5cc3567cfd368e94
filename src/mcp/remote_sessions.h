// The session ids that remote MCP servers hand out, kept for the life of the process under the
// key "{id}|{url}", so later requests to the same server skip the handshake and a changed URL
// starts afresh.
// Thread-safety: one mutex, held for one lookup, store or removal.
#pragma once

#include <optional>
#include <string>

#include "mcp/registry.h"

namespace velkor::mcp {

// "{id}|{url}" (nothing after '|' when the entry has no URL).
std::string mcp_remote_session_key(const McpServerConfig& server);
std::optional<std::string> mcp_remote_get_session_id(const McpServerConfig& server);
// Stores the id (callers pass it trimmed and non-empty), replacing an earlier one.
void mcp_remote_set_session_id(const McpServerConfig& server, const std::string& session_id);
void mcp_remote_clear_session_id(const McpServerConfig& server);

}  // namespace velkor::mcp
