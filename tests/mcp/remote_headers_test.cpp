/*
 * Checks the header lines and the access token that the remote MCP client puts on its POSTs. Two
 * stub processes stand on loopback ports: one plays the MCP server, the other the token broker
 * that the stored siteUrl points to. A test prepares the server entry and, for brokered tokens,
 * the session document and site URL, then calls the client and compares what the stubs recorded.
 * The session and settings have to be written before the call, since the token request is built
 * from them. Failures are compared by their text, along with proof that nothing reached the MCP
 * stub.
 */
#include "mcp/remote_headers.h"

#include <gtest/gtest.h>

#include "mcp/remote_sessions.h"
#include "mcp/remote_stub.h"
#include "mcp/remote_transport.h"
#include "store/documents.h"
#include "store/settings.h"

namespace velkor::mcp {
namespace {

using testing::HttpStub;

// The header lines a request carried, without those HTTP itself adds.
std::vector<std::pair<std::string, std::string>> our_headers(const Json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  // The stub records headers as an array of name and value pairs, not as an object, so order,
  // spelling and repeated names survive for the exact comparisons below.
  for (const auto& pair : request.at("headers")) {
    const std::string name = pair.at(0).get<std::string>();
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The lower-cased copy serves this comparison alone; the name goes into the result as it was
    // sent, so the tests also pin its letter case.
    if (lower == "host" || lower == "content-length") continue;
    out.emplace_back(name, pair.at(1).get<std::string>());
  }
  return out;
}

class RemoteHeaders : public testing::RemoteMcpFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mcp_.ready());
    ASSERT_TRUE(broker_.ready());
  }

  McpServerConfig server(const std::string& id = "hdr") const { return remote_server(id, mcp_.url("/mcp")); }

  // The blanks around the provider are deliberate: the broker's request body and the error texts
  // are expected to hold plain "microsoft", so they show that it is trimmed.
  McpServerConfig clerk_server(const std::string& id = "clerk") const {
    auto s = server(id);
    s.auth.mode = "clerk_oauth";
    s.auth.provider = " microsoft ";
    s.required_scopes = {"Mail.Read", "Files.Read"};
    return s;
  }

  // Takes Json rather than text so that a case can store a value of the wrong type, such as the
  // number 7.
  void set_site_url(const Json& site) {
    const auto changed = store::change_settings(app_, [&](Json& settings) {
      settings["siteUrl"] = site;
      return true;
    });
    ASSERT_TRUE(changed.ok()) << changed.error();
  }

  void write_session(const Json& session) {
    const auto path = store::session_path(app_);
    ASSERT_TRUE(path.ok());
    ASSERT_TRUE(store::write_json(*path, session).ok());
  }

  // The padded values exercise clean-up on the way to the broker: " user_1 " and " access " are
  // expected there trimmed, the blank refresh token as null, and the two slashes after the origin
  // must not show up in the requested path.
  void signed_in() {
    write_session({{"profile", {{"clerkId", " user_1 "}}}, {"accessToken", " access "}, {"refreshToken", "  "}});
    set_site_url(broker_.origin() + "//");
  }

  // Makes a single exchange with no handshake before it and no legacy repeat after it, so one call
  // gives at most one POST to the MCP stub. The failure is reduced to its message, which is what
  // these tests compare.
  Result<Json> list(const McpServerConfig& s, bool streamable = true) {
    auto reply = mcp_remote_request_single(app_, s, "tools-1", "tools/list", Json::object(), streamable);
    if (!reply.ok()) return err(reply.error.message);
    return std::move(*reply.value);
  }

  HttpStub mcp_{"mcp"};
  HttpStub broker_{"broker"};
};

