/*
 * Exercises the MCP OAuth sign-in from building URLs to storing tokens. The first tests call
 * functions that need no network or files: they derive the metadata and authorization URLs, read
 * the callback link, write the token request body, and turn a token response into the stored auth
 * object. A pending sign-in, kept under its state text, links the authorization step to the
 * callback. The store tests run against a real mcp.json in a temporary folder, and the HTTP tests
 * against local servers that answer by request target. Error texts are mostly compared whole, so a
 * change of wording in the implementation has to be made here too.
 */
#include "mcp/oauth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/fake_shell.h"
#include "support/files.h"
#include "support/local_http_server.h"
#include "support/temp_dir.h"

namespace velkor::mcp {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::HttpTestRequest;
using testing::LocalHttpServer;
using testing::TempDir;

// The well-known segment goes between host and path, so the server's own path ends up last. On the
// way the URL is normalized: user info, query, fragment and trailing slashes go, the host is
// lowercased, and a port is dropped only when it is the scheme's default. So :443 disappears under
// https and :80 under http, while :8443 and :3000 stay.
TEST(McpOAuthUrls, ResourceMetadataUrlPutsTheWellKnownSegmentBeforeThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://mcp.example.com:8443/api/mcp/?x=1#f",
       "https://mcp.example.com:8443/.well-known/oauth-protected-resource/api/mcp"},
      {"https://mcp.example.com:443/", "https://mcp.example.com/.well-known/oauth-protected-resource"},
      {"https://user:pw@MCP.Example.com/mcp", "https://mcp.example.com/.well-known/oauth-protected-resource/mcp"},
      {"http://127.0.0.1:3000/mcp///", "http://127.0.0.1:3000/.well-known/oauth-protected-resource/mcp"},
      {"http://[::1]:80/a/b", "http://[::1]/.well-known/oauth-protected-resource/a/b"},
  };
  for (const auto& [server, expected] : cases) {
    const auto got = mcp_resource_metadata_url(server);
    ASSERT_TRUE(got.ok()) << server << ": " << got.error();
    EXPECT_EQ(*got, expected) << server;
  }
  // The two failures come from different steps: a text without a scheme does not parse as an
  // absolute URL, while a mailto address parses but has no host to ask.
  EXPECT_EQ(mcp_resource_metadata_url("not a url").error(), "Invalid MCP server URL: relative URL without a base");
  EXPECT_EQ(mcp_resource_metadata_url("mailto:someone@example.com").error(), "MCP server URL is missing a host.");
}

// Here the well-known segment is appended after the issuer's path, the opposite of the resource
// metadata URL above. Trailing slashes are removed first, so "/realms/x//" gives
// "/realms/x/.well-known/..." with a single slash at the joint.
TEST(McpOAuthUrls, AuthorizationServerMetadataUrlFollowsTheIssuersWholePath) {
  EXPECT_EQ(mcp_auth_server_metadata_url("https://auth.example.com/"),
            "https://auth.example.com/.well-known/oauth-authorization-server");
  EXPECT_EQ(mcp_auth_server_metadata_url("https://auth.example.com/realms/x//"),
            "https://auth.example.com/realms/x/.well-known/oauth-authorization-server");
}

TEST(McpOAuthUrls, AuthorizationUrlKeepsAnExistingQueryFirstAndFormEncodesThePairs) {
  // The resource carries a query of its own, so its "?" and "=" must come out percent-encoded, or
  // they would mix with the parameters of the authorization URL. The repeated scope shows that
  // scopes are joined as given, without removing duplicates: a, b, a becomes "a+b+a".
  McpAuthorizationRequest request{"client 1", "st", "ch", "https://mcp.example.com/mcp?a=b", {"a", "b", "a"}};
  const auto got = mcp_authorization_url("https://auth.example.com/authorize?prompt=login#frag", request);
  ASSERT_TRUE(got.ok()) << got.error();
  // The endpoint's own "prompt=login" stays in front, the added pairs follow it after an "&", and
  // the fragment moves behind them all. Pairs placed after the "#" would never reach the server.
  EXPECT_EQ(*got,
            "https://auth.example.com/authorize?prompt=login&response_type=code&client_id=client+1"
            "&redirect_uri=velkor%3A%2F%2Fmcp%2Foauth%2Fcallback&state=st&code_challenge=ch"
            "&code_challenge_method=S256&resource=https%3A%2F%2Fmcp.example.com%2Fmcp%3Fa%3Db&scope=a+b+a#frag");

  // Without scopes the parameter is left out altogether rather than sent empty. This endpoint has
  // no query either, so the first added pair follows a "?" instead of an "&".
  request.scopes.clear();
  const auto plain = mcp_authorization_url("https://auth.example.com/authorize", request);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->find("scope="), std::string::npos) << *plain;
  EXPECT_EQ(plain->rfind("https://auth.example.com/authorize?response_type=code&", 0), 0u) << *plain;

  EXPECT_EQ(mcp_authorization_url("/authorize", request).error(),
            "Invalid MCP OAuth authorization endpoint: relative URL without a base");
}

