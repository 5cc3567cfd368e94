/*
 * Drives the remote MCP client over loopback HTTP and checks what it sends, which errors it
 * returns and when it sends something again. Most tests use a scripted stub process; connection
 * reuse is tested against an in-process server that decides when to close, session renewal against
 * the reference server under Node, and the event-stream parser directly on strings. A typical call
 * runs the handshake, which is skipped while a session id is stored, and then a request that may
 * start a new handshake. Session ids are stored by server id and URL, not by application, so tests
 * that need a fresh start use an id or URL of their own.
 */
#include "mcp/remote_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/json_limits.h"
#include "mcp/remote_sessions.h"
#include "mcp/remote_stub.h"
#include "support/local_http_server.h"
#include "support/needs.h"

namespace velkor::mcp {
namespace {

using testing::HttpStub;

Json list_params() { return Json::object(); }

class RemoteTransport : public testing::RemoteMcpFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(stub_.ready()); }

  // The id is half of the session key, so a test that must not meet another's stored session
  // passes its own.
  McpServerConfig server(const std::string& id = "stub") const { return remote_server(id, stub_.url("/mcp")); }

  // The handshake and one request, as discovery and calls run them.
  Result<Json> discover(const McpServerConfig& s, const std::string& method = "tools/list",
                        McpRemoteFailureInfo* info = nullptr) {
    // A failed handshake returns from here and the request is not sent. When a session id is
    // already stored this step succeeds without any POST.
    TRY_VOID(mcp_remote_initialize(app_, s, info));
    // The request id depends on the method, "tools-1" for listings and "call-1" otherwise;
    // scripted replies and expected error texts refer to these ids.
    return mcp_remote_request_with_reinitialize(app_, s, method == "tools/list" ? "tools-1" : "call-1", method,
                                                list_params(), info);
  }

  std::vector<std::string> methods_sent() const {
    std::vector<std::string> out;
    for (const auto& r : stub_.requests()) {
      auto body = parse_json(r.value("body", ""));
      // A body that is not a JSON object yields "" instead of being left out, so the list stays
      // aligned with requests().
      out.push_back(body.ok() && body->is_object() ? body->value("method", "") : "");
    }
    return out;
  }

  HttpStub stub_{"mcp"};
};

TEST_F(RemoteTransport, StoresTheSessionIdAndSkipsTheHandshakeWhileItIsStored) {
  const auto s = server();
  // The id is offered with blanks and a tab around it and is expected back as "sess-1", both from
  // the store and in later headers.
  stub_.script(Json::array({{{"method", "initialize"}, {"session", "  sess-1 \t"}}}));
  const auto first = discover(s);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->at("id"), "tools-1");
  EXPECT_EQ(mcp_remote_get_session_id(s), "sess-1");

  const auto second = discover(s);
  ASSERT_TRUE(second.ok()) << second.error();
  // Two discoveries make four POSTs rather than six, because the second finds the stored id and
  // goes straight to its listing.
  EXPECT_EQ(methods_sent(),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/list"}));
  const auto requests = stub_.requests();
  // The initialize request cannot carry an id, as the server hands it out in the answer; the
  // requests after it must.
  EXPECT_EQ(HttpStub::header(requests[0], "mcp-session-id"), std::nullopt);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(HttpStub::header(requests[i], "mcp-protocol-version"), "2024-11-05") << i;
    if (i > 0) {
      EXPECT_EQ(HttpStub::header(requests[i], "mcp-session-id"), "sess-1") << i;
    }
  }
  // The request body is compact with its keys in order.
  EXPECT_EQ(requests[2].at("body"), R"({"id":"tools-1","jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(requests[1].at("body"), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");

  // Another URL for the same id is another session key: it starts afresh.
  auto moved = s;
  moved.url = stub_.url("/mcp?moved=1");
  EXPECT_EQ(mcp_remote_get_session_id(moved), std::nullopt);
  // The key is the id, a bar and the URL, so changing even the query string leaves the old session
  // behind.
  EXPECT_EQ(mcp_remote_session_key(moved), "stub|" + *moved.url);
}

TEST_F(RemoteTransport, WithoutASessionIdEveryDiscoveryRunsTheHandshake) {
  // The stub gives out no session id unless a script step does. With nothing stored the client has
  // no sign of an earlier handshake, so each discovery costs three POSTs.
  const auto s = server();
  ASSERT_TRUE(discover(s).ok());
  ASSERT_TRUE(discover(s, "tools/call").ok());
  EXPECT_EQ(methods_sent(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                                      "initialize", "notifications/initialized", "tools/call"}));
  EXPECT_EQ(mcp_remote_get_session_id(s), std::nullopt);
}