TEST_F(RemoteHeaders, BuildsTheSetInOrderWithOverridesAndDropsInvalidPairs) {
  auto s = server();
  // Names are matched without regard to letter case. "accept" replaces the built-in value in its
  // place, and "x-custom" replaces the earlier " X-Custom ", keeping that one's position but
  // bringing its own spelling and value. A name with a blank inside, a blank name, and values
  // holding CR, LF or DEL drop the pair without failing the request.
  s.headers = {{"accept", "application/json"},
               {" X-Custom ", " v "},
               {"MCP-Protocol-Version", "2025-03-26"},
               {"Bad Name", "dropped"},
               {"  ", "dropped"},
               {"X-Break", "a\r\nX-Injected: 1"},
               {"X-Del", "a\x7f"},
               {"X-Empty", "   "},
               {"x-custom", "later"}};
  // Stored directly, without a handshake. The id is expected as a header in streamable mode and
  // must be absent in legacy mode, although it is stored in both rounds.
  mcp_remote_set_session_id(s, "sess-9");
  for (const bool streamable : {true, false}) {
    mcp_.reset();
    ASSERT_TRUE(list(s, streamable).ok());
    const auto requests = mcp_.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::pair<std::string, std::string>> expected = {{"content-type", "application/json"},
                                                                 {"accept", "application/json"}};
    // Streamable mode: the configured protocol version takes the built-in one's place; legacy
    // mode has none, so it joins the end in the configured order.
    if (streamable) {
      expected.emplace_back("MCP-Protocol-Version", "2025-03-26");
      expected.emplace_back("mcp-session-id", "sess-9");
      expected.emplace_back("x-custom", "later");
    } else {
      expected.emplace_back("x-custom", "later");
      expected.emplace_back("MCP-Protocol-Version", "2025-03-26");
    }
    // The value "   " trims to nothing, yet the pair is sent with an empty value; a blank name
    // drops a pair, a blank value does not.
    expected.emplace_back("X-Empty", "");
    EXPECT_EQ(our_headers(requests[0]), expected) << (streamable ? "streamable" : "legacy");
  }
}

TEST_F(RemoteHeaders, AddsTheAuthorizationOfEachMode) {
  struct Case {
    std::string mode;
    std::optional<std::string> token;
    std::optional<std::string> header_name;
    TextPairs configured;
    std::vector<std::pair<std::string, std::string>> expected;  // after the built-in set
  };
  // Mode "header" sends the bare token, under Authorization when no name is given. Without a token
  // the request still goes out, just with no such header. Modes are compared exactly, so "Bearer"
  // adds nothing. In the last case a configured Authorization is not replaced: both lines are
  // sent, the configured one first and the token's at the very end.
  const Case cases[] = {
      {"bearer", "tok", std::nullopt, {}, {{"Authorization", "Bearer tok"}}},
      {"oauth", "signed-in", std::nullopt, {}, {{"Authorization", "Bearer signed-in"}}},
      {"header", "raw", "X-Api-Key", {}, {{"X-Api-Key", "raw"}}},
      {"header", "raw", std::nullopt, {}, {{"Authorization", "raw"}}},
      {"bearer", std::nullopt, std::nullopt, {}, {}},
      {"oauth", std::nullopt, std::nullopt, {}, {}},
      {"none", "tok", std::nullopt, {}, {}},
      {"Bearer", "tok", std::nullopt, {}, {}},
      {"bearer",
       "tok",
       std::nullopt,
       {{"Authorization", "Basic configured"}, {"X-After", "1"}},
       {{"Authorization", "Basic configured"}, {"X-After", "1"}, {"Authorization", "Bearer tok"}}},
  };
  for (const auto& c : cases) {
    mcp_.reset();
    auto s = server();
    s.auth.mode = c.mode;
    s.auth.token = c.token;
    s.auth.header_name = c.header_name;
    s.headers = c.configured;
    // Legacy mode keeps the built-in set to two lines, with no protocol version or session id, and
    // the erase below counts on exactly that.
    const auto listed = list(s, false);
    ASSERT_TRUE(listed.ok()) << c.mode << ": " << listed.error();
    auto got = our_headers(mcp_.requests().at(0));
    got.erase(got.begin(), got.begin() + 2);  // content-type, accept
    EXPECT_EQ(got, c.expected) << c.mode;
  }
}

