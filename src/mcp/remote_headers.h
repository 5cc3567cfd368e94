// The headers of every POST to a remote MCP server: the fixed set, the streamable protocol and
// session headers, the entry's configured pairs and its authorization, including a token brokered
// by the product's backend for "clerk_oauth" entries, fetched afresh for every POST. No token is
// ever written into an error text or a log line.
// Thread-safety: any thread; documents are read without locks and nothing is cached.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/app.h"
#include "common/result.h"
#include "mcp/registry.h"
#include "store/http_client.h"

namespace velkor::mcp {

inline constexpr const char* kMcpProtocolVersion = "2024-11-05";
inline constexpr long kBrokerTimeoutSeconds = 20;
// A broker reply longer than this fails as unreadable.
inline constexpr std::size_t kMaxBrokerReplyBytes = 1u << 20;

// Sets request.headers: "content-type", "accept", in streamable mode "mcp-protocol-version" and
// the stored "mcp-session-id", then the configured pairs (trimmed; a pair with an invalid name or
// a value holding a control character is left out without a message; a valid one replaces a
// header of the same name in any letter case, in place), then the authorization line of the
// entry's mode, appended last, so a configured "Authorization" goes out before it.
// Errors: those of mcp_clerk_oauth_token. A token or header name that cannot be sent is not
// judged here: see mcp_unsendable_header.
Result<void> mcp_remote_apply_headers(const app::App& app, store::HttpRequest& request, const McpServerConfig& server,
                                      bool streamable);

// The access token the backend's broker hands out for the entry's provider, trimmed. Errors:
// "MCP server '{name}' uses Clerk OAuth but no provider is configured.", the runtime folder's and
// document reader's texts, "Sign in before using Clerk OAuth MCP connections.", "Desktop session is
// missing Clerk user id.", the settings reader's text, "Desktop settings are missing siteUrl.",
// "Failed to build OAuth token client: {}", "Failed to fetch {provider} OAuth token: {}",
// "Failed to read OAuth token response: {}", "Failed to fetch {provider} OAuth token: HTTP {status}
// {body}", "OAuth token response was not JSON: {}", "Connected {provider} account is missing
// required scopes: {a, b}", "OAuth token response for {provider} did not include a token.".
Result<std::string> mcp_clerk_oauth_token(const app::App& app, const McpServerConfig& server);

// Why the header list cannot be sent as it is, naming the header but never its value:
// "Invalid HTTP header name: {name as a JSON string}" or "Invalid HTTP header value for {name}".
std::optional<std::string> mcp_unsendable_header(const store::HttpHeaders& headers);

}  // namespace velkor::mcp