TEST_F(RemoteTransport, LegacyRetryOnExactlyTheNineStatuses) {
  const auto s = server();
  // The first nine statuses suggest a server that does not speak the streamable form and lead to
  // one repeat in legacy mode. The other six must be reported after a single POST, 401 and 403
  // among them.
  for (const int status : {400, 404, 405, 406, 409, 410, 415, 426, 501, 401, 403, 408, 429, 500, 502}) {
    stub_.reset();
    // The legacy repeat is offered a session id: it must not be stored.
    stub_.script(Json::array({{{"status", status}, {"body", ""}}, {{"session", "legacy-session"}}}));
    const auto reply = mcp_remote_request(app_, s, "tools-1", "tools/list", list_params());
    const auto requests = stub_.requests();
    const std::set<int> nine = {400, 404, 405, 406, 409, 410, 415, 426, 501};
    if (nine.contains(status)) {
      ASSERT_TRUE(reply.ok()) << status << ": " << reply.error.message;
      ASSERT_EQ(requests.size(), 2u) << status;
      // The missing protocol version header is what marks the second POST as the legacy one; its
      // body is the same as the first.
      EXPECT_EQ(HttpStub::header(requests[1], "mcp-protocol-version"), std::nullopt) << status;
      EXPECT_EQ(requests[1].at("body"), requests[0].at("body"));
      EXPECT_EQ(mcp_remote_get_session_id(s), std::nullopt) << status;
    } else {
      ASSERT_FALSE(reply.ok()) << status;
      // The second script step stays unused here, so the reset at the top of the loop matters for
      // the next status.
      EXPECT_EQ(requests.size(), 1u) << status;
      EXPECT_EQ(reply.error.message,
                "MCP remote request 'tools/list' for server 'Stub' failed: HTTP " + std::to_string(status));
      EXPECT_EQ(reply.error.status, status);
    }
  }
  stub_.reset();
  // When both attempts fail, the message joins the two texts, but the status is that of the legacy
  // attempt: 500 here, not the 405 that led to it.
  stub_.script(Json::array({{{"status", 405}, {"body", "use the old way"}}, {{"status", 500}, {"body", " "}}}));
  const auto both = mcp_remote_request(app_, s, "tools-1", "tools/list", list_params());
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error.message,
            "MCP remote request 'tools/list' for server 'Stub' failed: use the old way Legacy fallback failed: MCP "
            "remote request 'tools/list' for server 'Stub' failed: HTTP 500");
  EXPECT_EQ(both.error.status, 500);
}

TEST_F(RemoteTransport, ExchangeOutcomesAndTheirTexts) {
  const auto s = server();
  // A complete reply to request "tools-1", used bare, inside a batch and as event-stream data, so
  // those cases differ only in their wrapping.
  const std::string sse_reply = R"({"jsonrpc":"2.0","id":"tools-1","result":{"tools":[]}})";
  struct Case {
    std::string label;
    Json step;
    std::string error;  // empty: success
    // Once an answer's headers have arrived its status is kept, even when the failure lies in the
    // body. That is why a JSON-RPC error or an unreadable reply is expected with 200. Successful
    // cases leave it unset and it is not compared.
    std::optional<std::uint16_t> status;
  };
  const std::string prefix = "MCP remote request 'tools/list' for server 'Stub' failed: ";
  // A blank error body is replaced by "HTTP 500", while " x \n" is passed on untrimmed. The mere
  // presence of "error" makes a failure, even when it is null. A batch array is not unwrapped,
  // although it holds the right reply. An event stream is known by its content type in any letter
  // case, and a missing content type is read as JSON. The fill of 65 << 20 is 68157440 bytes, over
  // the limit of 67108864, which is 64 MiB.
  const Case cases[] = {
      {"blank 500", {{"status", 500}, {"body", " \r\n\t "}}, prefix + "HTTP 500", 500},
      {"worded 500", {{"status", 500}, {"body", " x \n"}}, prefix + " x \n", 500},
      {"not JSON",
       {{"body", "nope"}},
       "Failed to parse MCP remote JSON response for 'tools/list' from server 'Stub': ",
       200},
      {"empty 200",
       {{"body", ""}},
       "Failed to parse MCP remote JSON response for 'tools/list' from server 'Stub': ",
       200},
      {"rpc error",
       {{"error", {{"message", "boom"}, {"code", -1}}}},
       R"(MCP tools/list failed: {"code":-1,"message":"boom"})",
       200},
      {"null error",
       {{"reply", {{"jsonrpc", "2.0"}, {"error", nullptr}, {"result", Json::object()}}}},
       "MCP tools/list failed: null",
       200},
      {"other id",
       {{"reply", {{"jsonrpc", "2.0"}, {"id", "x-9"}, {"result", Json::object()}}}},
       "MCP remote response for method 'tools/list' on server 'Stub' did not match request id 'tools-1'.",
       200},
      {"batch",
       {{"body", "[" + sse_reply + "]"}},
       "MCP remote response for method 'tools/list' on server 'Stub' did not match request id 'tools-1'.",
       200},
      {"no id", {{"body", R"({"jsonrpc":"2.0","result":{"ok":1},"extra":2})"}}, "", std::nullopt},
      {"no content type", {{"body", sse_reply}, {"content_type", ""}}, "", std::nullopt},
      {"event stream",
       {{"body", "data: " + sse_reply + "\n\n"}, {"content_type", "text/event-stream"}},
       "",
       std::nullopt},
      {"event stream any case",
       {{"body", "data: " + sse_reply}, {"content_type", "Text/Event-Stream; charset=utf-8"}},
       "",
       std::nullopt},
      {"stream without reply",
       {{"body", "event: message\ndata: [DONE]\n\n"}, {"content_type", "text/event-stream"}},
       "MCP stream did not include a response for request id 'tools-1'",
       200},
      {"65 MiB",
       {{"fill", 65 << 20}},
       "Failed to read MCP remote response body from server 'Stub': Response body is larger than 67108864 bytes",
       200},
  };
  for (const auto& c : cases) {
    stub_.reset();
    stub_.script(Json::array({c.step}));
    // The single form does not fall back to legacy mode, so one script step per case is enough and
    // the first failure is the one reported.
    const auto reply = mcp_remote_request_single(app_, s, "tools-1", "tools/list", list_params(), true);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << c.label << ": " << reply.error.message;
      EXPECT_EQ(reply.value->at("id"), "tools-1") << c.label;
      EXPECT_EQ(reply.value->at("jsonrpc"), "2.0") << c.label;
      EXPECT_TRUE(reply.value->at("result").is_object()) << c.label;
      // The "no id" reply comes without an id and with an extra member. It is rebuilt from the
      // request's id and the result, which is why the id check above holds for it and "extra" is
      // gone.
      EXPECT_FALSE(reply.value->contains("extra")) << c.label;
    } else {
      ASSERT_FALSE(reply.ok()) << c.label;
      // Compared by prefix because the parse failures end in the JSON parser's own words.
      EXPECT_TRUE(reply.error.message.starts_with(c.error)) << c.label << ": " << reply.error.message;
      EXPECT_EQ(reply.error.status, c.status) << c.label;
    }
  }
}