TEST(McpOAuthUrls, PkceUsesS256OverRandomUrlSafeTexts) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(mcp_pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string text = mcp_oauth_random_text();
    // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 bits a
    // character, rounded up. It is also the shortest verifier PKCE allows, so a shorter text could
    // not serve as one.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << text;
    seen.insert(text);
  }
  // A set keeps one copy of equal texts, so a single repeat among the 16 would leave it smaller.
  EXPECT_EQ(seen.size(), 16u);
}

// Several rows have more than one thing wrong, and the expected error shows which check comes
// first: parsing, scheme, host and path, the provider's error, state, then code. A link with an
// error but no state reports the failed sign-in, and one with neither state nor code reports the
// state.
TEST(McpOAuthCallbackLink, ChecksRunInOrder) {
  struct Case {
    const char* link;
    const char* error;  // nullptr: accepted
    const char* state;
    const char* code;
  };
  // The accepted rows fix the finer rules. The scheme is matched without regard to case, but the
  // host is not, so "MCP" is refused further down. Of two "code" pairs the last wins, with its "+"
  // read as a space: "c1" then "c+2" gives "c 2". State and code must be present but may be empty,
  // and an empty "error=" still counts as a failure.
  const Case cases[] = {
      {"velkor://mcp/oauth/callback?state=s&code=c", nullptr, "s", "c"},
      {"VELKOR-DEV://mcp/oauth/callback?code=c1&state=s%20x&code=c+2&other=1", nullptr, "s x", "c 2"},
      {"velkor://mcp/oauth/callback?state=&code=", nullptr, "", ""},
      {"://nothing", "Invalid MCP OAuth callback URL: relative URL without a base", nullptr, nullptr},
      {"https://mcp/oauth/callback?state=s&code=c",
       "MCP OAuth callback must use the velkor:// or velkor-dev:// scheme.", nullptr, nullptr},
      {"velkor://MCP/oauth/callback?state=s&code=c", "MCP OAuth callback path is invalid.", nullptr, nullptr},
      {"velkor://mcp/oauth/callback/?state=s&code=c", "MCP OAuth callback path is invalid.", nullptr, nullptr},
      {"velkor://auth/oauth/callback?state=s&code=c", "MCP OAuth callback path is invalid.", nullptr, nullptr},
      {"velkor://mcp/oauth/callback?state=s&error=access_denied&error_description=no",
       "MCP OAuth sign-in failed: access_denied", nullptr, nullptr},
      {"velkor://mcp/oauth/callback?error=", "MCP OAuth sign-in failed: ", nullptr, nullptr},
      {"velkor://mcp/oauth/callback?code=c", "MCP OAuth callback is missing state.", nullptr, nullptr},
      {"velkor://mcp/oauth/callback", "MCP OAuth callback is missing state.", nullptr, nullptr},
      {"velkor://mcp/oauth/callback?state=s", "MCP OAuth callback is missing code.", nullptr, nullptr},
  };
  for (const auto& row : cases) {
    const auto got = mcp_read_oauth_callback(row.link);
    // Rows that expect an error hold null for state and code, so these two may only be compared on
    // the accepted branch.
    if (row.error == nullptr) {
      ASSERT_TRUE(got.ok()) << row.link << ": " << got.error();
      EXPECT_EQ(got->state, row.state) << row.link;
      EXPECT_EQ(got->code, row.code) << row.link;
    } else {
      ASSERT_FALSE(got.ok()) << row.link;
      EXPECT_EQ(got.error(), row.error) << row.link;
    }
  }
}

