// JSON-RPC with a remote MCP server over streamable HTTP: one POST per message with a JSON or
// event-stream reply, the legacy retry for servers that refuse the streamable headers, the
// initialisation handshake (skipped while a session id is stored), and one re-initialisation when
// a request fails. A tools/call is sent again only when it provably never reached the tool.
// Thread-safety: every function may run on any threads at once; the only shared state is the
// session table (remote_sessions.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "mcp/registry.h"
#include "platform/app.h"

namespace velkor::mcp {

// What ended a failed layered call besides its text: the HTTP status of the exchange whose
// failure is reported, when its status line was received.
struct McpRemoteFailureInfo {
  std::optional<std::uint16_t> status;
};

// The handshake: nothing when a session id is stored; otherwise "initialize" ("init-1") and the
// notification "notifications/initialized". Error: the failing exchange's text.
Result<void> mcp_remote_initialize(const platform::App& app, const McpServerConfig& server,
                                   McpRemoteFailureInfo* failure = nullptr);

// One request with the legacy retry and one re-initialisation; answers the whole reply object
// ({"id", "jsonrpc", "result"}).
Result<Json> mcp_remote_request_with_reinitialize(const platform::App& app, const McpServerConfig& server,
                                                  std::string_view id, std::string_view method, const Json& params,
                                                  McpRemoteFailureInfo* failure = nullptr);

}  // namespace velkor::mcp
