/*
 * Runs an HTTP client built on libcurl against small servers in the test process, so that both the
 * bytes sent and the result handed back can be checked. A server takes a handler that writes its
 * answer straight to the socket; its return value says whether the connection stays open for
 * another request. The test then compares the response, or the error's text and kind, with what
 * the server recorded. The two fixtures clear the proxy variables and build a new client per test,
 * so pooled connections don't carry over between tests. The tests on client building, shared slots
 * and URL parsing do without a fixture, and most slot tests use a cell of their own because a
 * filled slot keeps its first client.
 */
#include "store/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "support/env_guard.h"
#include "support/local_http_server.h"

namespace velkor::store {
namespace {

using velkor::testing::EnvGuard;
using velkor::testing::http_response;
using velkor::testing::HttpTestRequest;
using velkor::testing::LocalHttpServer;
using velkor::testing::send_all;

// Keeps an absent header (nothing) apart from one sent with an empty value (""), which a plain
// string could not do. Callers pass names in lower case, the form in which the server records
// them.
std::optional<std::string> header_value(const HttpTestRequest& request, std::string_view name) {
  const auto* value = request.header(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Gives each test a fresh client with a 30 second limit and no proxy. Members are destroyed in
// reverse order, so the fixture lets go of its client before the environment guard ends.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before every test of the fixture, so it must bear being called many times in one
    // process.
    http_global_init();
    // Requests to the local server must never detour through a proxy of the machine running tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.unset(name);
    }
    HttpClientSettings settings;
    settings.timeout_seconds = 30;  // only bounds a broken test; nothing here waits on it
    auto built = HttpClient::build(settings);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use client_
    // without a null check.
    ASSERT_TRUE(built.ok()) << built.error();
    client_ = *built;
  }

  // Sets nothing but the URL: the method stays at its default, GET, and with no on_chunk the body
  // is gathered in the response. The request is a local, so several threads can call this at once.
  Result<HttpResponse> get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return client_->perform(request);
  }

  EnvGuard env_;
  std::shared_ptr<HttpClient> client_;
};

// Checks both directions of one exchange: the response headers as the caller sees them, and the
// request headers as the server received them.
TEST_F(HttpClientTest, GetSendsHeadersInOrderWithoutUserAgent) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    // The odd spelling is deliberate: X-MULTI differs from X-Multi only in case and has blanks
    // around its value. The client should give both as "x-multi", in order and unmerged, with the
    // second value trimmed to "b".
    send_all(fd, http_response(200, "hello", "Content-Type: text/plain\r\nX-Multi: a\r\nX-MULTI:  b \r\n"));
    return false;
  });
  HttpRequest request;
  request.url = server.url("/path?q=1");
  // X-One and x-one must both go out, neither replacing the other. The empty value is the harder
  // case: libcurl takes a list entry "X-Empty:" as an order to leave that header out, and sends an
  // empty one only when it is written "X-Empty;".
  request.headers = {{"X-One", "1"}, {"Authorization", "Bearer key"}, {"x-one", "2"}, {"X-Empty", ""}};
  const auto response = client_->perform(request);
  ASSERT_TRUE(response.ok()) << response.error();

  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  EXPECT_FALSE(response->stopped_early);
  const HttpHeaders expected_headers = {{"content-type", "text/plain"},
                                        {"x-multi", "a"},
                                        {"x-multi", "b"},
                                        {"content-length", "5"},
                                        {"connection", "close"}};
  EXPECT_EQ(response->headers, expected_headers);

  const auto requests = server.requests();
  // Fatal, because requests[0] below needs an entry to exist.
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/path?q=1");
  EXPECT_EQ(sent.header("user-agent"), nullptr);
  std::vector<std::pair<std::string, std::string>> ours;
  // Only the headers set above are compared, since libcurl adds some of its own, such as Host. The
  // order among those picked is kept.
  for (const auto& h : sent.headers) {
    if (h.first == "x-one" || h.first == "authorization" || h.first == "x-empty") ours.push_back(h);
  }
  const std::vector<std::pair<std::string, std::string>> expected_sent = {
      {"x-one", "1"}, {"authorization", "Bearer key"}, {"x-one", "2"}, {"x-empty", ""}};
  EXPECT_EQ(ours, expected_sent);
}

