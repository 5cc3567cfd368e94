/*
 * Turns one tool discovery for a single entry into a stored status. After the gate and the
 * registry lookup, exactly one branch of the chain records an outcome. The reply is then read back
 * from the status table, not built from that branch.
 */
#include "mcp/server_start.h"

#include <array>
#include <string>

#include "common/text.h"
#include "mcp/runtime_status.h"

namespace velkor::mcp {
namespace {

// Only the error text is lowercased before the search, so a marker with a capital letter here
// would never match.
constexpr std::array<std::string_view, 8> kSignInMarkers = {
    "401",           "403",
    "unauthorized",  "forbidden",
    "bearer error",  "jwt could not be decoded",
    "invalid token", "no access token",
};

// Records (state, count, message) with `active` true only for the state "active".
void record(const McpServerConfig& server, std::string_view state, std::uint64_t tool_count, std::string message) {
  mcp_record_runtime_status(server, state == kStateActive, state, tool_count, std::move(message));
}

}  // namespace

bool mcp_probe_needs_sign_in(std::string_view error, std::optional<std::uint16_t> http_status) {
  // An empty status equals neither number, so without an HTTP answer the text decides.
  if (http_status == 401 || http_status == 403) return true;
  std::string lowered(error);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  for (const auto marker : kSignInMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string mcp_sign_in_message(const McpServerConfig& server) {
  return server.auth.token ? "Sign in needed: Token expired or rejected. Please sign in again with your browser."
                           : "Sign in needed: Browser authentication is required to access this connection.";
}

Result<Json> mcp_start_server(const app::App& app, const McpPermissionChecks& checks, std::string_view server_id) {
  // Checked before the lookup, so a refused caller does not learn whether the id exists.
  TRY_VOID(checks.require_not_denied());
  TRY(const McpServerConfig server, mcp_find_server(app, server_id));
  const bool remote = mcp_is_remote_transport(server);
  if (!server.enabled) {
    // Tested first, so a disabled entry that also lacks a URL is reported as disabled, not as an
    // error.
    record(server, kStateInactive, 0, "Server is disabled. Enable it before starting.");
  } else if (remote && (!server.url || is_blank(*server.url))) {
    record(server, kStateError, 0, "Remote server is missing URL.");
  } else if (!remote && is_blank(server.command)) {
    record(server, kStateError, 0, "Local stdio server is missing command.");
  } else {
    McpRemoteFailureInfo failure;
    const auto found =
        remote ? mcp_tools_list_for_remote_server(app, server, &failure) : mcp_tools_list_for_stdio_server(server);
    if (found.ok()) {
      // An empty list is still a success: zero tools records "active" with count 0.
      record(server, kStateActive, found->size(), mcp_reachable_message(found->size()));
    } else if (mcp_probe_needs_sign_in(found.error(), failure.status)) {
      record(server, kStateInactive, 0, mcp_sign_in_message(server));
    } else {
      record(server, kStateError, 0, found.error());
    }
  }
  // A remote server holding a session id reads as active here, even if a failure was just
  // recorded.
  return mcp_runtime_status_to_value(mcp_runtime_status_for_server(server));
}

}  // namespace velkor::mcp