TEST_F(RemoteTransport, FailuresBeforeAnyReplyCarryNoStatus) {
  auto no_url = server();
  no_url.url.reset();
  const auto missing = mcp_remote_request_single(app_, no_url, "tools-1", "tools/list", list_params(), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error.message, "MCP server 'Stub' is missing a remote URL");
  EXPECT_EQ(missing.error.status, std::nullopt);

  auto slow = server();
  slow.timeout_ms = 300;
  // The stub holds its answer far longer than the 300 ms this entry allows, so the client gives up
  // while the request is already with the server.
  stub_.script(Json::array({{{"hold", 2}}}));
  const auto timed_out = mcp_remote_request_single(app_, slow, "tools-1", "tools/list", list_params(), true);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error.message.starts_with("Failed MCP remote request 'tools/list' for server 'Stub': Timeout"))
      << timed_out.error.message;
  EXPECT_EQ(timed_out.error.status, std::nullopt);
  // The server had received the request and may have acted on it, so a time-out must not be marked
  // as provably not run; a caller could otherwise repeat a tool call that took effect.
  EXPECT_FALSE(timed_out.error.provably_not_run);

  const auto notified = mcp_remote_notify_single(app_, no_url, Json::object(), true);
  ASSERT_FALSE(notified.ok());
  EXPECT_EQ(notified.error.message, "MCP server 'Stub' is missing a remote URL");
  // The one request is the timed-out one; neither call without a URL got as far as sending.
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(RemoteTransport, NotificationSucceedsOnAny2xxAndReportsOtherStatuses) {
  const auto s = server();
  const std::string prefix = "MCP remote notification 'notifications/initialized' for server 'Stub' failed: ";
  struct Case {
    Json steps;
    std::string error;
  };
  // A notification expects no reply, so the body of a 2xx is ignored even when it is not JSON. The
  // error text follows the same rule as for requests: the body if it says something, otherwise the
  // status.
  const Case cases[] = {
      {Json::array({{{"status", 202}, {"body", ""}}}), ""},
      {Json::array({{{"status", 200}, {"body", "anything at all"}}}), ""},
      {Json::array({{{"status", 500}, {"body", "  "}}}), prefix + "HTTP 500"},
      {Json::array({{{"status", 503}, {"body", "down"}}}), prefix + "down"},
  };
  for (const auto& c : cases) {
    stub_.reset();
    stub_.script(c.steps);
    const auto sent = mcp_remote_notify_single(app_, s, Json::object(), true);
    if (c.error.empty()) {
      EXPECT_TRUE(sent.ok()) << sent.error.message;
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error.message, c.error);
    }
  }
  // The handshake repeats a refused notification in legacy mode.
  stub_.reset();
  // A step that names a method waits for that method, so the initialize before it gets the stub's
  // ordinary answer.
  stub_.script(Json::array({{{"method", "notifications/initialized"}, {"status", 405}, {"body", ""}}}));
  ASSERT_TRUE(mcp_remote_initialize(app_, s).ok());
  const auto requests = stub_.requests();
  // The initialize request, the notification refused with 405, and its repeat without the protocol
  // version header. The handshake as a whole still succeeds.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(HttpStub::header(requests[1], "mcp-protocol-version"), "2024-11-05");
  EXPECT_EQ(HttpStub::header(requests[2], "mcp-protocol-version"), std::nullopt);
}