// Sends each body through the same client one after another, so an option left over from one
// method, such as a body or its length, would show up in the next case.
TEST_F(HttpClientTest, SendsBodiesAsGivenForEachMethod) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    send_all(fd, http_response(201, "ok"));
    return false;
  });
  // A body handled as a C string would end at the zero byte, after ten bytes; the 0xFF at the end
  // is not valid UTF-8. All 100000 bytes have to arrive unchanged.
  std::string binary(100000, 'x');
  binary[10] = '\0';
  binary[99999] = '\xFF';
  struct Case {
    std::string method;
    std::string body;
    HttpHeaders headers;
    std::optional<std::string> content_type;  // as received, nothing when absent
    std::optional<std::string> content_length;
  };
  // An empty POST still states a length of 0, while DELETE and GET without a body state none. The
  // first POST expects no Content-Type although libcurl adds a form type to POSTs by default, so
  // the client has to suppress it. The JSON text {"a":1} is 7 bytes long.
  const Case cases[] = {
      {"POST", binary, {}, std::nullopt, "100000"},
      {"PUT", R"({"a":1})", {{"Content-Type", "application/json"}}, "application/json", "7"},
      {"POST", "", {}, std::nullopt, "0"},
      {"DELETE", "", {}, std::nullopt, std::nullopt},
      {"GET", "", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/upload");
    request.body = c.body;
    request.headers = c.headers;
    const auto response = client_->perform(request);
    ASSERT_TRUE(response.ok()) << c.method << ": " << response.error();
    EXPECT_EQ(response->status, 201);

    // Requests run one at a time here, so the last one recorded belongs to this case.
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.body) << c.method;
    EXPECT_EQ(header_value(sent, "content-type"), c.content_type) << c.method;
    EXPECT_EQ(header_value(sent, "content-length"), c.content_length) << c.method;
    // libcurl can add "Expect: 100-continue" to large bodies and then wait for a go-ahead, which
    // this server doesn't send; the transfer would stall for a while before the body went out.
    EXPECT_EQ(sent.header("expect"), nullptr) << c.method;
  }
}

TEST_F(HttpClientTest, StreamsBodyChunksAsTheyArrive) {
  // Declared before the server, so both ends of the promise outlive the handler that waits on
  // them.
  std::promise<void> first_line_seen;
  auto first_line_seen_future = first_line_seen.get_future();
  LocalHttpServer server([&](const HttpTestRequest&, int fd) {
    // The head carries two headers, hence the "2" in the expected "head 200 2". The chunk size 6
    // counts "line1" and its newline.
    send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Stream: yes\r\n\r\n6\r\nline1\n\r\n");
    // The second line is only sent once the client has handed on the first: a client that
    // buffered the whole body would never see it (the wait only bounds a broken client).
    if (first_line_seen_future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
    // The second chunk is followed by the zero-length one that ends a chunked body.
    send_all(fd, "6\r\nline2\n\r\n0\r\n\r\n");
    return false;
  });
  std::vector<std::string> events;
  HttpRequest request;
  request.url = server.url("/stream");
  request.on_head = [&](const HttpResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " + std::to_string(head.headers.size()));
    return true;
  };
  // A promise can be set only once, a second set_value would throw; the comparison lets just the
  // first line through.
  request.on_chunk = [&](std::string_view bytes) {
    events.emplace_back(bytes);
    if (bytes == "line1\n") first_line_seen.set_value();
    return true;
  };
  const auto response = client_->perform(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  // Bytes given to on_chunk are not gathered in the response as well.
  EXPECT_TRUE(response->body.empty());
  EXPECT_FALSE(response->stopped_early);
  // The order matters as much as the content: the head comes before any chunk, and the chunk
  // framing is gone from what the receiver sees.
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 2", "line1\n", "line2\n"}));
}

// Declining from either callback ends the transfer but is no error: the result is still a
// response, with its status and with stopped_early set.
TEST_F(HttpClientTest, StopsWhenTheReceiverDeclines) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    // 4 << 20 is 4 MiB, far more than libcurl hands over in one call, so most of the body is still
    // to come when the first chunk is declined.
    send_all(fd, http_response(200, std::string(4 << 20, 'z')));
    return false;
  });
  for (const bool decline_at_head : {true, false}) {
    int chunks = 0;
    HttpRequest request;
    request.url = server.url("/big");
    request.on_head = [&](const HttpResponse&) { return !decline_at_head; };
    request.on_chunk = [&](std::string_view) {
      ++chunks;
      return false;
    };
    const auto response = client_->perform(request);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_TRUE(response->stopped_early);
    EXPECT_EQ(response->status, 200);
    // Declining at the head means on_chunk is never called; declining the first chunk means it
    // isn't called again.
    EXPECT_EQ(chunks, decline_at_head ? 0 : 1);
  }
}

// A 204 has no body, so a client that reported the head only along with the first chunk would
// never report it. An error status is an ordinary response; errors are left for requests that
// could not be completed.
TEST_F(HttpClientTest, EmptyBodyStillReportsTheHeadAndErrorStatusesAreResponses) {
  LocalHttpServer server([](const HttpTestRequest& request, int fd) {
    send_all(fd, request.target == "/empty" ? http_response(204, "") : http_response(404, "no such page"));
    return false;
  });
  int heads = 0;
  HttpRequest request;
  request.url = server.url("/empty");
  request.on_head = [&](const HttpResponse& head) {
    EXPECT_EQ(head.status, 204);
    ++heads;
    return true;
  };
  request.on_chunk = [](std::string_view) { return true; };
  const auto empty = client_->perform(request);
  ASSERT_TRUE(empty.ok()) << empty.error();
  // Exactly once: neither lost for want of a body nor repeated when the transfer ends.
  EXPECT_EQ(heads, 1);

  const auto missing = get(server.url("/missing"));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such page");
}