TEST(McpOAuthCallbackLink, TokenRequestBodyNamesEveryPairInOrder) {
  // The fields are filled by position, so reordering the struct's members would change what this
  // test sends. The redirect URI is not given here and comes from the member's default; the
  // request body has to repeat the one used in the authorization URL.
  PendingMcpOAuth pending{"srv", "https://mcp.example.com/mcp", "https://auth/token", "cid", std::nullopt, "ver"};
  EXPECT_EQ(mcp_token_request_body(pending, "a b&c"),
            "grant_type=authorization_code&code=a+b%26c&redirect_uri=velkor%3A%2F%2Fmcp%2Foauth%2Fcallback"
            "&client_id=cid&code_verifier=ver&resource=https%3A%2F%2Fmcp.example.com%2Fmcp");
  // The secret is optional: the first body ends with the resource, and only a pending sign-in that
  // has a secret gets this last pair.
  pending.client_secret = "s3";
  EXPECT_TRUE(mcp_token_request_body(pending, "x").ends_with("&client_secret=s3"));
}

// Inserting again under the same state replaces the earlier entry, so "b" is what comes back.
// Taking an entry also removes it, so a callback link that arrives twice finds nothing the second
// time. The functions are given no store to work on, so entries are shared across the process and
// each test needs a state text of its own.
TEST(McpOAuthCallbackLink, PendingSignInIsTakenOnce) {
  mcp_pending_oauth_insert("state-taken-once", PendingMcpOAuth{.server_id = "a"});
  mcp_pending_oauth_insert("state-taken-once", PendingMcpOAuth{.server_id = "b"});
  const auto first = mcp_pending_oauth_take("state-taken-once");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->server_id, "b");
  EXPECT_EQ(first->redirect_uri, "velkor://mcp/oauth/callback");
  EXPECT_FALSE(mcp_pending_oauth_take("state-taken-once").has_value());
}

// The stored object is the base and the sign-in's members are written over it. "headerName" is not
// one of them and survives, while "provider" and "oauthAuthorizeUrl" are set to null. The old
// client secret becomes null too, because this pending sign-in has none. Tokens are trimmed, and
// the expiry is the given time plus the lifetime: 1000 + 3600 = 4600.
TEST(McpOAuthTokens, AuthObjectMergesOverTheStoredOne) {
  const PendingMcpOAuth pending{"srv", "u", "t", "cid", std::nullopt, "v"};
  const Json existing = Json::parse(
      R"({"mode": "clerk_oauth", "provider": "google", "headerName": "X-Key", "oauthAuthorizeUrl": "https://a/mcp",
          "token": "old", "clientSecret": "old"})");
  const auto auth = mcp_oauth_auth_object(
      existing, pending, Json::parse(R"({"access_token": "  tok \n", "refresh_token": " r ", "expires_in": 3600})"),
      1000);
  ASSERT_TRUE(auth.ok()) << auth.error();
  EXPECT_EQ(*auth, Json::parse(R"({"mode": "oauth", "token": "tok", "refreshToken": "r", "expiresAt": 4600,
      "clientId": "cid", "clientSecret": null, "provider": null, "oauthAuthorizeUrl": null, "headerName": "X-Key"})"));

  // Only a non-negative JSON integer counts as a lifetime. Zero gives the current time, 1000,
  // while a string, a negative number, a fraction and even 3600.0, which parses as a
  // floating-point number, leave the expiry null. The last row has no lifetime at all, and its
  // blank refresh token is treated as absent.
  const std::pair<const char*, Json> expiries[] = {
      {R"({"access_token": "t", "expires_in": 0})", 1000},
      {R"({"access_token": "t", "expires_in": "3600"})", nullptr},
      {R"({"access_token": "t", "expires_in": 3600.5})", nullptr},
      {R"({"access_token": "t", "expires_in": 3600.0})", nullptr},
      {R"({"access_token": "t", "expires_in": -1})", nullptr},
      {R"({"access_token": "t", "refresh_token": "  "})", nullptr},
  };
  for (const auto& [response, expected] : expiries) {
    const auto got = mcp_oauth_auth_object(nullptr, pending, Json::parse(response), 1000);
    ASSERT_TRUE(got.ok()) << response;
    EXPECT_EQ((*got)["expiresAt"], expected) << response;
    EXPECT_EQ((*got)["refreshToken"], nullptr) << response;
    // With nothing stored before, the object has just the eight members a sign-in writes. Unknown
    // values are among them as explicit nulls rather than left out.
    EXPECT_EQ(got->size(), 8u) << response;
  }
  // A missing, blank or non-string token and a response that is not an object all end in the same
  // error, so a caller cannot store an auth object without a token.
  for (const char* response : {R"({})", R"({"access_token": " "})", R"({"access_token": 7})", "[]"}) {
    EXPECT_EQ(mcp_oauth_auth_object(nullptr, pending, Json::parse(response), 0).error(),
              "MCP OAuth token response did not include an access_token.")
        << response;
  }
}