TEST_F(RemoteTransport, ToolCallsGoOutAgainOnlyWhenTheyProvablyNeverRan) {
  struct Case {
    std::string label;
    bool with_session;
    Json steps;  // for tools/call
    // Counts the tools/call POSTs alone, so the handshakes around them do not blur whether the
    // tool could have run twice.
    std::size_t calls_sent;
    std::string error;  // empty: success
    std::optional<std::uint16_t> status;
  };
  const std::string prefix = "MCP remote request 'tools/call' for server 'Stub' failed: ";
  const Json rpc_error = {{"method", "tools/call"}, {"error", {{"code", -32000}, {"message", "tool failed"}}}};
  // Ties a step to tools/call. Without the method the handshake's own POSTs would use up the steps
  // meant for the call.
  const auto call_step = [](Json step) {
    step["method"] = "tools/call";
    return step;
  };
  // A tool may have side effects, so an answer that leaves open whether it ran ends the matter
  // after one POST: a JSON-RPC error, a 500, or a 2xx that cannot be read or matched. A 404, or a
  // 400 to a request that carried a session id, is taken as a lost session: the streamable and
  // legacy attempts fail, a new handshake runs, and the third POST succeeds. Without a session id
  // a 400 says nothing about sessions, so it stops after two.
  const Case cases[] = {
      {"JSON-RPC error", true, Json::array({rpc_error}), 1,
       R"(MCP tools/call failed: {"code":-32000,"message":"tool failed"})", 200},
      {"500", true, Json::array({call_step({{"status", 500}, {"body", ""}})}), 1, prefix + "HTTP 500", 500},
      {"401", true, Json::array({call_step({{"status", 401}, {"body", ""}})}), 1, prefix + "HTTP 401", 401},
      {"403", true, Json::array({call_step({{"status", 403}, {"body", "no"}})}), 1, prefix + "no", 403},
      {"unparsable 2xx", true, Json::array({call_step({{"body", "{"}})}), 1,
       "Failed to parse MCP remote JSON response for 'tools/call' from server 'Stub': ", 200},
      {"mismatched 2xx", true,
       Json::array({call_step({{"reply", {{"jsonrpc", "2.0"}, {"id", "other"}, {"result", 1}}}})}), 1,
       "MCP remote response for method 'tools/call' on server 'Stub' did not match request id 'call-1'.", 200},
      // 404 twice (the request and its legacy repeat), then the fresh session's call runs.
      {"404", true,
       Json::array({call_step({{"status", 404}, {"body", ""}}), call_step({{"status", 404}, {"body", ""}})}), 3, "",
       std::nullopt},
      {"400 with a session id", true,
       Json::array({call_step({{"status", 400}, {"body", ""}}), call_step({{"status", 400}, {"body", ""}})}), 3, "",
       std::nullopt},
      {"400 without a session id", false,
       Json::array({call_step({{"status", 400}, {"body", "bad"}}), call_step({{"status", 400}, {"body", "worse"}})}), 2,
       prefix + "bad Legacy fallback failed: " + prefix + "worse", 400},
  };
  int round = 0;
  for (const auto& c : cases) {
    stub_.reset();
    // Every case gets its own id and thereby its own session key, so an id stored in one round
    // cannot make the next skip its handshake.
    const auto s = server("call-" + std::to_string(round++));
    // The stub's step for initialize serves one handshake. It has to be queued before the
    // discovery, whose first POST uses it.
    if (c.with_session) stub_.script(Json::array({{{"method", "initialize"}, {"session", "s-1"}}}));
    stub_.script(c.steps);
    McpRemoteFailureInfo info;
    const auto result = discover(s, "tools/call", &info);
    EXPECT_EQ(stub_.requests_for("tools/call").size(), c.calls_sent) << c.label;
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.label << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.label;
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.label << ": " << result.error();
      // Starts out unset and receives the status of the attempt whose failure is returned; for the
      // 400 pair that is the legacy one.
      EXPECT_EQ(info.status, c.status) << c.label;
      // The session id is dropped whatever the failure.
      EXPECT_EQ(mcp_remote_get_session_id(s), std::nullopt) << c.label;
    }
  }
}