// The 302 has a body and headers of its own. Neither may leak into the result, so what was
// collected has to be dropped when the next response begins.
TEST_F(HttpClientTest, FollowsRedirectsAndKeepsOnlyTheFinalHeaders) {
  LocalHttpServer server([](const HttpTestRequest& request, int fd) {
    if (request.target == "/start") {
      send_all(fd, http_response(302, "moved", "Location: /final\r\nX-Hop: 1\r\n"));
    } else {
      send_all(fd, http_response(200, "done", "X-Final: 1\r\n"));
    }
    return false;
  });
  const auto response = get(server.url("/start"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "done");
  bool hop = false, final = false;
  for (const auto& h : response->headers) {
    hop |= h.name == "x-hop";
    final |= h.name == "x-final";
  }
  EXPECT_FALSE(hop);
  EXPECT_TRUE(final);
}

// Covers same_origin_redirects_only: a redirect is followed only if it stays on the same scheme,
// host and port and keeps the method and body. Anything else is an error, not a response with the
// 3xx status.
TEST_F(HttpClientTest, SameOriginRedirectsKeepMethodAndBodyAndRefuseTheRest) {
  // Same host, different port: enough to make it another origin. It would answer with 200, so a
  // redirect followed by mistake would show as a success.
  LocalHttpServer elsewhere([](const HttpTestRequest&, int fd) {
    send_all(fd, http_response(200, "elsewhere"));
    return false;
  });
  const std::string other = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  LocalHttpServer server([&](const HttpTestRequest& request, int fd) {
    const std::string& t = request.target;
    if (t == "/final") {
      send_all(fd, http_response(200, request.method + " " + request.body));
    } else if (t == "/loop") {
      send_all(fd, http_response(307, "", "Location: /loop\r\n"));
    } else if (t == "/cross") {
      // The query stands for something that must not reach an error message; the check on
      // "code=abc" below relies on it.
      send_all(fd, http_response(307, "", "Location: " + other + "/secret?code=abc\r\n"));
    } else if (t == "/scheme") {
      send_all(fd, http_response(308, "", "Location: https://127.0.0.1:1/x\r\n"));
    } else {
      // "/307", "/308", "/302", "/303", "/301": that status, to /final on the same origin
      send_all(fd, http_response(std::stoi(t.substr(1)), "moved", "Location: /final\r\n"));
    }
    return false;
  });
  // One table holds both kinds of result: an outcome starting with "Redirect refused" or "Number
  // of" is expected as an error, any other as the body of a 200.
  struct Case {
    std::string method;
    std::string path;
    std::string outcome;  // the body, or the start of the error
  };
  const std::string cross = "Redirect refused: the server sent the request on to " + other +
                            "; only the same scheme, host and port are followed";
  // "POST payload" shows that method and body survived a 307 or 308. A GET has no body to lose, so
  // it may follow a 301 or 302; its answer is "GET " with a trailing blank because /final adds the
  // empty body. A POST is refused on 302 and 303, which would turn it into a GET.
  const Case cases[] = {
      {"POST", "/307", "POST payload"},
      {"POST", "/308", "POST payload"},
      {"GET", "/302", "GET "},
      {"GET", "/301", "GET "},
      {"POST", "/302",
       "Redirect refused: a 302 redirect would not keep the POST request and its body; only 307 and 308 do"},
      {"POST", "/303",
       "Redirect refused: a 303 redirect would not keep the POST request and its body; only 307 and 308 do"},
      {"POST", "/cross", cross},
      {"GET", "/cross", cross},
      {"POST", "/scheme",
       "Redirect refused: the server sent the request on to https://127.0.0.1:1; only the same scheme, host and "
       "port are followed"},
      {"POST", "/loop", "Number of redirects hit maximum amount"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = server.url(c.path);
    if (c.method == "POST") request.body = "payload";
    request.same_origin_redirects_only = true;
    const auto response = client_->perform(request);
    if (c.outcome.starts_with("Redirect refused") || c.outcome.starts_with("Number of")) {
      ASSERT_FALSE(response.ok()) << c.method << " " << c.path;
      EXPECT_TRUE(response.error().starts_with(c.outcome)) << response.error();
      // The refusal names only the origin of the target, leaving out its path and query.
      EXPECT_EQ(response.error().find("code=abc"), std::string::npos) << response.error();
    } else {
      ASSERT_TRUE(response.ok()) << c.method << " " << c.path << ": " << response.error();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, c.outcome) << c.method << " " << c.path;
    }
  }
  // The refusal comes before anything is sent: the other origin didn't even see a request.
  EXPECT_TRUE(elsewhere.requests().empty());
  // At most ten hops: the first request and ten redirects.
  int loops = 0;
  for (const auto& r : server.requests()) loops += r.target == "/loop";
  EXPECT_EQ(loops, 11);
}

// With never_resend, a request that may have reached the server must not go out a second time on
// its own, since a POST could then take effect twice. Redirects are different: the server has
// answered, so sending the body on is wanted.
TEST_F(HttpClientTest, NeverResendFailsWhenAKeptConnectionClosesWithoutAnswerAndStillFollowsRedirects) {
  LocalHttpServer server([](const HttpTestRequest& request, int fd) {
    if (request.target == "/drop") return false;  // read, then closed without a word
    if (request.target == "/moved") {
      send_all(fd, http_response(307, "", "Location: /ok\r\n", /*keep_alive=*/true));
    } else {
      send_all(fd, http_response(200, request.method + " " + request.body, "", /*keep_alive=*/true));
    }
    // Leaves the connection open for the next request; the "/drop" case needs such a kept
    // connection.
    return true;
  });
  const auto post = [&](const std::string& path, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = server.url(path);
    request.body = body;
    request.never_resend = true;
    return client_->perform(request);
  };
  // Puts a connection into the pool. Without it "/drop" would go out on a new connection, where
  // libcurl has no reason to try again.
  const auto first = post("/ok", "one");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->body, "POST one");

  // The request went out on the kept connection, which then closed: libcurl would repeat it on a
  // fresh one.
  const auto dropped = post("/drop", "two");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), kHttpClosedWithoutAnswer);
  // kUnreachable would suggest that the request never went out and may be repeated, but the server
  // did read this one.
  EXPECT_NE(dropped.error_kind(), ErrorKind::kUnreachable);

  // A redirect answered on a kept connection still carries the body on.
  const auto moved = post("/moved", "three");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->body, "POST three");

  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target + " " + r.body);
  // "/drop two" appears once, so it was not repeated. "three" appears twice because of the
  // redirect: first at /moved, then at /ok.
  EXPECT_EQ(targets, (std::vector<std::string>{"/ok one", "/drop two", "/moved three", "/ok three"}));
}

