/*
 * Runs a browser sign-in for a remote MCP server in two halves that meet in a table of pending
 * sign-ins. The first half reads the server's metadata and then its authorization server's,
 * registers a client, stores the attempt under a random state and opens the browser. The second
 * half starts from the callback link, takes the entry filed under the link's state, trades the
 * code and the verifier for tokens and merges them into the server's stored entry. The table lives
 * in memory, so both halves must run in the same process. The HTTP requests share one helper that
 * sets their size, time and redirect bounds.
 */
#include "mcp/oauth.h"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "common/text.h"
#include "mcp/bounded_text.h"
#include "mcp/registry.h"
#include "store/documents.h"
#include "store/mcp_store.h"
#include "store/path_lock.h"
#include "store/pending_auth.h"
#include "update/minisign.h"
#include "update/signed_update.h"

namespace velkor::mcp {
namespace {

constexpr std::string_view kResourceMetadataLabel = "MCP OAuth resource metadata";
constexpr std::string_view kAuthorizationMetadataLabel = "MCP OAuth authorization metadata";
// Shared by the early check before the file is touched and the check that builds the "auth"
// object, so both report the same text.
constexpr std::string_view kNoAccessToken = "MCP OAuth token response did not include an access_token.";
// 32 bytes encode to 43 characters, the shortest verifier PKCE accepts; 31 bytes would give 42 and
// be refused by a server that checks the length.
constexpr std::size_t kRandomBytes = 32;

// The sign-ins waiting for their callback, by state. Entries never expire: an abandoned sign-in
// stays until the process ends (each is a few short texts).
std::mutex MCP_PENDING_OAUTH_MUTEX;
// Hands out a reference without locking, so the caller must hold MCP_PENDING_OAUTH_MUTEX for as
// long as it uses the table. The map is allocated once and never destroyed, so a thread still
// running at process exit cannot meet a dead table.
std::map<std::string, PendingMcpOAuth>& mcp_pending_oauth() {
  static auto* table = new std::map<std::string, PendingMcpOAuth>();
  return *table;
}

// Counts sign-in starts. The state itself is random: a counter would make it guessable.
std::atomic<std::uint64_t> MCP_OAUTH_COUNTER{1};

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// A member that is a text which is not blank, trimmed.
std::optional<std::string> nonblank_text(const Json& value, std::string_view key) {
  // A missing member, one of another type and a blank text all give nothing, so callers need a
  // single check. A "client_secret" of "" therefore counts as no secret at all, and " abc " is
  // kept as "abc".
  const Json* member = json_member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto& text = member->get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  return trimmed(text);
}

std::string base64url(const unsigned char* bytes, std::size_t length) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts the terminating NUL: 32 bytes need 44, of which 43 are text. The
  // encoder writes that NUL too, so the buffer has to hold it before it is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(length, kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, length, kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 counts as 0, so the expiry sum never starts from a negative time.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// What one OAuth request came back with. A send error means no response head arrived (nothing to
// read, a refused redirect included); a read error means the head arrived and the body did not, or
// was larger than kMcpOAuthMaxReplyBytes.
struct Reply {
  // At most one of the two errors is set, and then status stays 0 and body empty. Callers must
  // check both errors before they read the status.
  std::optional<std::string> send_error;
  std::optional<std::string> read_error;
  long status = 0;
  std::string body;
};

// Redirects are followed up to the client's limit. Only GETs may be redirected elsewhere: a POST
// follows a 307 or 308 to the same scheme, host and port alone, so the client secret, the code and
// the verifier never reach a host the user did not sign in to.
Reply perform_bounded(const store::HttpClient& client, store::HttpRequest request) {
  request.same_origin_redirects_only = request.method != "GET";
  request.max_body_bytes = kMcpOAuthMaxReplyBytes;
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kMcpOAuthTimeoutSeconds);
  // Tells the two kinds of failure apart: an error before the head is a send error, one after it a
  // read error. The callback holds a reference to this local, so it must not be called once
  // perform has returned.
  bool head_seen = false;
  request.on_head = [&head_seen](const store::HttpResponse&) {
    head_seen = true;
    return true;
  };
  auto performed = client.perform(request);
  Reply reply;
  if (!performed.ok()) {
    (head_seen ? reply.read_error : reply.send_error) = std::move(performed).error();
    return reply;
  }
  reply.status = performed->status;
  reply.body = std::move(performed->body);
  return reply;
}

Reply get_bounded(const store::HttpClient& client, std::string_view url) {
  store::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  return perform_bounded(client, std::move(request));
}

Reply post_bounded(const store::HttpClient& client, std::string_view url, std::string_view content_type,
                   std::string body) {
  store::HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.push_back({"Content-Type", std::string(content_type)});
  request.body = std::move(body);
  return perform_bounded(client, std::move(request));
}

// "HTTP {code} {reason} {body}", the body as received (invalid UTF-8 replaced) and cut to the
// bound of every text that quotes a server.
std::string http_failure(const Reply& reply) {
  // The bound covers the body alone; the status and the reason come on top of it, so the whole
  // text can be a little longer than kMaxMcpErrorTextBytes.
  return "HTTP " + std::to_string(reply.status) + " " + std::string(mcp_http_reason_phrase(reply.status)) + " " +
         mcp_bounded_text(reply.body, kMaxMcpErrorTextBytes);
}

// Any 2xx passes. A 3xx that reaches this check is a failure like a 4xx or 5xx.
bool is_success(long status) { return status >= 200 && status <= 299; }

// One client per start or callback: nothing of a sign-in outlives its call.
Result<std::shared_ptr<store::HttpClient>> build_oauth_client() {
  store::HttpClientSettings settings;
  settings.timeout_seconds = kMcpOAuthTimeoutSeconds;
  auto client = store::HttpClient::build(settings);
  if (!client.ok()) return err("Failed to build MCP OAuth client: " + client.error());
  return std::move(client).value();
}

}  // namespace