// An application over a temporary folder; the runtime folder is <tmp>/runtime.
class McpOAuthStore : public ::testing::Test {
 protected:
  McpOAuthStore()
      : shell_(std::make_shared<FakeShell>(tmp_.path())), app_(shell_, std::make_shared<os::AsyncRuntime>()) {}

  fs::path mcp_json() const { return tmp_.path() / "runtime" / "mcp.json"; }
  // The servers text is pasted in as raw JSON, so it must be a complete object. The stream is a
  // temporary that closes at the end of the statement, which puts the file on disk before the code
  // under test reads it.
  void write_store(const std::string& servers) {
    fs::create_directories(mcp_json().parent_path());
    std::ofstream(mcp_json(), std::ios::binary) << R"({"mcpServers": )" << servers << "}";
  }
  std::string read_store() const { return testing::slurp(mcp_json()); }

  // The order of these members matters: they are initialized as declared, the shell takes the
  // folder's path and the application takes the shell. They are destroyed in reverse, so the
  // folder outlives the application that uses it.
  TempDir tmp_;
  std::shared_ptr<FakeShell> shell_;
  app::App app_;
};

TEST_F(McpOAuthStore, TokensAreMergedIntoTheEntryAndTheFileIsPrivate) {
  write_store(R"({"srv": {"url": "https://m/mcp", "note": 1, "auth": {"mode": "none", "headerName": "H"}},
                  "other": {"command": "x"}})");
  const PendingMcpOAuth pending{"srv", "https://m/mcp", "t", "cid", "sec", "v"};
  const auto stored = mcp_update_server_oauth_token(app_, pending, Json::parse(R"({"access_token": "tok"})"));
  ASSERT_TRUE(stored.ok()) << stored.error();

  const Json doc = Json::parse(read_store());
  // The update rewrites the whole document, so the neighbouring server and the entry's unrelated
  // "note" must come through unchanged.
  EXPECT_EQ(doc["mcpServers"]["other"], Json::parse(R"({"command": "x"})"));
  EXPECT_EQ(doc["mcpServers"]["srv"]["note"], 1);
  EXPECT_EQ(doc["mcpServers"]["srv"]["auth"], Json::parse(R"({"mode": "oauth", "token": "tok", "refreshToken": null,
      "expiresAt": null, "clientId": "cid", "clientSecret": "sec", "provider": null, "oauthAuthorizeUrl": null,
      "headerName": "H"})"));
  struct stat st {};
  ASSERT_EQ(::stat(mcp_json().c_str(), &st), 0);
  // The file now holds tokens and a client secret, so only its owner may read or write it. The
  // helper that created it asked for no particular mode, so the restriction has to come from the
  // update.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each failure is found before the file is written: an id no longer in the file, an entry that is
// not an object, and a response without an access token. Comparing the file's text rather than its
// parsed content also catches a rewrite that changes only the formatting.
TEST_F(McpOAuthStore, FailedStorageLeavesTheFileAlone) {
  const std::string servers = R"({"srv": "not an object", "ok": {"url": "https://m/mcp"}})";
  write_store(servers);
  const std::string before = read_store();
  const std::pair<const char*, const char*> cases[] = {
      {"gone", "MCP server 'gone' no longer exists."},
      {"srv", "MCP server 'srv' config is not an object."},
  };
  for (const auto& [id, error] : cases) {
    const PendingMcpOAuth pending{id, "u", "t", "cid", std::nullopt, "v"};
    EXPECT_EQ(mcp_update_server_oauth_token(app_, pending, Json::parse(R"({"access_token": "tok"})")).error(), error);
  }
  // This entry is valid, so the error can only come from the response, whose "token" member is not
  // accepted in place of "access_token".
  const PendingMcpOAuth ok_pending{"ok", "u", "t", "cid", std::nullopt, "v"};
  EXPECT_EQ(mcp_update_server_oauth_token(app_, ok_pending, Json::parse(R"({"token": "tok"})")).error(),
            "MCP OAuth token response did not include an access_token.");
  EXPECT_EQ(read_store(), before);
}