TEST_F(RemoteHeaders, AnUnsendableTokenOrNameFailsBeforeAnythingIsSent) {
  // Needed for the clerk_oauth case, which must get as far as receiving a token from the broker
  // before that token can be refused.
  signed_in();
  struct Case {
    std::string label;
    std::string mode;
    std::optional<std::string> header_name;
    std::string token;
    std::string error;
  };
  // Configured headers with such characters are dropped quietly, but a token that cannot be sent
  // fails the whole exchange. The text names the header and leaves out the token's value; a bad
  // header name is quoted with its line breaks escaped, so the message stays on one line.
  const std::string send_failed = "Failed MCP remote request 'tools/list' for server 'Stub': ";
  const std::string injected = "abc\r\nX-Injected: 1";
  const Case cases[] = {
      {"bearer", "bearer", std::nullopt, injected, send_failed + "Invalid HTTP header value for Authorization"},
      {"header value", "header", "X-Key", injected, send_failed + "Invalid HTTP header value for X-Key"},
      {"header name", "header", "X Key\r\nX-Injected: 1", "fine",
       send_failed + R"(Invalid HTTP header name: "X Key\r\nX-Injected: 1")"},
      {"brokered", "clerk_oauth", std::nullopt, "", send_failed + "Invalid HTTP header value for Authorization"},
  };
  // The line break sits inside the token, where trimming the broker's answer cannot remove it, so
  // the header check has to catch it.
  broker_.script(Json::array({{{"reply", {{"token", "abc\r\nX-Injected: 1"}}}}}));
  for (const auto& c : cases) {
    auto s = clerk_server();
    s.auth.mode = c.mode;
    s.auth.token = c.token;
    s.auth.header_name = c.header_name;
    const auto listed = list(s);
    ASSERT_FALSE(listed.ok()) << c.label;
    EXPECT_EQ(listed.error(), c.error) << c.label;
  }
  // Notifications go through the same check with a wording of their own. Here a lone LF is enough
  // for the refusal.
  const auto noted = mcp_remote_notify_single(
      app_,
      [&] {
        auto s = server();
        s.auth.mode = "bearer";
        s.auth.token = "abc\nX-Injected: 1";
        return s;
      }(),
      Json::object(), true);
  ASSERT_FALSE(noted.ok());
  EXPECT_EQ(noted.error.message,
            "Failed MCP remote notification 'notifications/initialized' for server 'Stub': Invalid HTTP header value "
            "for Authorization");
  // Tells the caller that no byte of the notification left the client; the empty request list
  // below confirms it for the cases above as well.
  EXPECT_TRUE(noted.error.never_sent);
  EXPECT_TRUE(mcp_.requests().empty());
}

