// What the host last learned about each configured MCP server (reachable or not, how many tools,
// when, and a message for the user), kept in memory for the life of the process and answered to
// the front end, which polls it. Listing, calling and starting record into it; nothing here probes.
// Thread-safety: one process-wide table behind one mutex, held for one insert or one lookup and
// copy, never across a probe, a file read or a clock read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "mcp/registry.h"

namespace velkor::mcp {

inline constexpr const char* kStateActive = "active";
inline constexpr const char* kStateInactive = "inactive";
inline constexpr const char* kStateError = "error";

struct McpServerRuntimeStatus {
  std::string server_id;
  std::string server_name;
  std::optional<std::string> preset_id;
  std::optional<std::string> provider_family;
  bool active = false;
  std::string state = kStateInactive;  // kStateActive, kStateInactive or kStateError
  std::uint64_t tool_count = 0;
  std::string checked_at;  // Unix seconds, decimal
  std::optional<std::string> message;
};

// True for the transports that reach a server over HTTP ("streamable-http", "http", "sse").
bool mcp_is_remote_transport(const McpServerConfig& server);

// Replaces the server's status whole. The state stored is "error" when `state` is exactly "error",
// else "active" or "inactive" by `active`; checkedAt is now. The message is kept as valid UTF-8 of
// at most kMaxMcpStatusMessageBytes (mcp_bounded_text).
void mcp_record_runtime_status(const McpServerConfig& server, bool active, std::string_view state,
                               std::uint64_t tool_count, std::optional<std::string> message);

// The recorded status with the entry's current identity, or "Server has not been started yet."
// when nothing was recorded. A remote server holding a session id reads as active whatever was
// recorded ("Remote MCP session is active." when nothing was). Never fails; changes nothing.
McpServerRuntimeStatus mcp_runtime_status_for_server(const McpServerConfig& server);

// {"active", "checkedAt", "message", "presetId", "providerFamily", "serverId", "serverName",
//  "state", "toolCount"}; absent optional texts are null.
Json mcp_runtime_status_to_value(const McpServerRuntimeStatus& status);

// Every configured server (disabled ones too) by id to its status; of two entries sharing an id
// the later one stands. Error: the registry's read error.
Result<Json> mcp_servers_status(const app::App& app);

}  // namespace velkor::mcp