// The request and its head as one read of a few hundred bytes: enough for these small POSTs.
bool read_small_request(int fd, std::string& into) {
  char buffer[4096];
  // Anything read beyond the previous request is thrown away; that works because the client sends
  // its second request only after the first answer.
  into.clear();
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the other side closed, a negative value means an error; in both cases no full
    // request arrived.
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    const auto head_end = into.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const auto length_at = into.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
    // digits. Without the header the body counts as empty.
    const size_t length = length_at == std::string::npos ? 0 : std::stoul(into.substr(length_at + 16));
    // The 4 skips the blank line that ends the head. For the body "one" the request is complete at
    // head_end + 7 bytes.
    if (into.size() >= head_end + 4 + length) return true;
  }
}

TEST_F(HttpClientTest, NeverResendFailsWhenTheServerWentAwayAfterReadingTheRequest) {
  // One kept connection served by hand: the first request answered, the second read, then the
  // connection and the listening socket closed, so libcurl's fresh connection to repeat it finds
  // nobody listening. That refusal must not read as a request that never went out.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so bind picks a free one; getsockname below reads it back for the
  // URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mcp";
  std::atomic<int> requests{0};
  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    if (fd >= 0 && read_small_request(fd, request)) {
      // Counted before the answer goes out, so a request counts as soon as it was read in full.
      ++requests;
      send_all(fd, http_response(200, "first", "", /*keep_alive=*/true));
      // Read but not answered: from the client's side the connection simply ends.
      if (read_small_request(fd, request)) ++requests;
    }
    ::close(listener);
    // The listener must be closed before this connection. The client notices the loss only now,
    // and by then a new connection is refused; the other way round, its retry could still get into
    // the listen queue.
    if (fd >= 0) ::close(fd);
  });
  const auto post = [&](const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.never_resend = true;
    return client_->perform(request);
  };
  const auto first = post("one");
  ASSERT_TRUE(first.ok()) << first.error();
  const auto second = post("two");
  // After the join both increments are done, so the count compared below is final.
  server.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kHttpClosedWithoutAnswer);
  // The last thing libcurl met was a refused connection, which on its own would be kUnreachable.
  // The client has to remember that the request had already been sent once.
  EXPECT_NE(second.error_kind(), ErrorKind::kUnreachable);
  EXPECT_EQ(requests, 2);
}