void mcp_pending_oauth_insert(const std::string& state, PendingMcpOAuth pending) {
  const std::lock_guard lock(MCP_PENDING_OAUTH_MUTEX);
  mcp_pending_oauth()[state] = std::move(pending);
}

// Lookup and removal happen under one lock, so of two callbacks with the same state just one gets
// the entry. The value is moved out before the erase, which destroys the node it lived in.
std::optional<PendingMcpOAuth> mcp_pending_oauth_take(const std::string& state) {
  const std::lock_guard lock(MCP_PENDING_OAUTH_MUTEX);
  auto& table = mcp_pending_oauth();
  const auto it = table.find(state);
  if (it == table.end()) return std::nullopt;
  PendingMcpOAuth pending = std::move(it->second);
  table.erase(it);
  return pending;
}

// The counter begins at 1, hence the subtraction: after three starts it holds 4 and this answers
// 3. A start is counted once registration has succeeded, so attempts that fail during discovery or
// registration do not show here.
std::uint64_t mcp_oauth_starts() { return MCP_OAUTH_COUNTER.load() - 1; }

std::string mcp_oauth_random_text() {
  // The library was readied at start-up for update signatures; asking again is cheap and keeps
  // this usable on its own.
  (void)update::sodium_ready();
  unsigned char bytes[kRandomBytes];
  randombytes_buf(bytes, sizeof bytes);
  std::string text = base64url(bytes, sizeof bytes);
  // Wipes the raw bytes from the stack. A plain memset on an array that is not read again could be
  // dropped by the optimizer; this call is not.
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

std::string mcp_pkce_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Hashes the verifier's text, not the random bytes it was encoded from, because the server
  // repeats the hash over the code_verifier text it receives. The raw 32-byte digest is then
  // encoded; a hex digest would not match.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

Result<std::string> mcp_resource_metadata_url(std::string_view server_url) {
  auto parsed = url::parse(server_url);
  if (!parsed.ok()) return err("Invalid MCP server URL: " + parsed.error());
  if (!parsed->host || parsed->host->empty()) return err("MCP server URL is missing a host.");
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  // The path goes after the well-known segment, not before it: "/a/mcp/" ends up as
  // "/.well-known/oauth-protected-resource/a/mcp". A bare "/" is stripped to nothing, so the URL
  // then ends with the segment itself.
  std::string path = parsed->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return origin + "/.well-known/oauth-protected-resource" + path;
}

std::string mcp_auth_server_metadata_url(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/oauth-authorization-server";
}

Result<std::string> mcp_authorization_url(std::string_view endpoint, const McpAuthorizationRequest& request) {
  auto parsed = url::parse(endpoint);
  if (!parsed.ok()) return err("Invalid MCP OAuth authorization endpoint: " + parsed.error());
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},
      {"client_id", request.client_id},
      {"redirect_uri", std::string(kMcpOAuthRedirectUri)},
      {"state", request.state},
      {"code_challenge", request.code_challenge},
      {"code_challenge_method", "S256"},
      {"resource", request.resource},
  };
  // The scopes become one value: "read" and "write" give "read write", which is form-encoded with
  // the other pairs below. Without scopes the pair is left out, not sent empty.
  if (!request.scopes.empty()) {
    std::string scope;
    for (const auto& s : request.scopes) {
      if (!scope.empty()) scope += ' ';
      scope += s;
    }
    pairs.emplace_back("scope", std::move(scope));
  }
  // The endpoint's own query is kept as it stands and comes first: "tenant=a" becomes
  // "tenant=a&response_type=code&...". An absent or empty query gets no leading "&". Nothing is
  // deduplicated, so a key the endpoint already carries appears twice.
  std::string query = parsed->query.value_or("");
  if (!query.empty()) query += '&';
  query += url::serialize_form_urlencoded(pairs);
  parsed->query = std::move(query);
  return parsed->href();
}

