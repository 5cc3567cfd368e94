// The configured MCP servers' tools as agents and the user see them: discovery over every enabled
// server (each failing server one error line), one tool call on one server, the text an agent
// reads from a call's result, and the arguments a worker tool delegates. Nothing is cached: each
// listing starts every enabled stdio server anew and each call starts its server anew; every
// probe and call records its outcome in the runtime status table.
// Thread-safety: stateless apart from the status table; runs on the caller's thread and blocks it
// for the whole probe or call, and any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "mcp/registry.h"
#include "mcp/remote_transport.h"

namespace velkor::mcp {

// Stdio bounds, fixed whatever the entry's timeoutMs (which applies to remote requests only).
inline constexpr std::chrono::seconds kMcpDiscoveryTimeout{22};
inline constexpr std::chrono::seconds kMcpCallTimeout{120};

// The permission rules of the "mcpServers" group. They belong to the worker tools, a room above
// this one, so every caller hands them in.
struct McpPermissionChecks {
  // Whether the settings' global auto-approve is on.
  std::function<bool()> global_auto_approve;
  // The gate for "mcpServers" with the label "MCP servers": passes, or the refusal text.
  std::function<Result<void>()> require_not_denied;
};

// "Reachable. Discovered {n} tool{s}." with "s" unless n is 1.
std::string mcp_reachable_message(std::uint64_t tool_count);

// One listed tool: {"capabilityGroup", "description", "inputSchema", "name", "readOnly",
// "requiresApproval", "serverId", "serverName"}, or nothing for an entry whose "name" is not a
// text or is blank. The name is trimmed. requiresApproval is true when the tool says true or its
// trimmed name starts with one of the entry's mutatingToolPrefixes: a server may add approval to
// a tool the user marked as mutating, never take it away.
std::optional<Json> mcp_tool_descriptor(const McpServerConfig& server, const Json& tool);

// The "tools" array of a tools/list reply object; empty when the reply has no "result", or its
// "tools" is missing or not an array. A further page is not asked for.
std::vector<Json> mcp_tools_from_reply(const Json& reply);

// {"errors": [...], "tools": [descriptors]}. With the "mcpServers" group "denied" (and global
// auto-approve off) exactly {"errors": ["MCP servers permission is denied."], "tools": []} and no
// server is started; "prompt" lists. Disabled servers are skipped silently; a failing server adds
// "{name} ({id}): {error}", "{name}: Local stdio server is missing command." or "{name}: Remote
// server is missing URL.". Error: the registry's read error only.
Result<Json> mcp_tools_list(const app::App& app, const McpPermissionChecks& checks);

// tools/list ("tools-1") over one stdio exchange bounded by kMcpDiscoveryTimeout. Errors: the
// transport's, or "MCP server '{name}' timed out during tool discovery after 22s".
Result<std::vector<Json>> mcp_tools_list_for_stdio_server(const McpServerConfig& server);

// The remote handshake, then tools/list ("tools-1"). `failure` receives the HTTP status of a
// failed exchange when there was one.
Result<std::vector<Json>> mcp_tools_list_for_remote_server(const app::App& app, const McpServerConfig& server,
                                                           McpRemoteFailureInfo* failure = nullptr);

// The bound of one stdio tool call: kMcpCallTimeout, or in test builds the whole seconds of
// VELKOR_TEST_MCP_CALL_TIMEOUT_S when that is a positive number.
std::chrono::seconds mcp_call_timeout();

// One tools/call ("call-1"), sent once. Answers {"data": result or null, "ok": false only when
// the result's isError is true, "output": mcp_result_output(result)} (a tool's own failure is a
// success of the call). Errors: the gate's refusal and "Unknown MCP server '{id}'" (nothing
// recorded), "MCP server '{name}' is disabled" (recorded "inactive"), "MCP server '{name}' has no
// command configured", "MCP server '{name}' has no URL configured", "MCP server '{name}' tool
// '{tool}' timed out after {s}s" and every transport text (recorded "error").
Result<Json> mcp_tool_call(const app::App& app, const McpPermissionChecks& checks, std::string_view server_id,
                           const std::string& tool_name, const Json& arguments);

// The text an agent reads from a tools/call result, by the first rule that applies: the text
// items of "content" (an item's "text", or an item that is itself a text) joined by LF; a
// "text" member; "structuredContent" (null too) as pretty JSON; "MCP tool completed." for a null
// result; the whole result as pretty JSON.
std::string mcp_result_output(const Json& result);

// A worker tool's delegated arguments: its "arguments" member when present (null too), else its
// "args"; read where it is when that is an object, else {}. Callers pass it on without a copy: a
// call's arguments may run to megabytes.
const Json& delegated_tool_arguments(const Json& args);

}  // namespace velkor::mcp