// The cap is on the body alone and is inclusive: 100 bytes fit a cap of 100 but not one of 99. It
// applies whether the body is gathered or streamed, and on_head still runs first, so the caller
// learns the status even when the body is too large.
TEST_F(HttpClientTest, BodyCapFailsLargerBodiesAfterTheHead) {
  LocalHttpServer server([](const HttpTestRequest& request, int fd) {
    if (request.target == "/chunked") {
      send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      // Chunk sizes are hexadecimal: 32 means 50 bytes, so four chunks make 200. No total is
      // announced, and a cap of 150 can only be found broken while the data comes in.
      for (int i = 0; i < 4; ++i) send_all(fd, "32\r\n" + std::string(50, 'c') + "\r\n");
      send_all(fd, "0\r\n\r\n");
    } else {
      send_all(fd, http_response(503, std::string(100, 'x')));
    }
    return false;
  });
  struct Case {
    std::string path;
    std::size_t cap;
    bool streamed;
    bool fits;
  };
  const Case cases[] = {
      {"/fixed", 100, false, true},   {"/fixed", 99, false, false},    {"/fixed", 99, true, false},
      {"/chunked", 200, false, true}, {"/chunked", 150, false, false}, {"/chunked", 150, true, false},
  };
  for (const auto& c : cases) {
    long head_status = 0;
    std::size_t streamed = 0;
    HttpRequest request;
    request.url = server.url(c.path);
    request.max_body_bytes = c.cap;
    request.on_head = [&](const HttpResponse& head) {
      head_status = head.status;
      return true;
    };
    if (c.streamed) {
      request.on_chunk = [&](std::string_view bytes) {
        streamed += bytes.size();
        return true;
      };
    }
    const auto response = client_->perform(request);
    const std::string label = c.path + " cap " + std::to_string(c.cap);
    EXPECT_EQ(head_status, c.path == "/fixed" ? 503 : 200) << label;
    // A streaming receiver may get part of the body before the failure, but never more than the
    // cap.
    EXPECT_LE(streamed, c.cap) << label;
    if (c.fits) {
      ASSERT_TRUE(response.ok()) << label << ": " << response.error();
      // In the cases that fit, the cap equals the body size, so this also checks that nothing was
      // cut off.
      EXPECT_EQ(response->body.size(), c.cap) << label;
    } else {
      ASSERT_FALSE(response.ok()) << label;
      EXPECT_EQ(response.error(), "Response body is larger than " + std::to_string(c.cap) + " bytes");
      EXPECT_EQ(response.error_kind(), ErrorKind::kTooLarge) << label;
    }
  }
}

TEST_F(HttpClientTest, ReusesPooledConnections) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    send_all(fd, http_response(200, "again", "", /*keep_alive=*/true));
    return true;
  });
  for (int i = 0; i < 3; ++i) {
    const auto response = get(server.url("/ping"));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body, "again");
  }
  // Three requests, one connection: each one after the first found the earlier connection in the
  // pool.
  EXPECT_EQ(server.connections(), 1);
}

// A kept connection goes out again only within the client's window and within the idle time the
// server announced with its last answer (less half a second); past either the next request gets a
// fresh connection.
TEST(HttpClientReuse, KeptConnectionsAreReusedOnlyWithinTheServersIdleTime) {
  using namespace std::chrono_literals;
  // No fixture here, as each case needs a client built with its own reuse window.
  http_global_init();
  EnvGuard env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
  // With "timeout=1" a connection is good for 1000 - 500 = 500 ms: a gap of 100 ms reuses it, 700
  // ms doesn't. "Timeout = 2" gives 1500 ms, despite the capital and the blanks. "timeout=0" rules
  // out reuse even without a gap, and "soon" is no number and sets no limit. Where both limits
  // exist the shorter one counts: 300 ms beats the 4500 ms of "timeout=5".
  const struct {
    std::string keep_alive;  // the header's value, or none
    std::optional<std::chrono::milliseconds> reuse_within;
    std::chrono::milliseconds gap;
    // Connections the server saw over both requests: 1 means reused, 2 means a fresh one.
    int connections;
  } cases[] = {
      {"timeout=1", std::nullopt, 100ms, 1},
      {"timeout=1", std::nullopt, 700ms, 2},
      {"max=100, Timeout = 2", std::nullopt, 700ms, 1},
      {"timeout=0", std::nullopt, 0ms, 2},
      {"timeout=soon", std::nullopt, 700ms, 1},
      {"", 300ms, 100ms, 1},
      {"", 300ms, 500ms, 2},
      {"timeout=5", 300ms, 500ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep_alive + " / " + std::to_string(c.gap.count()) + " ms");
    // A new server per case, so its connection count starts from nothing.
    LocalHttpServer server([&](const HttpTestRequest&, int fd) {
      const std::string extra = c.keep_alive.empty() ? "" : "Keep-Alive: " + c.keep_alive + "\r\n";
      send_all(fd, http_response(200, "ok", extra, /*keep_alive=*/true));
      return true;
    });
    HttpClientSettings settings;
    settings.timeout_seconds = 30;
    settings.reuse_within = c.reuse_within;
    auto client = HttpClient::build(settings);
    ASSERT_TRUE(client.ok()) << client.error();
    HttpRequest request;
    request.url = server.url("/");
    ASSERT_TRUE((*client)->perform(request).ok());
    // A sleep can run over but not end early, so a slow machine can only upset the cases that
    // expect reuse. The tightest of them has 200 ms to spare, 100 ms against a window of 300 ms.
    std::this_thread::sleep_for(c.gap);
    ASSERT_TRUE((*client)->perform(request).ok());
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// Every socket libcurl holds between requests (the kept connection, the wake-up pair of the
// transfer's internal multi handle) is close-on-exec, so no child started meanwhile inherits one.
TEST_F(HttpClientTest, SocketsKeptBetweenRequestsAreCloseOnExec) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    send_all(fd, http_response(200, "kept", "", /*keep_alive=*/true));
    return true;
  });
  // Leaves a kept connection behind, so there is something to look at below.
  ASSERT_TRUE(get(server.url("/")).ok());
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The link text of a socket looks like "socket:[1234]" and is no real path, so the link is
    // read but not followed. The error code covers descriptors closed since the listing, including
    // the one the listing itself used.
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed since the listing was read
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ")";
  }
  // The lower bound also keeps the test from passing when the loop found nothing to check.
  EXPECT_GE(sockets, 3);  // the server's two ends and the client's connection, at least
}