TEST_F(RemoteTransport, ListingsAreRetriedAfterAFreshHandshake) {
  const auto s = server();
  // The listing is answered with a JSON-RPC error, which would end a tool call after one POST. A
  // listing is sent again instead, after a handshake that brings a new session id.
  stub_.script(Json::array({{{"method", "initialize"}, {"session", "first"}},
                            {{"method", "tools/list"}, {"error", {{"code", 1}, {"message", "stale"}}}},
                            {{"method", "initialize"}, {"session", "second"}}}));
  const auto listed = discover(s);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(methods_sent(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                                      "initialize", "notifications/initialized", "tools/list"}));
  // The id from the second handshake has taken the first one's place, so the following requests
  // use the new session.
  EXPECT_EQ(mcp_remote_get_session_id(s), "second");

  // A 401 to the listing and then to the new handshake: the handshake's text is the answer.
  stub_.reset();
  // Neither 401 nor 403 leads to a legacy repeat, so one step for each method covers the whole
  // exchange. The stored id "second" plays the part of the session that has gone bad.
  stub_.script(Json::array({{{"method", "tools/list"}, {"status", 401}, {"body", ""}},
                            {{"method", "initialize"}, {"status", 403}, {"body", "denied"}}}));
  McpRemoteFailureInfo info;
  const auto refused = mcp_remote_request_with_reinitialize(app_, s, "tools-1", "tools/list", list_params(), &info);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "MCP remote request 'initialize' for server 'Stub' failed: denied");
  // The status belongs to the same failure as the text: 403 from the handshake, not the 401 that
  // started it.
  EXPECT_EQ(info.status, 403);
}

TEST_F(RemoteTransport, FailuresBeforeSendingLetAToolCallGoOutAgain) {
  // A server that is gone: the call is refused before sending, so the re-initialisation runs
  // (and fails the same way), which a time-out or a JSON-RPC error would never start.
  int dead_port = 0;
  {
    HttpStub gone("mcp");
    dead_port = gone.port();
  }
  auto dead = remote_server("dead", "http://127.0.0.1:" + std::to_string(dead_port) + "/mcp");
  // Stored by hand so that there is something to drop; the check at the end of this half shows
  // that the failure removed it.
  mcp_remote_set_session_id(dead, "kept");
  const auto refused = mcp_remote_request_with_reinitialize(app_, dead, "call-1", "tools/call", list_params());
  ASSERT_FALSE(refused.ok());
  // The text names initialize although the caller asked for tools/call, which shows that the
  // client moved on to a new handshake after the refused connection.
  EXPECT_TRUE(refused.error().starts_with("Failed MCP remote request 'initialize' for server 'Stub': "))
      << refused.error();
  EXPECT_EQ(mcp_remote_get_session_id(dead), std::nullopt);

  auto slow = server("slow");
  slow.timeout_ms = 300;
  mcp_remote_set_session_id(slow, "kept");
  stub_.script(Json::array({{{"method", "tools/call"}, {"hold", 2}}}));
  const auto timed_out = mcp_remote_request_with_reinitialize(app_, slow, "call-1", "tools/call", list_params());
  ASSERT_FALSE(timed_out.ok());
  // Here the text still names tools/call: after a time-out the tool may be running, so the client
  // stops with that failure.
  EXPECT_TRUE(timed_out.error().starts_with("Failed MCP remote request 'tools/call' for server 'Stub': Timeout"))
      << timed_out.error();
  // The absence of any initialize is the real proof, since a new handshake would have to come
  // before the call went out again.
  EXPECT_EQ(stub_.requests_for("initialize").size(), 0u);
}

TEST_F(RemoteTransport, RedirectsAreFollowedOnlyOnTheSameOrigin) {
  // A second stub listens on another port, and that alone makes it another origin although the
  // host is the same.
  HttpStub elsewhere("mcp");
  ASSERT_TRUE(elsewhere.ready());
  const auto s = server();
  // A relative location stays on the origin of the request. Status 307 requires the same method
  // and body at the new address, which the comparison of the two bodies checks.
  stub_.script(Json::array({{{"status", 307}, {"location", "/mcp-moved"}, {"body", ""}}}));
  const auto same = mcp_remote_request_single(app_, s, "tools-1", "tools/list", list_params(), true);
  ASSERT_TRUE(same.ok()) << same.error.message;
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("path"), "/mcp-moved");
  EXPECT_EQ(requests[1].at("body"), requests[0].at("body"));

  stub_.script(Json::array({{{"status", 307}, {"location", elsewhere.url("/mcp")}, {"body", ""}}}));
  const auto cross = mcp_remote_request_single(app_, s, "tools-1", "tools/list", list_params(), true);
  ASSERT_FALSE(cross.ok());
  EXPECT_EQ(cross.error.message,
            "Failed MCP remote request 'tools/list' for server 'Stub': Redirect refused: the server "
            "sent the request on to " +
                elsewhere.origin() + "; only the same scheme, host and port are followed");
  // The 307 did arrive, but a refused redirect counts as a failure to send, so it is reported
  // without a status.
  EXPECT_EQ(cross.error.status, std::nullopt);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A JSON-RPC answer to the request with its own id, on a connection offered for keeping; a
