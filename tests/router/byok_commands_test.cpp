/*
 * Runs the byok.fetch command against a local HTTP server whose handlers write raw reply bytes, so
 * chunk borders, cut connections and broken text can be placed exactly. What was sent is read from
 * the server's recorded requests; what came back is read from the command's answer and from the
 * events caught by the fake shell. A payload without a requestId gets the whole reply as one text,
 * while one with a requestId has the reply relayed line by line as events before the final answer.
 * The two modes differ in size limits, error texts and handling of invalid UTF-8, and the tests
 * pin both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/async_runtime.h"
#include "router/router.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/local_http_server.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

using testing::http_response;
using testing::HttpTestRequest;
using testing::LocalHttpServer;
using testing::send_all;

constexpr std::size_t kMiB = 1024 * 1024;

// Frames the bytes as one HTTP chunk: the size in hex, CRLF, the bytes, CRLF. "one\ntw" gives size
// 6, a 64 KiB block gives 10000. Empty input must not be passed, since a chunk of size 0 ends the
// body.
std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

// A chunked 200 reply whose body goes out in the given pieces, a moment apart so that they
// reach the client in separate reads.
void send_chunked(int fd, const std::vector<std::string>& pieces, int status = 200) {
  if (!send_all(fd, "HTTP/1.1 " + std::to_string(status) +
                        " Test\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
    return;
  }
  for (const auto& piece : pieces) {
    if (!send_all(fd, chunk(piece))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The zero-size chunk marks a proper end of the body; without it the client would take the
  // closed connection for a reply cut short.
  send_all(fd, "0\r\n\r\n");
}

// Sends `total` bytes of `fill` (a "\n" ends every 100th byte when lines is set) until done or
// until the client hangs up.
void send_stream(int fd, std::size_t total, bool lines) {
  send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  std::string block(64 * 1024, 'a');
  if (lines) {
    // Newlines sit at offsets 99, 199 and so on, and the pattern restarts with each block. As
    // 65,536 is not a multiple of 100, the line that runs across two blocks is 136 bytes long.
    for (std::size_t i = 99; i < block.size(); i += 100) block[i] = '\n';
  }
  std::size_t sent = 0;
  while (sent < total) {
    // The last block is trimmed so that the body is exactly `total` bytes, which the test at the
    // 64 MiB border relies on.
    const std::size_t n = std::min(block.size(), total - sent);
    // A failed send means that the client has hung up. This lets the tests ask for a 1 GiB stream
    // without sending it all once the client gives up.
    if (!send_all(fd, chunk(std::string_view(block).substr(0, n)))) return;
    sent += n;
  }
  send_all(fd, "0\r\n\r\n");
}

// The shell is shared with the app, so events sent during a fetch can be read back here. It is
// built from tmp_ and app_ from it, so the members must stay in this order. SetUp clears the proxy
// variables before the test body makes its first request.
class ByokFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests to the local server must never detour through a proxy of the machine running tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.unset(name);
    }
  }

  Result<Json> fetch(Json payload) { return desktop_invoke_sync(app_, {"byok.fetch", std::move(payload)}); }

  // Returns the payloads of all events caught so far, in order, and checks each event's name on
  // the way. Nothing is cleared between fetches, so tests that fetch more than once must count
  // from the earlier total.
  std::vector<Json> chunks() const {
    std::vector<Json> out;
    for (const auto& [event, payload] : shell_->events()) {
      EXPECT_EQ(event, "byok-stream-chunk");
      out.push_back(payload);
    }
    return out;
  }

  testing::EnvGuard env_;
  testing::TempDir tmp_;
  std::shared_ptr<testing::FakeShell> shell_ = std::make_shared<testing::FakeShell>(tmp_.path());
  app::App app_{shell_, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(ByokFetch, ShapesTheRequestFromThePayload) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    send_all(fd, http_response(200, "ok"));
    return false;
  });
  struct Case {
    const char* payload;  // without "url"
    const char* method;
    const char* body;
    const char* content_type;  // nullptr: none sent
  };
  // The method is upper-cased with Unicode rules: U+017F, the long s, becomes S, so that spelling
  // ends as POST, and a method that is not a string falls back to POST. A string body goes out as
  // it is with no content type, while other JSON values, even null, are serialised and labelled
  // application/json. The caller's own content type wins whatever its letter case.
  const Case cases[] = {
      {R"({})", "POST", "", nullptr},
      {R"({"method":"get"})", "GET", "", nullptr},
      {R"({"method":"Delete"})", "DELETE", "", nullptr},
      {R"({"method":7})", "POST", "", nullptr},
      {R"({"method":"po\u017Ft"})", "POST", "", nullptr},
      {R"({"body":null})", "POST", "null", "application/json"},
      {R"({"method":"PUT","body":{"b":[1,true],"a":"x"}})", "PUT", R"({"a":"x","b":[1,true]})", "application/json"},
      {R"({"body":12.5})", "POST", "12.5", "application/json"},
      {R"({"body":"raw {text}"})", "POST", "raw {text}", nullptr},
      {R"({"body":{"k":1},"headers":{"content-TYPE":"text/x-typed"}})", "POST", R"({"k":1})", "text/x-typed"},
      {R"({"method":"get","body":"q"})", "GET", "q", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Json payload = Json::parse(c.payload);
    // Added here because the server's port is known only at run time.
    payload["url"] = server.url("/v1/x?y=1");
    const auto answer = fetch(payload);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"status", 200}, {"text", "ok"}}));
    // The server keeps every request of this test, so the last one belongs to this case.
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, "/v1/x?y=1");
    EXPECT_EQ(sent.body, c.body);
    const std::string* type = sent.header("content-type");
    if (c.content_type == nullptr) {
      // The pointer is followed only when the check fails, as GoogleTest evaluates the message
      // just then, and in that case it is not null.
      EXPECT_EQ(type, nullptr) << *type;
    } else {
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(*type, c.content_type);
    }
    // Looking up a header yields a single value, so a default type sent next to the caller's would
    // go unnoticed; counting the names catches the pair.
    int types = 0;
    for (const auto& [name, value] : sent.headers) types += name == "content-type";
    EXPECT_LE(types, 1);
    EXPECT_EQ(sent.header("user-agent"), nullptr);
  }
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(ByokFetch, SendsStringHeadersInNameOrderAndDropsTheRest) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    send_all(fd, http_response(200, ""));
    return false;
  });
  const auto answer =
      fetch({{"url", server.url("/")},
             {"headers", {{"x-b", "2"}, {"Authorization", "Bearer k"}, {"x-a", "1"}, {"x-n", 5}, {"x-o", nullptr}}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::vector<std::pair<std::string, std::string>> ours;
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& h : sent[0].headers) {
    // The client adds headers of its own, so only those from the payload are kept. Names are
    // compared in lower case, though the payload says "Authorization".
    if (h.first == "authorization" || h.first.starts_with("x-")) ours.push_back(h);
  }
  // x-a comes before x-b although the payload lists them the other way round. The number in x-n
  // and the null in x-o are left out without an error.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"authorization", "Bearer k"}, {"x-a", "1"}, {"x-b", "2"}};
  EXPECT_EQ(ours, expected);
}

TEST_F(ByokFetch, RefusesWhatCannotBeSent) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    send_all(fd, http_response(200, ""));
    return false;
  });
  int closed_port = 0;
  {
    // This server exists only to obtain a port number. Once the block ends nothing listens there,
    // so connecting to it should be refused.
    LocalHttpServer gone([](const HttpTestRequest&, int) { return false; });
    closed_port = gone.port();
  }
  const std::string url = server.url("/");
  struct Case {
    Json payload;
    std::string error;  // a prefix when it ends in ": "
  };
  // Errors for a bad header value give the header's name but not its value, and a bad name is not
  // repeated at all, since either may carry a key. The explicit length 11 keeps the NUL byte and
  // the x after it, where a plain literal would stop at "sk-secret". A refused method is quoted as
  // it was typed.
  const Case cases[] = {
      {Json::object(), "Missing url parameter"},
      {Json{{"url", 5}}, "Missing url parameter"},
      {Json("http://x"), "Missing url parameter"},
      {Json{{"url", url}, {"method", "patch"}}, "Unsupported HTTP method: patch"},
      {Json{{"url", url}, {"method", "G ET"}}, "Unsupported HTTP method: G ET"},
      {Json{{"url", url}, {"headers", {{"X-Key", "sk-secret\r\nX-Evil: 1"}}}},
       "Failed to send request: invalid HTTP header value for X-Key"},
      {Json{{"url", url}, {"headers", {{"X-Key", std::string("sk-secret\0x", 11)}}}},
       "Failed to send request: invalid HTTP header value for X-Key"},
      {Json{{"url", url}, {"headers", {{"X-Key: sk-secret\r\nX", "1"}}}},
       "Failed to send request: invalid HTTP header name"},
      {Json{{"url", "not a url"}}, "Failed to send request: relative URL without a base"},
      {Json{{"url", "127.0.0.1:1/x"}}, "Failed to send request: "},
      {Json{{"url", "file:///etc/passwd"}}, "Failed to send request: Unsupported protocol"},
      {Json{{"url", "http://exa mple.com/"}}, "Failed to send request: "},
      {Json{{"url", url + "x HTTP/1.1\r\nX-Evil: 1\r\n"}}, "Failed to send request: "},
      {Json{{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/"}, {"requestId", "r"}},
       "Failed to send request: Failed to connect to 127.0.0.1 port "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const auto answer = fetch(c.payload);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    EXPECT_EQ(answer.error().find("sk-secret"), std::string::npos) << answer.error();
  }
  // Many of the cases use this working server's address, so an empty log shows they were refused
  // before anything was sent.
  EXPECT_TRUE(server.requests().empty());
  // Even the failed connection, which had a requestId, produced no event.
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(ByokFetch, FailsOnAnErrorStatusWithTheBodyAndNoEvents) {
  LocalHttpServer server([](const HttpTestRequest& r, int fd) {
    if (r.target == "/huge") {
      send_all(fd, "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      const std::string block(kMiB, 'e');
      // The sending happens in the loop condition, so the body is empty; it stops after 70 MiB or
      // as soon as the client hangs up.
      for (int i = 0; i < 70 && send_all(fd, chunk(block)); ++i) {
      }
      return false;
    }
    if (r.target == "/empty") {
      send_all(fd, http_response(503, ""));
      return false;
    }
    send_chunked(fd, {"not ", "here\n", "\xff"}, 404);
    return false;
  });
  // The requestId asks for streaming, but an error status turns the body into the error text
  // instead of events. The lone 0xFF byte comes back as U+FFFD, which is EF BF BD in UTF-8.
  const auto not_found = fetch({{"url", server.url("/missing")}, {"requestId", "r1"}});
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error(), "HTTP error 404: not here\n\xEF\xBF\xBD");
  const auto empty = fetch({{"url", server.url("/empty")}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "HTTP error 503: ");
  const auto huge = fetch({{"url", server.url("/huge")}, {"requestId", "r2"}});
  ASSERT_FALSE(huge.ok());
  // A 70 MiB error body is not quoted, not even in part; a fixed text takes its place.
  EXPECT_EQ(huge.error(), "HTTP error 500: Unknown error");
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(ByokFetch, AnswersAWholeReplyAsLossyText) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    // The two bytes of "é", C3 and A9, arrive in different pieces, so decoding must wait until
    // they are joined, or both would be replaced. FE can never occur in UTF-8 and becomes U+FFFD.
    // The 201 shows that success is not limited to 200.
    send_chunked(fd, {"line one\nli", "ne \xC3", "\xA9 two\xFE", "\n"}, 201);
    return false;
  });
  const auto answer = fetch({{"url", server.url("/")}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"status", 201}, {"text", "line one\nline \xC3\xA9 two\xEF\xBF\xBD\n"}}));
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(ByokFetch, CapsAWholeReplyAt64MiB) {
  LocalHttpServer server([](const HttpTestRequest& r, int fd) {
    // "/exact" is 67,108,864 bytes, the largest reply that still passes. The other size is far
    // above the cap but finite, so the handler ends even if the client keeps reading.
    send_stream(fd, r.target == "/exact" ? 64 * kMiB : 1024 * kMiB, true);
    return false;
  });
  const auto exact = fetch({{"url", server.url("/exact")}});
  ASSERT_TRUE(exact.ok()) << exact.error();
  // Takes a reference to the stored text, which avoids copying 64 MiB just to read its size.
  EXPECT_EQ(exact->at("text").get_ref<const std::string&>().size(), 64 * kMiB);
  const auto endless = fetch({{"url", server.url("/endless")}});
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "Failed to read response body: the reply is larger than 64 MiB");
}

TEST_F(ByokFetch, ReportsAReplyCutShort) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    // Promises 100 bytes but sends 12 and closes, so the client can tell that the reply is
    // incomplete. Both modes must fail on it, each with its own prefix.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nfirst\nsecond");
    return false;
  });
  const auto whole = fetch({{"url", server.url("/")}});
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(whole.error().starts_with("Failed to read response body: ")) << whole.error();
  const auto streamed = fetch({{"url", server.url("/")}, {"requestId", "cut"}});
  ASSERT_FALSE(streamed.ok());
  EXPECT_TRUE(streamed.error().starts_with("Failed to read stream line: ")) << streamed.error();
  const auto events = chunks();
  ASSERT_EQ(events.size(), 1u);  // the unfinished "second" is not relayed
  EXPECT_EQ(events[0], (Json{{"chunk", "first\n"}, {"requestId", "cut"}}));
}

TEST_F(ByokFetch, StreamsOneEventPerLineJoiningSplitLines) {
  LocalHttpServer server([](const HttpTestRequest& r, int fd) {
    if (r.target == "/bytes") {
      std::vector<std::string> pieces;
      // One byte per piece, which splits "é" between two reads as well; the line must still arrive
      // as a single intact event.
      for (const char c : std::string("data: {\"x\":\"\xC3\xA9\"}\n")) pieces.emplace_back(1, c);
      send_chunked(fd, pieces);
    } else {
      // The borders fall inside "two" and inside "three", and one line is empty. The last line has
      // no newline and is still relayed, because here the body ended properly.
      send_chunked(fd, {"one\ntw", "o\n", "\n", "thr", "ee"});
    }
    return false;
  });
  const auto answer = fetch({{"url", server.url("/lines")}, {"method", "GET"}, {"requestId", "req-1"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"done", true}, {"status", 200}, {"streamText", "one\ntwo\n\nthree"}}));
  const std::vector<Json> expected = {
      {{"chunk", "one\n"}, {"requestId", "req-1"}},
      {{"chunk", "two\n"}, {"requestId", "req-1"}},
      {{"chunk", "\n"}, {"requestId", "req-1"}},
      {{"chunk", "three"}, {"requestId", "req-1"}},
  };
  EXPECT_EQ(chunks(), expected);

  // An empty requestId still selects streaming; what matters is that the key holds a string.
  const auto bytes = fetch({{"url", server.url("/bytes")}, {"requestId", ""}});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  const auto events = chunks();
  // Four events from the first fetch plus one from this one.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4], (Json{{"chunk", "data: {\"x\":\"\xC3\xA9\"}\n"}, {"requestId", ""}}));
}

TEST_F(ByokFetch, RefusesAStreamedLineThatIsNotUtf8) {
  LocalHttpServer server([](const HttpTestRequest&, int fd) {
    // C3 needs a continuation byte, but "(" follows in the next piece, so the fault shows only
    // once the line is joined. Unlike a whole reply, a streamed line is not repaired: the fetch
    // fails, "fine" has already gone out and "never" is not relayed.
    send_chunked(fd, {"fine\n", "bad \xC3", "(\n", "never\n"});
    return false;
  });
  const auto answer = fetch({{"url", server.url("/")}, {"requestId", "u"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Failed to read stream line: the line is not valid UTF-8");
  const std::vector<Json> expected = {{{"chunk", "fine\n"}, {"requestId", "u"}}};
  EXPECT_EQ(chunks(), expected);
}

TEST_F(ByokFetch, LimitsTheStreamTo4MiB) {
  constexpr std::size_t kLimit = 4 * kMiB;
  LocalHttpServer server([](const HttpTestRequest& r, int fd) {
    if (r.target == "/endless-line") {
      send_stream(fd, 1024 * kMiB, false);
    } else {
      // 100-byte lines up to the limit, then a last line that ends exactly at it or one byte past.
      const std::size_t extra = r.target == "/over" ? 1 : 0;
      // The limit is 4,194,304 bytes. 41,942 lines of 100 bytes make 4,194,200, which leaves a
      // last line of 104 bytes with its newline, or 105 for "/over".
      const std::size_t lines = kLimit / 100 - 1;
      std::string body;
      for (std::size_t i = 0; i < lines; ++i) body += std::string(99, 'x') + "\n";
      body += std::string(kLimit - body.size() + extra - 1, 'y') + "\n";
      send_chunked(fd, {body.substr(0, 1000000), body.substr(1000000)});
    }
    return false;
  });
  const auto exact = fetch({{"url", server.url("/exact")}, {"requestId", "a"}});
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->at("streamText").get_ref<const std::string&>().size(), kLimit);
  const std::size_t exact_events = chunks().size();
  // 41,942 short lines and the long last one are 41,943 events, which equals the limit divided by
  // 100, rounded down.
  EXPECT_EQ(exact_events, kLimit / 100);

  const auto over = fetch({{"url", server.url("/over")}, {"requestId", "b"}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Model stream exceeded the 4 MB response limit");
  const auto events = chunks();
  // The second fetch adds 41,942 events to the 41,943 before: the line that would pass the limit
  // is dropped whole, not cut to fit.
  EXPECT_EQ(events.size(), 2 * exact_events - 1);  // every line but the one past the limit
  EXPECT_EQ(events.back(), (Json{{"chunk", std::string(99, 'x') + "\n"}, {"requestId", "b"}}));

  // This stream has no newline at all, so the limit must also count the line still being
  // collected; waiting for its end would let it grow far beyond 4 MiB.
  const auto endless = fetch({{"url", server.url("/endless-line")}, {"requestId", "c"}});
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "Model stream exceeded the 4 MB response limit");
  EXPECT_EQ(chunks().size(), events.size());
}

TEST_F(ByokFetch, RelaysRunAtTheSameTime) {
  // Each reply waits until both requests have arrived: relays that queued behind one another
  // would never get there.
  std::mutex mu;
  // Declared before the server, whose handler holds references to the mutex, this and the counter,
  // so they outlive it when the test ends.
  std::condition_variable cv;
  int arrived = 0;
  LocalHttpServer server([&](const HttpTestRequest& r, int fd) {
    bool together = false;
    {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Gives the condition's final value, so after 20 seconds without a partner the reply says
      // "alone" and the test fails instead of hanging.
      together = cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
    }
    // Sent after the lock is released, so one handler's writing does not hold up the other. The
    // target "/a" loses its slash and gives "a together\n".
    send_chunked(fd, {r.target.substr(1) + (together ? " together\n" : " alone\n")});
    return false;
  });
  // The async policy forces a thread for each call. The default policy may put off the work until
  // get(), which would run the two fetches one after the other.
  auto a = std::async(std::launch::async, [&] { return fetch({{"url", server.url("/a")}, {"requestId", "a"}}); });
  auto b = std::async(std::launch::async, [&] { return fetch({{"url", server.url("/b")}, {"requestId", "b"}}); });
  const auto ra = a.get();
  const auto rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_TRUE(rb.ok()) << rb.error();
  EXPECT_EQ(ra->at("streamText"), "a together\n");
  EXPECT_EQ(rb->at("streamText"), "b together\n");
}

}  // namespace
}  // namespace velkor::router
