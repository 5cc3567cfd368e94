/*
 * Builds the header list of a POST to a remote MCP server and, for "clerk_oauth" entries, obtains
 * the token that goes into it. The list is assembled in a local variable, layer by layer, and
 * handed to the request only at the end. The brokered token is the one layer that needs other
 * inputs: the session document, the settings document and an HTTP exchange of its own, any of
 * which can fail the whole call. Whether the finished list can be sent is a separate check over
 * the same list type.
 */
#include "mcp/remote_headers.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "mcp/remote_sessions.h"
#include "store/documents.h"
#include "store/settings.h"

namespace velkor::mcp {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale; "Content-Type" equals
// "content-type". The size test comes first because the loop indexes both views by the length of
// `a`.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Sets a header the way a header map does: an existing one of that name (any letter case) takes
// the new name and value where it stands; otherwise the header joins the end.
void set_header(store::HttpHeaders& headers, std::string name, std::string value) {
  for (auto& h : headers) {
    // Stopping at the first match keeps the list's length: a configured "Accept" overwrites the
    // built-in "accept" in second place. It also matters because `name` and `value` are moved from
    // here.
    if (same_name(h.name, name)) {
      h.name = std::move(name);
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

std::string trimmed_header(std::string_view text) { return std::string(trim_unicode(text)); }

// A member that is text and not blank, trimmed.
std::optional<std::string> non_blank_member(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  // The type is tested before get_ref, which throws on a member that is not a string.
  if (member == nullptr || !member->is_string()) return std::nullopt;
  std::string text = trimmed_header(member->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> mcp_unsendable_header(const store::HttpHeaders& headers) {
  for (const auto& h : headers) {
    // The name is judged first, so the value message below can print it raw; a bad name is quoted
    // as JSON instead. Only the first offending header is reported.
    if (!store::is_http_token(h.name)) return "Invalid HTTP header name: " + dump_lossy(Json(h.name));
    if (!store::is_http_header_value(h.value)) return "Invalid HTTP header value for " + h.name;
  }
  return std::nullopt;
}

Result<void> mcp_remote_apply_headers(const app::App& app, store::HttpRequest& request, const McpServerConfig& server,
                                      bool streamable) {
  store::HttpHeaders headers = {{"content-type", "application/json"},
                                {"accept", "application/json, text/event-stream"}};
  if (streamable) {
    // Added ahead of the configured pairs, so an entry can override the protocol version or
    // session id by naming that header itself.
    headers.push_back({"mcp-protocol-version", kMcpProtocolVersion});
    if (auto session = mcp_remote_get_session_id(server)) headers.push_back({"mcp-session-id", std::move(*session)});
  }
  for (const auto& [raw_name, raw_value] : server.headers) {
    std::string name = trimmed_header(raw_name);
    std::string value = trimmed_header(raw_value);
    // A pair that could not be sent is configuration noise, not a reason to fail the request.
    if (!store::is_http_token(name) || !store::is_http_header_value(value)) continue;
    // Stored names differing only in case collapse into one, the later winning: "X-Key" sorts
    // before "x-key", so the value of "x-key" is sent.
    set_header(headers, std::move(name), std::move(value));
  }

  const std::string& mode = server.auth.mode;
  // A "bearer", "oauth" or "header" entry without a token matches no branch and goes out without
  // an added authorization line, not as an error.
  if ((mode == "bearer" || mode == "oauth") && server.auth.token) {
    headers.push_back({"Authorization", "Bearer " + *server.auth.token});
  } else if (mode == "header" && server.auth.token) {
    // The token is sent bare here, with no "Bearer " prefix, even when the name falls back to
    // "Authorization".
    headers.push_back({server.auth.header_name.value_or("Authorization"), *server.auth.token});
  } else if (mode == "clerk_oauth") {
    // A failure returns before the assignment below, leaving the request's previous headers
    // untouched.
    TRY(std::string token, mcp_clerk_oauth_token(app, server));
    headers.push_back({"Authorization", "Bearer " + token});
  }
  request.headers = std::move(headers);
  return {};
}

Result<std::string> mcp_clerk_oauth_token(const app::App& app, const McpServerConfig& server) {
  // An absent provider and one left empty by prefix removal (a stored "oauth_") both end in the
  // error below.
  const std::string provider = trimmed_header(server.auth.provider.value_or(""));
  if (provider.empty()) return err("MCP server '" + server.name + "' uses Clerk OAuth but no provider is configured.");

  TRY(const auto path, store::session_path(app));
  TRY(const auto session, store::read_json(path));
  if (!session) return err("Sign in before using Clerk OAuth MCP connections.");
  const Json* profile = json_member(*session, "profile");
  const auto clerk_id = profile != nullptr ? non_blank_member(*profile, "clerkId") : std::nullopt;
  if (!clerk_id) return err("Desktop session is missing Clerk user id.");
  const auto current_token = non_blank_member(*session, "accessToken");
  const auto refresh_token = non_blank_member(*session, "refreshToken");

  TRY(const Json settings, store::read_settings(app));
  auto site = non_blank_member(settings, "siteUrl");
  if (!site) return err("Desktop settings are missing siteUrl.");
  while (!site->empty() && site->back() == '/') site->pop_back();

  // Starts as an array so that an entry without scopes sends [] and not null.
  Json required = Json::array();
  for (const auto& scope : server.required_scopes) required.push_back(scope);
  // Only the Clerk id is mandatory: a missing access token is sent as "" and a missing refresh
  // token as null.
  const Json body = {{"clerkId", *clerk_id},
                     {"currentToken", current_token.value_or("")},
                     {"desktopRefreshToken", refresh_token ? Json(*refresh_token) : Json(nullptr)},
                     {"provider", provider},
                     {"requiredScopes", std::move(required)}};
  const std::string fetch_failed = "Failed to fetch " + provider + " OAuth token: ";
  auto payload = dump_compact(body);
  if (!payload.ok()) return err(fetch_failed + payload.error());

  store::HttpClientSettings settings_for_client;
  settings_for_client.timeout_seconds = kBrokerTimeoutSeconds;
  settings_for_client.connect_timeout_seconds = kBrokerTimeoutSeconds;
  auto client = store::HttpClient::build(settings_for_client);
  if (!client.ok()) return err("Failed to build OAuth token client: " + client.error());

  store::HttpRequest request;
  request.method = "POST";
  // Trailing slashes were stripped from the site above, so the join has exactly one.
  request.url = *site + "/api/desktop/oauth-token";
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(*payload);
  // The desktop's credentials travel in this body: they must not follow a redirect elsewhere.
  request.same_origin_redirects_only = true;
  request.max_body_bytes = kMaxBrokerReplyBytes;
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBrokerTimeoutSeconds);
  // Tells a failure before the response head ("Failed to fetch") from one after it ("Failed to
  // read"), such as a body over the size limit. The callback captures this local by reference, so
  // it has to outlive the exchange.
  bool replied = false;
  request.on_head = [&](const store::HttpResponse&) {
    replied = true;
    return true;
  };
  auto response = (*client)->perform(request);
  if (!response.ok()) {
    if (replied) return err("Failed to read OAuth token response: " + response.error());
    return err(fetch_failed + response.error());
  }
  const std::string text = utf8_lossy(response->body);
  if (response->status < 200 || response->status > 299) {
    return err(fetch_failed + "HTTP " + std::to_string(response->status) + " " + text);
  }
  auto reply = parse_json(text);
  if (!reply.ok()) return err("OAuth token response was not JSON: " + reply.error());

  // Missing scopes are judged before the token: a token without them would fail at the server.
  if (const Json* missing = json_member(*reply, "missingScopes"); missing != nullptr && missing->is_array()) {
    std::string names;
    // A flag of its own, since `names` stays empty after an empty scope string. ["a", 7, "b"]
    // gives "a, b"; [] or [7] leaves it false and the token is examined next.
    bool any = false;
    for (const auto& scope : *missing) {
      if (!scope.is_string()) continue;
      if (any) names += ", ";
      names += scope.get_ref<const std::string&>();
      any = true;
    }
    if (any) return err("Connected " + provider + " account is missing required scopes: " + names);
  }
  auto token = non_blank_member(*reply, "token");
  if (!token) return err("OAuth token response for " + provider + " did not include a token.");
  return std::move(*token);
}

}  // namespace velkor::mcp