Result<Json> mcp_json_get(const store::HttpClient& client, std::string_view url, std::string_view label) {
  const std::string name(label);
  const Reply reply = get_bounded(client, url);
  if (reply.send_error) return err("Failed to fetch " + name + ": " + *reply.send_error);
  if (reply.read_error) return err("Failed to read " + name + ": " + *reply.read_error);
  // The status is checked before the body is parsed, so an HTML error page is reported with its
  // HTTP status and not as bad JSON.
  if (!is_success(reply.status)) return err("Failed to fetch " + name + ": " + http_failure(reply));
  auto parsed = parse_json(reply.body);
  // The parser's message is cut as well, since it may quote what the server sent.
  if (!parsed.ok()) return err(name + " was not JSON: " + mcp_bounded_text(parsed.error(), kMaxMcpErrorTextBytes));
  return std::move(parsed).value();
}

Result<McpRegisteredClient> mcp_register_oauth_client(const store::HttpClient& client,
                                                      std::string_view registration_endpoint,
                                                      std::string_view redirect_uri) {
  // The inner braces become JSON arrays, even those with one element such as {"code"}, because the
  // registration format expects lists there. "client_secret_post" announces that the secret will
  // travel in the form body, which is how mcp_token_request_body sends it; change the two
  // together.
  const Json body = {
      {"client_name", "Velkor Desktop"},
      {"grant_types", {"authorization_code", "refresh_token"}},
      {"redirect_uris", {std::string(redirect_uri)}},
      {"response_types", {"code"}},
      {"token_endpoint_auth_method", "client_secret_post"},
  };
  const Reply reply = post_bounded(client, registration_endpoint, "application/json", dump_lossy(body));
  if (reply.send_error) return err("Failed to register MCP OAuth client: " + *reply.send_error);
  if (reply.read_error) return err("Failed to read MCP OAuth registration response: " + *reply.read_error);
  if (!is_success(reply.status)) return err("MCP OAuth client registration failed: " + http_failure(reply));
  auto parsed = parse_json(reply.body);
  if (!parsed.ok())
    return err("MCP OAuth registration response was not JSON: " +
               mcp_bounded_text(parsed.error(), kMaxMcpErrorTextBytes));
  // Only the client_id is required. When no secret comes back the member stays empty, the token
  // request leaves the pair out, and the stored "clientSecret" is null.
  auto client_id = nonblank_text(*parsed, "client_id");
  if (!client_id) return err("MCP OAuth registration did not return a client_id.");
  return McpRegisteredClient{std::move(*client_id), nonblank_text(*parsed, "client_secret")};
}