// notification gets a bare 202.
std::string kept_rpc_reply(const testing::HttpTestRequest& request) {
  const auto body = parse_json(request.body);
  // A body that does not parse is treated like one without an id and gets the bare 202.
  const Json* id = body.ok() ? json_member(*body, "id") : nullptr;
  if (id == nullptr) return testing::http_response(202, "", "", /*keep_alive=*/true);
  const Json reply = {{"id", *id}, {"jsonrpc", "2.0"}, {"result", {{"content", Json::array()}}}};
  return testing::http_response(200, reply.dump(), "Content-Type: application/json\r\n", /*keep_alive=*/true);
}

class RemoteKeptConnection : public testing::RemoteMcpFixture {};

TEST_F(RemoteKeptConnection, WarmCallsShareOneConnectionAndNoCallIsSentTwice) {
  enum class Server { Keeps, ClosesAfterEachAnswer, DropsTheSecondCall };
  struct Case {
    std::string label;
    Server server;
    // Left empty where the number depends on libcurl's own choice; the count is then not checked.
    std::optional<int> connections;
  };
  const Case cases[] = {
      {"keeps", Server::Keeps, 1},
      {"closes-after-each-answer", Server::ClosesAfterEachAnswer, 3},
      // The second call is read and its connection closed unanswered: it fails, and the third
      // call runs through a fresh handshake. (libcurl may open a connection to repeat the second
      // call before it asks to rewind the body, and then sends nothing on it.)
      {"drops-the-second-call", Server::DropsTheSecondCall, std::nullopt},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    testing::LocalHttpServer http([&](const testing::HttpTestRequest& request, int fd) {
      // Only tool calls are counted, so the handshake before the third call does not shift which
      // call is dropped.
      const bool is_call = request.body.find(R"("method":"tools/call")") != std::string::npos;
      const int call = is_call ? ++calls : 0;
      // Returning false closes the connection. As nothing was written, the client sees it end
      // without an answer, although the call did arrive.
      if (c.server == Server::DropsTheSecondCall && call == 2) return false;
      testing::send_all(fd, kept_rpc_reply(request));
      // The answer has already gone out in full, so closing here costs the client nothing but the
      // connection.
      return c.server != Server::ClosesAfterEachAnswer;
    });
    const auto s = remote_server("kept-" + c.label, http.url("/mcp"));
    mcp_remote_set_session_id(s, "warm");  // a warm call: no handshake first
    for (int i = 1; i <= 3; ++i) {
      // The server's close has reached this side before the next call goes out; the bound only
      // catches a server that never closes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (c.server == Server::ClosesAfterEachAnswer && http.open_connections() > 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const auto reply = mcp_remote_request_with_reinitialize(app_, s, "call-" + std::to_string(i), "tools/call",
                                                              Json{{"name", "echo"}, {"arguments", Json::object()}});
      // The client cannot know whether the tool ran before the connection closed, so it has to
      // report the failure. Repeating the call quietly would raise the count to four.
      if (c.server == Server::DropsTheSecondCall && i == 2) {
        ASSERT_FALSE(reply.ok()) << c.label;
        EXPECT_EQ(reply.error(), "Failed MCP remote request 'tools/call' for server 'Stub': " +
                                     std::string(store::kHttpClosedWithoutAnswer));
      } else {
        ASSERT_TRUE(reply.ok()) << c.label << " call " << i << ": " << reply.error();
        EXPECT_EQ(reply->at("id"), "call-" + std::to_string(i)) << c.label;
      }
    }
    // Three calls were made and three arrived, the dropped one included, so neither the client nor
    // libcurl sent any of them again.
    EXPECT_EQ(calls, 3) << c.label << ": each call reaches the server exactly once";
    if (c.connections) {
      EXPECT_EQ(http.connections(), *c.connections) << c.label;
    }
  }
}