// The server echoes the path and every path is different, so an answer handed to the wrong thread
// would not match.
TEST_F(HttpClientTest, ServesConcurrentRequestsFromManyThreads) {
  LocalHttpServer server([](const HttpTestRequest& request, int fd) {
    send_all(fd, http_response(200, request.target, "", /*keep_alive=*/true));
    return true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const auto response = get(server.url(path));
        if (response.ok() && response->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 5 requests each.
  EXPECT_EQ(good, 40);
}

TEST_F(HttpClientTest, ReportsARefusedConnection) {
  // A port that was just free and has nobody listening on it.
  int port = 0;
  {
    // Destroyed at the end of this block, which frees the port before the request is made.
    LocalHttpServer gone([](const HttpTestRequest&, int) { return false; });
    port = gone.port();
  }
  const auto response = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("Couldn't connect to server"), std::string::npos) << response.error();
  EXPECT_NE(response.error().find("127.0.0.1 port " + std::to_string(port)), std::string::npos) << response.error();
  EXPECT_EQ(response.error_kind(), ErrorKind::kUnreachable) << response.error();
  // The .invalid domain is reserved and never resolves. A failed lookup is the same kind of error
  // as a refused connection: in neither case was a request sent.
  const auto unresolved = get("http://no-such-host.invalid/");
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error_kind(), ErrorKind::kUnreachable) << unresolved.error();
}

// Input that would change the shape of the request is turned down before sending, with an error
// naming the faulty part.
TEST_F(HttpClientTest, RefusesRequestsThatCannotBeSentSafely) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    send_all(fd, http_response(200, ""));
    return false;
  });
  struct Case {
    std::string method;
    HttpHeader header;
    std::string url;
    std::string error;
  };
  // A line break in a value would begin a second header, and a blank in the method would split the
  // request line differently. The message for a bad value names only the header, not the value;
  // for an empty name it ends right after the colon and blank.
  const Case cases[] = {
      {"GET", {"X-Test", "a\r\nX-Evil: 1"}, server.url("/"), "Invalid HTTP header value for X-Test"},
      {"GET", {"Bad Name", "1"}, server.url("/"), "Invalid HTTP header name: Bad Name"},
      {"GET", {"", "1"}, server.url("/"), "Invalid HTTP header name: "},
      {"GE T", {"X-Ok", "1"}, server.url("/"), "Invalid HTTP method: GE T"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    request.headers = {c.header};
    const auto response = client_->perform(request);
    ASSERT_FALSE(response.ok()) << c.error;
    EXPECT_EQ(response.error(), c.error);
  }
  // None of the cases got as far as the server.
  EXPECT_TRUE(server.requests().empty());
  // Only web URLs: the fetch tool must not be able to read local files.
  const auto file = get("file:///etc/hostname");
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().starts_with("Unsupported protocol")) << file.error();
}

// A bad setting comes back as an error from build, not as a client that fails later.
TEST(HttpClientBuild, RefusesNegativeTimeOuts) {
  HttpClientSettings settings;
  settings.timeout_seconds = -1;
  const auto built = HttpClient::build(settings);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "time-outs must not be negative");
}