// Each step needs the result of the one before and returns at the first error. The pending table
// is written last before the browser opens, so a failure in discovery, registration or building
// the URL leaves no entry behind.
Result<Json> mcp_server_auth(const app::App& app, std::string_view server_id) {
  TRY(McpServerConfig server, mcp_find_server(app, server_id));
  if (server.transport != kTransportStreamableHttp && server.transport != "http" && server.transport != "sse") {
    return err("Browser sign-in only works with remote MCP servers.");
  }
  if (!server.url || is_blank(*server.url)) {
    return err("MCP server '" + server.name + "' has no URL configured.");
  }
  // Refers into the local server, which must stay unmoved while this is in use. The same untrimmed
  // text goes into the authorization request and, through the pending entry, into the token
  // request, so both name the same resource.
  const std::string& resource = *server.url;

  TRY(auto client, build_oauth_client());
  TRY(std::string resource_metadata_url, mcp_resource_metadata_url(resource));
  TRY(Json resource_metadata, mcp_json_get(*client, resource_metadata_url, kResourceMetadataLabel));

  const Json* servers = json_member(resource_metadata, "authorization_servers");
  // The emptiness test must come before front(), which is undefined on an empty array. Only the
  // first authorization server is considered: if it is blank or not a text the sign-in fails, even
  // when a usable one follows.
  if (servers == nullptr || !servers->is_array() || servers->empty() || !servers->front().is_string() ||
      is_blank(servers->front().get_ref<const std::string&>())) {
    return err("MCP OAuth resource metadata did not include an authorization server.");
  }
  const std::string issuer = trimmed(servers->front().get_ref<const std::string&>());

  std::vector<std::string> scopes;
  if (const Json* supported = json_member(resource_metadata, "scopes_supported");
      supported != nullptr && supported->is_array()) {
    // Unusable entries are skipped instead of failing the sign-in: ["read", 7, " "] requests just
    // "read". A missing or malformed list leaves the scopes empty.
    for (const auto& scope : *supported) {
      if (scope.is_string() && !is_blank(scope.get_ref<const std::string&>())) {
        scopes.push_back(trimmed(scope.get_ref<const std::string&>()));
      }
    }
  }

  TRY(Json metadata, mcp_json_get(*client, mcp_auth_server_metadata_url(issuer), kAuthorizationMetadataLabel));
  auto authorization_endpoint = nonblank_text(metadata, "authorization_endpoint");
  if (!authorization_endpoint) return err("MCP OAuth metadata did not include an authorization_endpoint.");
  auto token_endpoint = nonblank_text(metadata, "token_endpoint");
  if (!token_endpoint) return err("MCP OAuth metadata did not include a token_endpoint.");
  // Required like the other two endpoints because each sign-in registers its own client; an
  // authorization server without dynamic registration cannot be used here.
  auto registration_endpoint = nonblank_text(metadata, "registration_endpoint");
  if (!registration_endpoint) return err("MCP OAuth metadata did not include a registration_endpoint.");

  TRY(McpRegisteredClient registered, mcp_register_oauth_client(*client, *registration_endpoint, kMcpOAuthRedirectUri));

  MCP_OAUTH_COUNTER.fetch_add(1);
  const std::string state = mcp_oauth_random_text();
  // Drawn separately from the state. The state is visible in the authorization URL, while the
  // verifier appears there only as its hash and is first sent with the token request; using one
  // value for both would reveal it.
  std::string verifier = mcp_oauth_random_text();

  // The client_id is copied, since it is moved into the pending entry below, and the challenge has
  // to be computed before the verifier is moved there.
  McpAuthorizationRequest request{registered.client_id, state, mcp_pkce_challenge(verifier), resource,
                                  std::move(scopes)};
  TRY(std::string authorization_url, mcp_authorization_url(*authorization_endpoint, request));

  // Stored before the browser opens, because the callback can arrive on another thread right after
  // that; stored later, its state might not be recognized. redirect_uri is left to its default,
  // the same constant that was registered and put in the authorization URL.
  mcp_pending_oauth_insert(state, PendingMcpOAuth{
                                      .server_id = server.id,
                                      .resource = resource,
                                      .token_endpoint = std::move(*token_endpoint),
                                      .client_id = std::move(registered.client_id),
                                      .client_secret = std::move(registered.client_secret),
                                      .code_verifier = std::move(verifier),
                                  });

  // A browser that fails to open leaves the sign-in pending: the user may still finish it from a
  // browser opened by hand.
  TRY_VOID(store::open_url_in_system_browser(authorization_url));
  return Json{{"message", "Browser opened. Finish sign-in to connect this MCP server."},
              {"ok", true},
              {"url", std::move(authorization_url)}};
}