TEST_F(RemoteHeaders, BrokerIsAskedBeforeEveryPostWithTheSessionInItsBody) {
  signed_in();
  const auto s = clerk_server();
  ASSERT_TRUE(mcp_remote_initialize(app_, s).ok());
  const auto listed = mcp_remote_request_with_reinitialize(app_, s, "tools-1", "tools/list", Json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();

  const auto asked = broker_.requests();
  // Three POSTs cost three broker requests: the token is asked for afresh and not kept from one
  // POST to the next.
  ASSERT_EQ(asked.size(), 3u);  // initialize, the notification, tools/list
  for (const auto& r : asked) {
    EXPECT_EQ(r.at("path"), "/api/desktop/oauth-token");
    EXPECT_EQ(r.at("body"),
              R"({"clerkId":"user_1","currentToken":"access","desktopRefreshToken":null,"provider":"microsoft",)"
              R"("requiredScopes":["Mail.Read","Files.Read"]})");
    // The desktop session's own access token travels in the body as currentToken and must not
    // appear as an Authorization header as well.
    EXPECT_EQ(HttpStub::header(r, "authorization"), std::nullopt);
    EXPECT_EQ(HttpStub::header(r, "content-type"), "application/json");
  }
  for (const auto& r : mcp_.requests()) EXPECT_EQ(HttpStub::header(r, "authorization"), "Bearer brokered-token");
}

TEST_F(RemoteHeaders, BrokerOutcomesAndTheirTexts) {
  signed_in();
  struct Case {
    std::string label;
    Json step;
    // For a failure only the start is compared, because some texts end in a parser's or the
    // transport's own words.
    std::string outcome;  // the token, or the error's start
    bool ok;
  };
  // Missing scopes win over a token in the same answer. Only text entries of an array count: {1,
  // null} and a plain string are ignored. Entries are joined untrimmed, so "Mail.Read" and "
  // Files.Read" with ", " between them give two blanks, and the 3 is passed over. The fill of (1
  // << 20) + 1 bytes is one more than the limit of 1048576.
  const Case cases[] = {
      {"token trimmed", {{"reply", {{"missingScopes", Json::array()}, {"token", "  tok  "}}}}, "tok", true},
      {"scopes without text", {{"reply", {{"missingScopes", {1, nullptr}}, {"token", "tok"}}}}, "tok", true},
      {"scopes as text", {{"reply", {{"missingScopes", "Mail.Read"}, {"token", "tok"}}}}, "tok", true},
      {"missing scopes first",
       {{"reply", {{"missingScopes", {"Mail.Read", 3, " Files.Read"}}, {"token", "tok"}}}},
       "Connected microsoft account is missing required scopes: Mail.Read,  Files.Read",
       false},
      {"401 empty", {{"status", 401}, {"body", ""}}, "Failed to fetch microsoft OAuth token: HTTP 401 ", false},
      {"non-JSON", {{"body", "<html>"}}, "OAuth token response was not JSON: ", false},
      {"no token",
       {{"reply", {{"token", "  "}}}},
       "OAuth token response for microsoft did not include a token.",
       false},
      {"over 1 MiB",
       {{"fill", (1 << 20) + 1}},
       "Failed to read OAuth token response: Response body is larger than 1048576 bytes",
       false},
      {"elsewhere",
       {{"status", 307}, {"location", mcp_.url("/api/desktop/oauth-token")}, {"body", ""}},
       "Failed to fetch microsoft OAuth token: Redirect refused: the server sent the request on to " + mcp_.origin(),
       false},
  };
  for (const auto& c : cases) {
    broker_.reset();
    broker_.script(Json::array({c.step}));
    const auto token = mcp_clerk_oauth_token(app_, clerk_server());
    if (c.ok) {
      ASSERT_TRUE(token.ok()) << c.label << ": " << token.error();
      EXPECT_EQ(*token, c.outcome) << c.label;
    } else {
      ASSERT_FALSE(token.ok()) << c.label;
      EXPECT_TRUE(token.error().starts_with(c.outcome)) << c.label << ": " << token.error();
      // Compared in full, since a prefix match would also accept a text with something after "HTTP
      // 401 ".
      if (c.label == "401 empty") {
        EXPECT_EQ(token.error(), c.outcome);
      }
    }
  }
  // In the redirect case the 307 points at this stub. Its empty list shows that the body, which
  // holds the session's tokens, was not sent on to another origin.
  EXPECT_TRUE(mcp_.requests().empty());
}

TEST_F(RemoteHeaders, BrokerPreconditionsFailWithoutAsking) {
  struct Case {
    std::string label;
    std::optional<Json> session;
    Json site;
    std::optional<std::string> provider;
    std::string error;
  };
  const Json session = {{"profile", {{"clerkId", "user_1"}}}};
  // Each case breaks one precondition and leaves the others in order, so the expected text belongs
  // to that one alone. The site "x" is merely a non-blank text.
  const Case cases[] = {
      {"no provider", session, "x", std::nullopt, "MCP server 'Stub' uses Clerk OAuth but no provider is configured."},
      {"blank provider", session, "x", "  ", "MCP server 'Stub' uses Clerk OAuth but no provider is configured."},
      {"no session", std::nullopt, "x", "google", "Sign in before using Clerk OAuth MCP connections."},
      {"null profile", Json{{"profile", nullptr}}, "x", "google", "Desktop session is missing Clerk user id."},
      {"blank clerk id", Json{{"profile", {{"clerkId", " "}}}}, "x", "google",
       "Desktop session is missing Clerk user id."},
      {"blank site", session, "  ", "google", "Desktop settings are missing siteUrl."},
      {"site not text", session, 7, "google", "Desktop settings are missing siteUrl."},
  };
  for (const auto& c : cases) {
    const auto path = store::session_path(app_);
    ASSERT_TRUE(path.ok());
    // Clears the document left by the previous case; without this the "no session" case would find
    // that one and pass the check it is meant to fail.
    std::filesystem::remove(*path);
    if (c.session) write_session(*c.session);
    set_site_url(c.site);
    auto s = clerk_server();
    s.auth.provider = c.provider;
    const auto token = mcp_clerk_oauth_token(app_, s);
    ASSERT_FALSE(token.ok()) << c.label;
    EXPECT_EQ(token.error(), c.error) << c.label;
    // The session document is only ever read.
    EXPECT_EQ(std::filesystem::exists(*path), c.session.has_value()) << c.label;
    // Through an exchange the same text is the failure, without status, and nothing is sent.
    const auto listed = mcp_remote_request_single(app_, s, "tools-1", "tools/list", Json::object(), true);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error.message, c.error);
    EXPECT_EQ(listed.error.status, std::nullopt);
  }
  EXPECT_TRUE(broker_.requests().empty());
  EXPECT_TRUE(mcp_.requests().empty());
}

TEST_F(RemoteHeaders, AnUnreachableBrokerIsAFetchFailure) {
  write_session({{"profile", {{"clerkId", "user_1"}}}});
  // A stub is started just to learn a port that was free, and is gone at the end of the block, so
  // the connection to that port is refused.
  int dead_port = 0;
  {
    HttpStub gone("broker");
    dead_port = gone.port();
  }
  set_site_url("http://127.0.0.1:" + std::to_string(dead_port));
  const auto token = mcp_clerk_oauth_token(app_, clerk_server());
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().starts_with("Failed to fetch microsoft OAuth token: ")) << token.error();
  EXPECT_NE(token.error().find("Couldn't connect"), std::string::npos) << token.error();
}

}  // namespace
}  // namespace velkor::mcp