// Works on the process-wide slots, so it holds only if nothing earlier in the same process filled
// them with other time-outs.
TEST(SharedHttpClient, KeepsTheFirstClientOfASlot) {
  http_global_init();
  const auto first = shared_http_client(HttpSlot::Byok, kByokHttpClientLabel, kByokHttpTimeoutSeconds);
  ASSERT_TRUE(first.ok()) << first.error();
  // The 7 is ignored, as the slot is already filled; the client still has the first caller's
  // time-out.
  const auto second = shared_http_client(HttpSlot::Byok, kByokHttpClientLabel, 7);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*second)->timeout_seconds(), kByokHttpTimeoutSeconds);
  // The caller passes only the overall time-out; these three come with every client made this way.
  EXPECT_EQ((*second)->settings().connect_timeout_seconds, 12);
  EXPECT_EQ((*second)->settings().pool_idle_timeout_seconds, 90);
  EXPECT_EQ((*second)->settings().tcp_keepalive_seconds, 60);

  const auto fetch =
      shared_http_client(HttpSlot::LocalFetch, kLocalFetchHttpClientLabel, kLocalFetchHttpTimeoutSeconds);
  ASSERT_TRUE(fetch.ok()) << fetch.error();
  // Slots are independent: filling one doesn't affect the other.
  EXPECT_NE(fetch->get(), first->get());
  EXPECT_EQ((*fetch)->timeout_seconds(), kLocalFetchHttpTimeoutSeconds);
}

// Uses a cell of its own, so the result doesn't depend on what other tests did to the process-wide
// slots.
TEST(SharedHttpClient, LaterTimeOutsAreIgnoredOnceFilled) {
  HttpClientCell cell;
  const auto first = detail::shared_http_client(cell, "fetch", 5, &HttpClient::build);
  const auto second = detail::shared_http_client(cell, "fetch", 9, &HttpClient::build);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*second)->timeout_seconds(), 5);
}

// A failure is not remembered: the cell stays empty and the next caller may try again with better
// settings. The label given by the caller goes into the error text.
TEST(SharedHttpClient, BuildFailureLeavesTheSlotEmpty) {
  HttpClientCell cell;
  const auto failed = detail::shared_http_client(cell, "BYOK", -1, &HttpClient::build);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to build BYOK HTTP client: time-outs must not be negative");
  EXPECT_EQ(cell.get(), nullptr);
  const auto retried = detail::shared_http_client(cell, "BYOK", 3, &HttpClient::build);
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ((*retried)->timeout_seconds(), 3);
}

// Here the builder succeeds but returns a null pointer. There is no build error to pass on, so the
// empty cell has to be noticed afterwards and gets a message of its own.
TEST(SharedHttpClient, ReportsASlotStillEmptyAfterTheOffer) {
  HttpClientCell cell;
  const auto nothing = [](const HttpClientSettings&) -> Result<std::shared_ptr<HttpClient>> {
    return std::shared_ptr<HttpClient>{};
  };
  const auto result = detail::shared_http_client(cell, "fetch", 45, nothing);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to initialize fetch HTTP client.");
}

// Several threads may each build a client, but only one is stored and all callers must get that
// one. The time-outs from 100 to 115 make the builds differ.
TEST(SharedHttpClient, RacingCallersAllGetTheWinningClient) {
  HttpClientCell cell;
  std::atomic<int> builds{0};
  const auto counting = [&](const HttpClientSettings& s) {
    ++builds;
    return HttpClient::build(s);
  };
  std::vector<std::thread> threads;
  // Sized beforehand, so each thread writes only its own element and no lock is needed.
  std::vector<HttpClient*> seen(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto got = detail::shared_http_client(cell, "BYOK", 100 + i, counting);
      seen[static_cast<size_t>(i)] = got.ok() ? got->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  // A set of one element means everyone saw the same client; a single failed caller would add a
  // null pointer to it.
  EXPECT_EQ(std::set<HttpClient*>(seen.begin(), seen.end()), std::set<HttpClient*>{cell.get().get()});
  // Needed on top of the set comparison, which would also hold if all callers had failed and the
  // cell were empty.
  EXPECT_NE(cell.get(), nullptr);
  // How many builds happen depends on timing, so only the lower bound is certain.
  EXPECT_GE(builds, 1);
}

}  // namespace
}  // namespace velkor::store

namespace velkor::store {
namespace {

// Same preparation as HttpClientTest, for the controls a caller has over one request: pinned
// addresses, a check on each address, redirects and a deadline.
class HttpClientGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_global_init();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.unset(name);
    }
    HttpClientSettings settings;
    settings.timeout_seconds = 30;
    auto built = HttpClient::build(settings);
    ASSERT_TRUE(built.ok()) << built.error();
    client_ = *built;
  }

  EnvGuard env_;
  std::shared_ptr<HttpClient> client_;
};

