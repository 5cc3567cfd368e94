// JSON-RPC with a remote MCP server over streamable HTTP: one POST per message with a JSON or
// event-stream reply, the legacy retry for servers that refuse the streamable headers, the
// initialisation handshake (skipped while a session id is stored), and one re-initialisation when
// a request fails. A tools/call is sent again only when it provably never reached the tool. Every
// POST to a server goes out on its kept connection (remote_sessions.h), never twice over it.
// Thread-safety: every function may run on any threads at once; the only shared state is the
// session table with its kept clients (remote_sessions.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "mcp/registry.h"
#include "mcp/request_params.h"

namespace velkor::mcp {

// What ended a failed layered call besides its text: the HTTP status of the exchange whose
// failure is reported, when its status line was received.
struct McpRemoteFailureInfo {
  std::optional<std::uint16_t> status;
};

// Replies longer than this fail as unreadable.
inline constexpr std::size_t kMaxMcpRemoteReplyBytes = 64u << 20;

// The failure of one exchange.
struct McpRemoteError {
  // Present when the reply's status line was received.
  std::optional<std::uint16_t> status;
  std::string message;
  // True only when the request provably never reached the server: no URL, the client or body
  // could not be built, the headers could not be prepared or sent, the name did not resolve or the
  // connection was refused.
  bool never_sent = false;
  // Whether the request carried a stored session id.
  bool carried_session = false;
  // True when the server provably did not run the request: never sent, answered 404, or answered
  // 400 to a request that carried a session id (the server no longer knows that session). After a
  // legacy retry, both exchanges must qualify; the repeat of a request that carried a session id
  // may be answered 400 for the same reason.
  bool provably_not_run = false;
};

template <class T>
struct McpRemoteOutcome {
  std::optional<T> value;
  McpRemoteError error;
  bool ok() const { return value.has_value(); }
};

// One POST with one JSON-RPC request and its reply (JSON, or an event stream read to its end);
// `streamable` adds the protocol and session headers and stores a returned session id. Answers
// the whole reply object.
McpRemoteOutcome<Json> mcp_remote_request_single(const app::App& app, const McpServerConfig& server,
                                                 std::string_view id, std::string_view method, const McpParams& params,
                                                 bool streamable);

// The notification "notifications/initialized"; any 2xx is success and its body is not read.
McpRemoteOutcome<bool> mcp_remote_notify_single(const app::App& app, const McpServerConfig& server, const Json& params,
                                                bool streamable);

// The reply to `id` in an event-stream body: the first event whose data parses as JSON and either
// carries that id or carries no id but a "result". Error: "MCP stream did not include a response
// for request id '{id}'".
Result<Json> mcp_parse_sse_response(std::string_view body, std::string_view id);

// One request with the legacy retry: a failure with status 400, 404, 405, 406, 409, 410, 415, 426
// or 501 is sent once more without the protocol and session headers. The outcome's error is the
// last exchange's, its message "{first} Legacy fallback failed: {second}" when both failed.
McpRemoteOutcome<Json> mcp_remote_request(const app::App& app, const McpServerConfig& server, std::string_view id,
                                          std::string_view method, const McpParams& params);

// The handshake: nothing when a session id is stored; otherwise "initialize" ("init-1") and the
// notification "notifications/initialized". Error: the failing exchange's text.
Result<void> mcp_remote_initialize(const app::App& app, const McpServerConfig& server,
                                   McpRemoteFailureInfo* failure = nullptr);

// One request with the legacy retry and, after a failure, the stored session id dropped, a fresh
// handshake and the request once more; answers the whole reply object ({"id", "jsonrpc",
// "result"}). A "tools/call" goes out again only when the first attempt provably never ran: a
// 404, a 400 to a request that carried a session id, or a failure before sending. Otherwise its
// first failure is the answer, so a tool never runs twice.
Result<Json> mcp_remote_request_with_reinitialize(const app::App& app, const McpServerConfig& server,
                                                  std::string_view id, std::string_view method, const McpParams& params,
                                                  McpRemoteFailureInfo* failure = nullptr);

}  // namespace velkor::mcp