Result<McpOAuthCallback> mcp_read_oauth_callback(std::string_view callback_url) {
  auto parsed = url::parse(callback_url);
  if (!parsed.ok()) return err("Invalid MCP OAuth callback URL: " + parsed.error());
  if (parsed->scheme != "velkor" && parsed->scheme != "velkor-dev") {
    return err("MCP OAuth callback must use the velkor:// or velkor-dev:// scheme.");
  }
  // The host is optional, and comparing it with an optional makes a link without a host fail here
  // instead of being dereferenced.
  if (parsed->host != std::optional<std::string>("mcp") || parsed->pathname() != "/oauth/callback") {
    return err("MCP OAuth callback path is invalid.");
  }
  std::optional<std::string> state, code, error;
  for (auto& [key, value] : url::parse_form_urlencoded(parsed->query.value_or(""))) {
    if (key == "state") {
      state = std::move(value);
    } else if (key == "code") {
      code = std::move(value);
    } else if (key == "error") {
      error = std::move(value);
    }
  }
  // Tested before state and code, so a refusal such as "error=access_denied" is reported by its
  // reason and not as a missing code. These checks run before the pending table is touched, so a
  // link that fails them uses up no entry.
  if (error) return err("MCP OAuth sign-in failed: " + *error);
  if (!state) return err("MCP OAuth callback is missing state.");
  if (!code) return err("MCP OAuth callback is missing code.");
  return McpOAuthCallback{std::move(*state), std::move(*code)};
}

// The code is bound to the request that obtained it: redirect_uri and client_id must equal those
// of the authorization request, and code_verifier must hash to the challenge sent there. That is
// why they come from the pending entry.
std::string mcp_token_request_body(const PendingMcpOAuth& pending, std::string_view code) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"grant_type", "authorization_code"},     {"code", std::string(code)},
      {"redirect_uri", pending.redirect_uri},   {"client_id", pending.client_id},
      {"code_verifier", pending.code_verifier}, {"resource", pending.resource},
  };
  if (pending.client_secret) pairs.emplace_back("client_secret", *pending.client_secret);
  return url::serialize_form_urlencoded(pairs);
}

Result<Json> mcp_oauth_callback(const app::App& app, std::string_view callback_url) {
  TRY(McpOAuthCallback callback, mcp_read_oauth_callback(callback_url));
  // Taken before any network work, so a link delivered twice leads to one exchange and the second
  // delivery fails below. If the exchange itself fails, the user has to start a new sign-in.
  auto pending = mcp_pending_oauth_take(callback.state);
  if (!pending) return err("MCP OAuth callback state was not recognized.");

  TRY(auto client, build_oauth_client());
  const Reply reply = post_bounded(*client, pending->token_endpoint, "application/x-www-form-urlencoded",
                                   mcp_token_request_body(*pending, callback.code));
  if (reply.send_error) return err("Failed to exchange MCP OAuth code: " + *reply.send_error);
  if (reply.read_error) return err("Failed to read MCP OAuth token response: " + *reply.read_error);
  if (!is_success(reply.status)) return err("MCP OAuth token exchange failed: " + http_failure(reply));
  auto tokens = parse_json(reply.body);
  if (!tokens.ok())
    return err("MCP OAuth token response was not JSON: " + mcp_bounded_text(tokens.error(), kMaxMcpErrorTextBytes));

  TRY_VOID(mcp_update_server_oauth_token(app, *pending, *tokens));
  return Json{{"message", "MCP server signed in."}, {"ok", true}, {"serverId", pending->server_id}};
}