// A pin gives the address for a host name for one request only. The name can't be resolved
// otherwise, so any success must have come through the pin.
TEST_F(HttpClientGuardTest, PinnedAddressesServeOneRequestAndAreNotLeftBehind) {
  std::atomic<int> hits{0};
  LocalHttpServer server([&](const HttpTestRequest& request, int fd) {
    ++hits;
    send_all(fd, http_response(200, "host=" + header_value(request, "host").value_or(""), ""));
    return false;
  });
  auto url = UrlHandle::parse("http://pinned.invalid:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(url.ok()) << url.error();
  HttpRequest request;
  // The request holds only a pointer, so the parsed URL has to outlive the call to perform.
  request.parsed_url = &url.value();
  request.pin = HttpRequest::Pin{"pinned.invalid", server.port(), {"127.0.0.1"}};
  request.allow_connect = [](const sockaddr*, socklen_t) { return true; };
  auto pinned = client_->perform(request);
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  // The pin changes where the connection goes, not what is asked for: the Host header still has
  // the name and port.
  EXPECT_EQ(pinned->body, "host=pinned.invalid:" + std::to_string(server.port()));

  // Neither a later request on the client nor a later checked one finds the pin.
  HttpRequest plain;
  plain.url = url->text();
  // Would succeed if the pinned address lingered in something the client's requests share, such as
  // cached lookups.
  EXPECT_FALSE(client_->perform(plain).ok());
  HttpRequest checked;
  checked.parsed_url = &url.value();
  checked.allow_connect = [](const sockaddr*, socklen_t) { return true; };
  EXPECT_FALSE(client_->perform(checked).ok());
  EXPECT_EQ(hits.load(), 1);
}

// The server is listening, so only the refusal by allow_connect can keep the request from reaching
// it.
TEST_F(HttpClientGuardTest, ARefusedAddressGetsNoConnection) {
  std::atomic<int> hits{0};
  LocalHttpServer server([&](const HttpTestRequest&, int fd) {
    ++hits;
    send_all(fd, http_response(200, "reached", ""));
    return false;
  });
  HttpRequest request;
  request.url = server.url("/");
  request.allow_connect = [](const sockaddr*, socklen_t) { return false; };
  const auto refused = client_->perform(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Connection to 127.0.0.1 refused");
  // Same kind as a connection that could not be made, as nothing was sent.
  EXPECT_EQ(refused.error_kind(), ErrorKind::kUnreachable);
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(HttpClientGuardTest, RedirectsCanBeLeftToTheCaller) {
  LocalHttpServer server([](const HttpTestRequest& request, int fd) {
    if (request.target == "/start") {
      send_all(fd, http_response(302, "moved", "Location: /final\r\n"));
    } else {
      send_all(fd, http_response(200, "done", ""));
    }
    return false;
  });
  HttpRequest request;
  request.url = server.url("/start");
  // The 302 then comes back as a normal response with its own body, and the caller decides what to
  // do with the Location.
  request.follow_redirects = false;
  const auto response = client_->perform(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "moved");
}

// The deadline is a point in time, not a duration, and here it passed a second ago. The result
// must be a time-out and not the kUnreachable of a failed connection.
TEST_F(HttpClientGuardTest, APassedDeadlineSendsNothing) {
  HttpRequest request;
  request.url = "http://127.0.0.1:9/";
  request.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto response = client_->perform(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "Timeout was reached");
  EXPECT_EQ(response.error_kind(), ErrorKind::kTimedOut);
}

// Different spellings of one address must end up as the same host text, or a check on the host
// could be met by one spelling and missed by another.
TEST(UrlHandle, ParsesJoinsAndNormalisesNumericHosts) {
  struct Case {
    std::string text;
    std::string scheme, host;
    long port;
  };
  // In 127.1 the last part fills the remaining three bytes; 0x7f is 127; 2130706433 is 127 * 2^24
  // + 1; %31%32%37 decodes to 127. All four give 127.0.0.1. A missing port is taken from the
  // scheme, 80, 443 or 21, and a file URL has an empty host and port 0. An IPv6 host keeps its
  // brackets.
  const std::vector<Case> cases = {
      {"http://127.1/", "http", "127.0.0.1", 80},
      {"http://0x7f.1:8080/x", "http", "127.0.0.1", 8080},
      {"https://2130706433/", "https", "127.0.0.1", 443},
      {"http://%31%32%37.0.0.1/", "http", "127.0.0.1", 80},
      {"http://[::1]/", "http", "[::1]", 80},
      {"ftp://example.com/", "ftp", "example.com", 21},
      {"file:///etc/passwd", "file", "", 0},
  };
  for (const auto& c : cases) {
    auto url = UrlHandle::parse(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
  }
  EXPECT_FALSE(UrlHandle::parse("http://a b/").ok());
  auto base = UrlHandle::parse("http://example.com/a/b?q=1");
  ASSERT_TRUE(base.ok());
  // Resolved against the directory /a/, so ".." leads to the root; the base's query is dropped.
  EXPECT_EQ(base->join("../c")->text(), "http://example.com/c");
  EXPECT_EQ(base->join("https://other.example/")->text(), "https://other.example/");
  // Joining does not hold on to the base's scheme, so code that follows a link must look at the
  // scheme of the result.
  EXPECT_EQ(base->join("file:///etc/passwd")->scheme(), "file");
}

}  // namespace
}  // namespace velkor::store
