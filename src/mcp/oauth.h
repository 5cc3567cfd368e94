// Signing the user in to a remote MCP server through OAuth 2 in the system browser: discovery of
// the server's authorization server, a client registered anew for every sign-in, an
// authorization-code request with a PKCE S256 challenge and a resource indicator, the table of
// sign-ins waiting for their callback, the code exchange, and the tokens merged into the server's
// "auth" object in "mcp.json". Nothing is refreshed: an expired token means signing in again.
// Tokens, codes, client secrets and callback URLs never go into a log line or an error text.
// Thread-safety: any thread. The pending table has one mutex, held only for one insertion or one
// removal; the token write holds the path lock of "mcp.json" across its read, change and write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "common/url.h"
#include "store/http_client.h"

namespace velkor::mcp {

// The deep link the authorization server sends the browser back to.
inline constexpr std::string_view kMcpOAuthRedirectUri = "velkor://mcp/oauth/callback";
// Each OAuth request (metadata, registration, token) ends within this time, redirects included.
inline constexpr long kMcpOAuthTimeoutSeconds = 30;
// A reply body larger than this fails as a read failure, so a hostile server cannot fill memory.
inline constexpr std::size_t kMcpOAuthMaxReplyBytes = 1u << 20;

// One sign-in waiting for its callback.
struct PendingMcpOAuth {
  std::string server_id;
  std::string resource;  // the server's configured URL, as stored
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string code_verifier;
  std::string redirect_uri = std::string(kMcpOAuthRedirectUri);
};

// Remembers a started sign-in under its state (an older entry under the same state is replaced).
void mcp_pending_oauth_insert(const std::string& state, PendingMcpOAuth pending);
// Removes and answers the sign-in under the state; none when no sign-in waits under it (never
// started, or already taken by an earlier callback).
std::optional<PendingMcpOAuth> mcp_pending_oauth_take(const std::string& state);
// How many sign-ins have been started in this process (MCP_OAUTH_COUNTER counts them).
std::uint64_t mcp_oauth_starts();

// base64url without padding of 32 random bytes: 43 characters, for the state and the verifier.
std::string mcp_oauth_random_text();
// The PKCE S256 challenge: base64url without padding of the SHA-256 of the verifier's bytes.
std::string mcp_pkce_challenge(std::string_view verifier);

// The protected-resource metadata URL of a server URL: the well-known segment between the origin
// (scheme, host, and the port unless it is the scheme's default) and the path without its
// trailing "/"s; user info, query and fragment are dropped.
// Errors: "Invalid MCP server URL: {parser error}", "MCP server URL is missing a host.".
Result<std::string> mcp_resource_metadata_url(std::string_view server_url);

// The issuer without its trailing "/"s, followed by "/.well-known/oauth-authorization-server".
std::string mcp_auth_server_metadata_url(std::string_view issuer);

// What the authorization request carries besides the fixed pairs.
struct McpAuthorizationRequest {
  std::string client_id;
  std::string state;
  std::string code_challenge;
  std::string resource;
  std::vector<std::string> scopes;  // joined with one space; no "scope" pair when empty
};

// The endpoint with "response_type", "client_id", "redirect_uri", "state", "code_challenge",
// "code_challenge_method" (S256), "resource" and, with scopes, "scope" appended to its query in
// that order, form-encoded, after any query it already has.
// Error: "Invalid MCP OAuth authorization endpoint: {parser error}".
Result<std::string> mcp_authorization_url(std::string_view endpoint, const McpAuthorizationRequest& request);

// GET of one metadata document; `label` names it in the errors: "Failed to fetch {label}: {error}",
// "Failed to read {label}: {error}", "Failed to fetch {label}: HTTP {code} {reason} {body}",
// "{label} was not JSON: {error}". Redirects are followed, to any host.
Result<Json> mcp_json_get(const store::HttpClient& client, std::string_view url, std::string_view label);

struct McpRegisteredClient {
  std::string client_id;
  std::optional<std::string> client_secret;
};

// Registers a new client for the redirect URI. The POST follows only a 307 or 308 to the same
// scheme, host and port; the token request does the same. Errors: "Failed to register MCP OAuth client: {error}",
// "Failed to read MCP OAuth registration response: {error}", "MCP OAuth client registration failed: HTTP {code}
// {reason} {body}", "MCP OAuth registration response was not JSON: {error}", "MCP OAuth registration did not return a
// client_id.".
Result<McpRegisteredClient> mcp_register_oauth_client(const store::HttpClient& client,
                                                      std::string_view registration_endpoint,
                                                      std::string_view redirect_uri);

// Starts a sign-in: discovery, registration, the pending entry, the browser. Answers
// {"message": "Browser opened. Finish sign-in to connect this MCP server.", "ok": true, "url"}.
Result<Json> mcp_server_auth(const app::App& app, std::string_view server_id);

// The parts of a callback link that the exchange needs, after the link's checks.
struct McpOAuthCallback {
  std::string state;
  std::string code;
};

// Checks a callback link in order: it parses ("Invalid MCP OAuth callback URL: {parser error}"),
// its scheme is velkor or velkor-dev ("MCP OAuth callback must use the velkor:// or velkor-dev://
// scheme."), its host is exactly "mcp" and its path exactly "/oauth/callback" ("MCP OAuth
// callback path is invalid."), its query has no "error" ("MCP OAuth sign-in failed: {error}"),
// then has "state" ("MCP OAuth callback is missing state.") and "code" ("MCP OAuth callback is
// missing code."). A repeated key counts with its last value; an empty value is present.
Result<McpOAuthCallback> mcp_read_oauth_callback(std::string_view callback_url);

// The token request's form body: "grant_type", "code", "redirect_uri", "client_id",
// "code_verifier", "resource" and, when the registration gave one, "client_secret".
std::string mcp_token_request_body(const PendingMcpOAuth& pending, std::string_view code);

// Finishes a sign-in: the link's checks, the pending entry taken (consumed whatever follows), the
// code exchanged, the tokens stored. Answers {"message": "MCP server signed in.", "ok": true,
// "serverId"}. Errors besides those of mcp_read_oauth_callback and the storage: "MCP OAuth callback
// state was not recognized.", "Failed to build MCP OAuth client: {error}", "Failed to exchange MCP
// OAuth code: {error}", "Failed to read MCP OAuth token response: {error}", "MCP OAuth token
// exchange failed: HTTP {code} {reason} {body}", "MCP OAuth token response was not JSON: {error}".
Result<Json> mcp_oauth_callback(const app::App& app, std::string_view callback_url);

// The server's new "auth" object: the existing one (when it is an object) with "mode" "oauth",
// "token", "refreshToken", "expiresAt" (now_seconds + "expires_in" when that is a non-negative
// integer), "clientId", "clientSecret", and "provider" and "oauthAuthorizeUrl" cleared to null.
// Error: "MCP OAuth token response did not include an access_token.".
Result<Json> mcp_oauth_auth_object(const Json& existing_auth, const PendingMcpOAuth& pending,
                                   const Json& token_response, std::int64_t now_seconds);

// Merges the tokens into the server's entry of "mcp.json" (written 0600 and atomically). Errors:
// the access-token text, the servers map's read error, "MCP config is not an object.", "MCP server
// '{id}' no longer exists.", "MCP server '{id}' config is not an object.", and the write errors.
Result<void> mcp_update_server_oauth_token(const app::App& app, const PendingMcpOAuth& pending,
                                           const Json& token_response);

// The standard reason phrase of a status code, "<unknown status code>" for one without.
std::string_view mcp_http_reason_phrase(long status);

}  // namespace velkor::mcp