Result<Json> mcp_oauth_auth_object(const Json& existing_auth, const PendingMcpOAuth& pending,
                                   const Json& token_response, std::int64_t now_seconds) {
  auto access_token = nonblank_text(token_response, "access_token");
  if (!access_token) return err(std::string(kNoAccessToken));
  auto refresh_token = nonblank_text(token_response, "refresh_token");

  // Stays null when "expires_in" is absent, negative, fractional or a text such as "3600". With
  // now at 1000 and 3600 seconds to live it becomes 4600, an absolute time in Unix seconds.
  Json expires_at = nullptr;
  if (const Json* expires_in = json_member(token_response, "expires_in"); expires_in != nullptr) {
    std::optional<std::uint64_t> seconds;
    // Parsed JSON holds non-negative integers as unsigned, so this branch takes the usual reply.
    // The next one accepts a signed value that is not negative, as code that builds the JSON by
    // hand may produce.
    if (expires_in->is_number_unsigned()) {
      seconds = expires_in->get<std::uint64_t>();
    } else if (expires_in->is_number_integer() && expires_in->get<std::int64_t>() >= 0) {
      seconds = static_cast<std::uint64_t>(expires_in->get<std::int64_t>());
    }
    const auto now = static_cast<std::uint64_t>(now_seconds < 0 ? 0 : now_seconds);
    // Compares against the room left above now instead of adding first, since an unsigned sum
    // would wrap around to a time in the past. A lifetime too large to add leaves the expiry null.
    if (seconds && *seconds <= std::numeric_limits<std::uint64_t>::max() - now) expires_at = now + *seconds;
  }

  // Starts from a copy, so members not set below survive the sign-in. Anything that is not an
  // object, null included, is replaced by an empty one.
  Json auth = existing_auth.is_object() ? existing_auth : Json::object();
  auth["mode"] = "oauth";
  auth["token"] = std::move(*access_token);
  // A reply without a refresh token clears the old one. It was issued to an earlier client, and
  // the client id and secret are replaced just below.
  auth["refreshToken"] = refresh_token ? Json(std::move(*refresh_token)) : Json(nullptr);
  auth["expiresAt"] = std::move(expires_at);
  auth["clientId"] = pending.client_id;
  auth["clientSecret"] = pending.client_secret ? Json(*pending.client_secret) : Json(nullptr);
  auth["provider"] = nullptr;
  auth["oauthAuthorizeUrl"] = nullptr;
  return auth;
}

Result<void> mcp_update_server_oauth_token(const app::App& app, const PendingMcpOAuth& pending,
                                           const Json& token_response) {
  // Repeats the check mcp_oauth_auth_object makes, so a useless reply fails before the settings
  // are read or the lock is taken.
  if (!nonblank_text(token_response, "access_token")) return err(std::string(kNoAccessToken));

  // Read (and, when missing, rebuilt from the settings) before this file's lock is taken, so the
  // lock order stays settings -> "mcp.json", the order a settings save follows.
  TRY(Json servers, read_mcp_servers_value(app));
  TRY(auto path, store::mcp_config_path(app));
  // Held until the function returns, so it also covers the write at the end. Releasing it earlier
  // would let another writer's change fall between the second read and the write and be lost.
  const store::PathLock lock(path);
  // Read again under the lock: a change made meanwhile is kept instead of overwritten.
  TRY(auto stored, store::read_json(path));
  // The copy read before the lock is used only when the file is missing or does not hold an
  // object.
  if (stored && stored->is_object()) servers = store::mcp_servers_from_document(*stored);

  if (!servers.is_object()) return err("MCP config is not an object.");
  const auto entry = servers.find(pending.server_id);
  // The user may have removed the server while the browser was open. The entry is not created
  // again, so a late callback cannot bring a deleted server back.
  if (entry == servers.end()) return err("MCP server '" + pending.server_id + "' no longer exists.");
  if (!entry->is_object()) return err("MCP server '" + pending.server_id + "' config is not an object.");

  // Points into the entry that is about to change. The new object is built as a separate value and
  // assigned afterwards, so the old one is intact while it is being copied.
  const Json* existing = json_member(*entry, "auth");
  TRY(Json auth, mcp_oauth_auth_object(existing != nullptr ? *existing : Json(nullptr), pending, token_response,
                                       unix_seconds_now()));
  (*entry)["auth"] = std::move(auth);
  // The entry was changed in place inside servers, so moving the whole map writes the other
  // servers back along with it.
  return store::write_json(path, store::mcp_document_from_servers(std::move(servers)));
}

std::string_view mcp_http_reason_phrase(long status) {
  const std::string_view reason = update::http_reason_phrase(status);
  // Never empty, so the failure text keeps a reason between the status and the body even for a
  // code that has no phrase.
  return reason.empty() ? "<unknown status code>" : reason;
}

}  // namespace velkor::mcp