TEST_F(McpOAuthStore, SignInIsRefusedBeforeAnythingIsSent) {
  // One entry is started by a command and has no URL to sign in at; the other is remote, but its
  // URL is only spaces and counts as missing. That last error names the server by its "name",
  // "Blank", and not by its id.
  write_store(R"({"local": {"command": "npx"}, "blank": {"name": "Blank", "transport": "http", "url": "  "}})");
  EXPECT_EQ(mcp_server_auth(app_, "nope").error(), "Unknown MCP server 'nope'");
  EXPECT_EQ(mcp_server_auth(app_, "local").error(), "Browser sign-in only works with remote MCP servers.");
  EXPECT_EQ(mcp_server_auth(app_, "blank").error(), "MCP server 'Blank' has no URL configured.");
}

TEST(McpOAuthStatus, ReasonPhrases) {
  EXPECT_EQ(mcp_http_reason_phrase(404), "Not Found");
  EXPECT_EQ(mcp_http_reason_phrase(201), "Created");
  // A status with no registered phrase still yields a text, so error messages built from it keep
  // their form.
  EXPECT_EQ(mcp_http_reason_phrase(299), "<unknown status code>");
}

std::shared_ptr<store::HttpClient> oauth_client() {
  store::HttpClientSettings settings;
  settings.timeout_seconds = kMcpOAuthTimeoutSeconds;
  return store::HttpClient::build(settings).value();
}

// Answers every request with the response the test gives for its target.
LocalHttpServer replying(std::function<std::string(const HttpTestRequest&)> respond) {
  return LocalHttpServer([respond = std::move(respond)](const HttpTestRequest& request, int fd) {
    testing::send_all(fd, respond(request));
    return false;
  });
}

TEST(McpOAuthHttp, DocumentFetchTexts) {
  // One byte over the limit is the smallest body that must be refused. The handler below captures
  // this text by reference, so it has to be declared before the server and outlive it.
  const std::string big(kMcpOAuthMaxReplyBytes + 1, ' ');
  auto server = replying([&](const HttpTestRequest& request) {
    if (request.target == "/missing") return testing::http_response(404, R"({"error": "x"})");
    if (request.target == "/created") return testing::http_response(201, R"({"a": 1})");
    if (request.target == "/text") return testing::http_response(200, "<html>");
    if (request.target == "/big") return testing::http_response(200, big);
    if (request.target == "/moved") return testing::http_response(302, "", "Location: /created\r\n");
    return testing::http_response(200, "[1]");
  });
  const auto client = oauth_client();
  const std::string label = "MCP OAuth resource metadata";
  // The error is put together from the caller's label, the status with its reason phrase, and the
  // response body, so a provider's own explanation reaches the user.
  EXPECT_EQ(mcp_json_get(*client, server.url("/missing"), label).error(),
            R"(Failed to fetch MCP OAuth resource metadata: HTTP 404 Not Found {"error": "x"})");
  // A 201 is read like a 200, a GET follows the redirect from "/moved" to the same document, and a
  // JSON array passes as well: the fetch requires valid JSON, not an object.
  EXPECT_EQ(*mcp_json_get(*client, server.url("/created"), label), Json::parse(R"({"a": 1})"));
  EXPECT_EQ(*mcp_json_get(*client, server.url("/moved"), label), Json::parse(R"({"a": 1})"));
  EXPECT_EQ(*mcp_json_get(*client, server.url("/any"), label), Json::parse("[1]"));
  EXPECT_TRUE(mcp_json_get(*client, server.url("/text"), label)
                  .error()
                  .starts_with("MCP OAuth resource metadata was not JSON: "));
  EXPECT_EQ(mcp_json_get(*client, server.url("/big"), label).error(),
            "Failed to read MCP OAuth resource metadata: Response body is larger than 1048576 bytes");
  // No HTTP status exists when the connection itself fails. Only the start of the message is
  // compared, since the rest is the client's description of the failure.
  EXPECT_TRUE(mcp_json_get(*client, "http://127.0.0.1:1/x", label)
                  .error()
                  .starts_with("Failed to fetch MCP OAuth resource metadata: "));
}