// A server that closes connections idle for a second, with or without saying so in a Keep-Alive
// header. A request that reaches a connection past that second is dropped unanswered, as when the
// server's close crosses it on the wire; so any reuse past the server's time-out fails a call.
// Calls come at gaps on both sides of the second.
TEST_F(RemoteKeptConnection, AServerClosingIdleConnectionsAfterASecondLosesNoCall) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // The four gaps add up to 2.2 seconds, so 40 calls spend about 22 seconds waiting and 20 calls
  // about 11. The number of calls thus sets how long the test runs.
  const struct {
    std::string label;
    bool announces;
    int calls;
  } cases[] = {{"announces", true, 40}, {"silent", false, 20}};
  // Taken in turn, so every fourth call follows 1.2 seconds of silence, past the server's limit,
  // while the shorter gaps leave room for reuse.
  const std::chrono::milliseconds gaps[] = {0ms, 300ms, 700ms, 1200ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::mutex mu;
    // By connection: each is served on a thread of its own, kept until the server ends, where a
    // descriptor's number comes back for the next connection.
    std::map<std::thread::id, Clock::time_point> answered_at;
    std::atomic<int> dropped{0};
    testing::LocalHttpServer http([&](const testing::HttpTestRequest& request, int fd) {
      {
        // The handler runs on one thread per connection, so the shared map needs the lock. It is
        // released before the reply is written.
        std::lock_guard lock(mu);
        const auto last = answered_at.find(std::this_thread::get_id());
        // A connection with no entry has not been answered yet, so its first request is always
        // served. Later ones are measured from the previous answer, and past one second they are
        // dropped.
        if (last != answered_at.end() && Clock::now() - last->second > 1s) {
          answered_at.erase(last);
          ++dropped;
          return false;
        }
      }
      std::string reply = kept_rpc_reply(request);
      // The first line break ends the status line, so the new header lands right after it, as the
      // first of the headers.
      if (c.announces) reply.insert(reply.find("\r\n") + 2, "Keep-Alive: timeout=1\r\n");
      testing::send_all(fd, reply);
      std::lock_guard lock(mu);
      // Set after the reply has been written, so the idle time starts with the answer and does not
      // include the work on the request.
      answered_at[std::this_thread::get_id()] = Clock::now();
      return true;
    });
    const auto s = remote_server("idle-" + c.label, http.url("/mcp"));
    mcp_remote_set_session_id(s, "warm");
    int failed = 0;
    for (int i = 0; i < c.calls; ++i) {
      std::this_thread::sleep_for(gaps[i % std::size(gaps)]);
      const auto reply = mcp_remote_request_with_reinitialize(app_, s, "call-" + std::to_string(i), "tools/call",
                                                              Json{{"name", "echo"}, {"arguments", Json::object()}});
      if (!reply.ok()) {
        ++failed;
        // Records the failure without leaving the loop, so one run lists all the calls that were
        // lost.
        ADD_FAILURE() << "call " << i << ": " << reply.error();
      }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(dropped, 0);
    // Every call reached the server once; calls close together shared a connection.
    std::map<std::string, int> sent;
    for (const auto& request : http.requests()) {
      auto body = parse_json(request.body);
      if (body.ok()) ++sent[body->value("id", "")];
    }
    // One distinct id for each call and nothing else. A handshake would add an id of its own, so
    // the count also shows that the stored session was enough throughout.
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(c.calls));
    for (const auto& [id, times] : sent) EXPECT_EQ(times, 1) << id;
    // Only an upper bound, because the exact number depends on timing. One connection per call
    // would mean that nothing was reused, which would avoid the drops for the wrong reason.
    EXPECT_LT(http.connections(), c.calls);
  }
}

TEST(McpSseParse, PicksTheReplyEventByTheStreamRules) {
  const std::string reply = R"({"jsonrpc":"2.0","id":"tools-1","result":{"n":1}})";
  struct Case {
    std::string label;
    std::string body;
    std::optional<Json> expected;  // nothing: the missing-reply error
  };
  // What an event without an id becomes: the request's id is filled in, the result is kept and the
  // stray "x" is left out.
  const Json rebuilt = {{"id", "tools-1"}, {"jsonrpc", "2.0"}, {"result", {{"n", 2}}}};
  // Data lines of one event are joined by a line break, harmless here since it falls between two
  // JSON tokens. The last event counts even without its closing blank line. Events that hold no
  // JSON, a progress notification or another id are passed over and the search goes on. An event
  // without an id is accepted when it has a result, whereas an error with a null id is not taken
  // as the reply. Field names are matched in their exact case.
  const Case cases[] = {
      {"progress first",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\nevent: message\ndata: " +
           reply + "\n\n",
       Json::parse(reply)},
      {"CRLF", "id: 1\r\ndata: " + reply + "\r\n\r\n", Json::parse(reply)},
      {"no closing blank line", "data: " + reply, Json::parse(reply)},
      {"split over two data lines", "data: {\"jsonrpc\":\"2.0\",\ndata:   \"id\":\"tools-1\",\"result\":{\"n\":1}}\n\n",
       Json::parse(reply)},
      {"DONE and dataless events", "data: [DONE]\n\nevent: ping\n\n: comment\n\ndata: " + reply, Json::parse(reply)},
      {"unparsable skipped", "data: {oops\n\ndata: " + reply, Json::parse(reply)},
      {"other id skipped", "data: {\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":1}\n\ndata: " + reply,
       Json::parse(reply)},
      {"id-less result rebuilt", "data: {\"jsonrpc\":\"2.0\",\"result\":{\"n\":2},\"x\":1}\n\n", rebuilt},
      {"error with null id skipped", "data: {\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{}}\n\n", std::nullopt},
      {"upper-case DATA ignored", "DATA: " + reply, std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = mcp_parse_sse_response(c.body, "tools-1");
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error(), "MCP stream did not include a response for request id 'tools-1'") << c.label;
    }
  }
}