TEST(McpOAuthHttp, RegistrationSendsItsBodyAndReadsTheClient) {
  // Every target but "/refused" answers 201, so the differences in outcome come from the body. A
  // blank client id is an error, a blank secret means the client has none, and both values are
  // trimmed when present.
  auto server = replying([](const HttpTestRequest& request) {
    if (request.target == "/no-id") return testing::http_response(201, R"({"client_id": "  "})");
    if (request.target == "/blank-secret") {
      return testing::http_response(201, R"({"client_id": " id1 ", "client_secret": " "})");
    }
    if (request.target == "/refused") return testing::http_response(400, "bad");
    return testing::http_response(201, R"({"client_id": "id2", "client_secret": " s "})");
  });
  const auto client = oauth_client();
  const auto full = mcp_register_oauth_client(*client, server.url("/register"), kMcpOAuthRedirectUri);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->client_id, "id2");
  EXPECT_EQ(full->client_secret, std::optional<std::string>("s"));
  const auto sent = server.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(*sent.header("content-type"), "application/json");
  // Both sides are parsed, so the line breaks and spacing of the expected text do not count. The
  // redirect URI sent here has to be the one later used for authorization and the token request.
  EXPECT_EQ(Json::parse(sent.body), Json::parse(R"({"client_name": "Velkor Desktop",
      "grant_types": ["authorization_code", "refresh_token"], "redirect_uris": ["velkor://mcp/oauth/callback"],
      "response_types": ["code"], "token_endpoint_auth_method": "client_secret_post"})"));

  const auto no_secret = mcp_register_oauth_client(*client, server.url("/blank-secret"), kMcpOAuthRedirectUri);
  ASSERT_TRUE(no_secret.ok()) << no_secret.error();
  EXPECT_EQ(no_secret->client_id, "id1");
  EXPECT_FALSE(no_secret->client_secret.has_value());
  EXPECT_EQ(mcp_register_oauth_client(*client, server.url("/no-id"), kMcpOAuthRedirectUri).error(),
            "MCP OAuth registration did not return a client_id.");
  EXPECT_EQ(mcp_register_oauth_client(*client, server.url("/refused"), kMcpOAuthRedirectUri).error(),
            "MCP OAuth client registration failed: HTTP 400 Bad Request bad");
}

TEST(McpOAuthHttp, RegistrationFollowsOnlySameOriginRedirects) {
  // Two servers listening at once cannot share an address and port, so this one is a different
  // origin. It is declared first because the other server's handler refers to it.
  auto elsewhere =
      replying([](const HttpTestRequest&) { return testing::http_response(201, R"({"client_id": "x"})"); });
  auto server = replying([&](const HttpTestRequest& request) {
    if (request.target == "/same") return testing::http_response(307, "", "Location: /register\r\n");
    if (request.target == "/found") return testing::http_response(302, "", "Location: /register\r\n");
    if (request.target == "/away") {
      return testing::http_response(307, "", "Location: " + elsewhere.url("/register") + "\r\n");
    }
    return testing::http_response(201, R"({"client_id": "here"})");
  });
  const auto client = oauth_client();
  const auto same = mcp_register_oauth_client(*client, server.url("/same"), kMcpOAuthRedirectUri);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->client_id, "here");
  // The list is taken before the refused cases below add requests of their own. It holds the POST
  // to "/same" and the one to "/register"; a 307 keeps method and body, so the second must repeat
  // the first.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, requests[0].body);

  EXPECT_TRUE(mcp_register_oauth_client(*client, server.url("/away"), kMcpOAuthRedirectUri)
                  .error()
                  .starts_with("Failed to register MCP OAuth client: Redirect refused: "));
  // The error alone would not show whether the registration had already been sent on before it was
  // refused; the other server's empty list does.
  EXPECT_TRUE(elsewhere.requests().empty());
  // A 302 would turn the POST into a GET without its body: refused rather than guessed at.
  EXPECT_TRUE(mcp_register_oauth_client(*client, server.url("/found"), kMcpOAuthRedirectUri)
                  .error()
                  .starts_with("Failed to register MCP OAuth client: Redirect refused: "));
}

}  // namespace
}  // namespace velkor::mcp