// An event within the byte limit that holds more values than the host parses ends the stream's
// reading in words naming the limit, rather than being passed over as text that is not JSON.
TEST(McpSseParse, AnEventOfTooManyValuesIsRefusedInWords) {
  // One zero and then ",0" four million times makes 4000001 numbers, one over the limit before the
  // rest of the message is counted. The text is about 8 MB, far below the 64 MiB allowed for a
  // body, so it is the number of values that is refused.
  std::string numbers = "0";
  for (std::size_t i = 0; i < kMaxJsonMessageValues; ++i) numbers += ",0";
  const std::string body = "data: {\"jsonrpc\":\"2.0\",\"id\":\"tools-1\",\"result\":[" + numbers + "]}\n\n";
  const auto got = mcp_parse_sse_response(body, "tools-1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "MCP remote response has more than 4000000 JSON values, the most the host accepts.");
}

// The reference server over streamable HTTP, started with PORT in its environment; its log says
// "Received MCP POST request" once per POST.
class RemoteEverything : public testing::RemoteMcpFixture {
 protected:
  // The check for Node comes first, before a port is chosen or a process started.
  void SetUp() override {
    VELKOR_NEED_NODE(20, 0);
    port_ = free_port();
    ASSERT_GT(port_, 0);
    start();
  }

  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one, which getsockname then
    // reads back. The socket is closed again so that the server can bind that port. On failure the
    // result stays 0, which SetUp refuses.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  void start() {
    // Also serves as a restart: the old process has to go before the new one can listen on the
    // same port. Keeping the port keeps the URL, and with it the client's session key.
    server_.reset();
    const std::string script =
        std::string(VELKOR_TESTS_DIR) + "/mcp/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    // With exec the shell gives way to node, so ending the child ends the server itself. The log
    // is appended to, so the count of POSTs runs on across a restart.
    server_ = std::make_unique<testing::ChildProcess>("cd '" + tmp_.path().string() +
                                                      "' && PORT=" + std::to_string(port_) + " exec node '" + script +
                                                      "' streamableHttp >>'" + log_path() + "' 2>&1");
    // Ready once it accepts connections; the bound only catches a server that never starts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // Each attempt takes a new socket, since one whose connect has failed is not reliably usable
      // for another try.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "server-everything did not start";
  }

  std::string log_path() const { return (tmp_.path() / "everything.log").string(); }

  // Reads the whole log each time and returns the total so far, so the tests compare it with a
  // count taken earlier.
  int posts() const {
    std::ifstream in(log_path());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("Received MCP POST request") != std::string::npos;
    return n;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  // The same two steps as a real tool call: the handshake, which sends nothing while a session id
  // is stored, and then the call.
  Result<Json> echo(const McpServerConfig& s, const std::string& message) {
    TRY_VOID(mcp_remote_initialize(app_, s));
    const Json params = {{"name", "echo"}, {"arguments", {{"message", message}}}};
    return mcp_remote_request_with_reinitialize(app_, s, "call-1", "tools/call", params);
  }

  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> server_;
};

TEST_F(RemoteEverything, SessionsAreKeptRenewedAfterARestartAndPerUrl) {
  const auto s = remote_server("everything", url());
  ASSERT_TRUE(mcp_remote_initialize(app_, s).ok());
  const auto session = mcp_remote_get_session_id(s);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(posts(), 2);  // initialize and the notification

  for (const std::string message : {"one", "two"}) {
    const int before = posts();
    const auto reply = echo(s, message);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->at("result").at("content").at(0).at("text"), "Echo: " + message);
    EXPECT_EQ(posts(), before + 1) << "a stored session needs no handshake";
    // The id must be the very one from the first handshake, which shows that the call neither
    // dropped nor replaced it.
    EXPECT_EQ(mcp_remote_get_session_id(s), session);
  }

  // The restarted server knows no session: the call succeeds through a new handshake.
  start();
  // The client still holds the old id, so the handshake step sends nothing and the call goes out
  // for a session the new process does not know. Its refusal is what starts the new handshake.
  const auto after_restart = echo(s, "three");
  ASSERT_TRUE(after_restart.ok()) << after_restart.error();
  EXPECT_EQ(after_restart->at("result").at("content").at(0).at("text"), "Echo: three");
  const auto renewed = mcp_remote_get_session_id(s);
  ASSERT_TRUE(renewed.has_value());
  // A different id proves that the renewal came from the new process and not from the stored
  // value.
  EXPECT_NE(renewed, session);

  // Another URL for the same entry starts a session of its own.
  const auto moved = remote_server("everything", url() + "?fresh=1");
  EXPECT_EQ(mcp_remote_get_session_id(moved), std::nullopt);
  const auto fresh = echo(moved, "four");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  const auto fresh_session = mcp_remote_get_session_id(moved);
  ASSERT_TRUE(fresh_session.has_value());
  EXPECT_NE(fresh_session, renewed);
  // Opening a session for the second URL has left the first one's id in place, so the two can be
  // used side by side.
  EXPECT_EQ(mcp_remote_get_session_id(s), renewed);
}

}  // namespace
}  // namespace velkor::mcp
