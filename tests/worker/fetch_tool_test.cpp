/*
 * Checks the parts of the fetch tool that need no network: how it turns arguments into a method,
 * headers, a body and a size limit, how it collects a response, and which addresses it refuses.
 * The helpers are called one by one with plain values. Only the last test goes through
 * call_local_fetch itself, and its inputs are all refused before a connection is opened.
 */
#include "worker/fetch_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.h"

namespace velkor::worker {
namespace {

TEST(FetchTool, MethodsUpperCaseByFullUnicodeMapping) {
  struct Case {
    std::string written;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"GET", "GET"},          {"get", "GET"},          {"Delete", "DELETE"},
      {"pUt", "PUT"},          {"po\u017Ft", "POST"},  // LATIN SMALL LETTER LONG S upper-cases to S
      {"po\uFB06", "POST"},                            // the "st" ligature upper-cases to two letters
      {"patch", std::nullopt}, {"PATCH", std::nullopt}, {"HEAD", std::nullopt},
      {"", std::nullopt},      {" GET", std::nullopt},  {"g\u00E9t", std::nullopt},
  };
  // An empty optional means the method is refused. PATCH and HEAD are refused however they are
  // written, and " GET" shows that nothing is trimmed first.
  for (const auto& c : cases) EXPECT_EQ(accepted_fetch_method(c.written), c.sent) << c.written;
}

TEST(FetchTool, MaxCharsClampsAndFallsBack) {
  struct Case {
    Json args;
    std::int64_t expected;
  };
  // Non-negative integers are clamped to 200 through 40000, so 50 becomes 200 and 1000000 becomes
  // 40000. The largest unsigned 64-bit value must also give 40000 and not wrap to a negative
  // number. Anything else, including -5, 1.5 and "500", falls back to 12000.
  const std::vector<Case> cases = {
      {Json::object(), 12000},
      {Json{{"max_chars", 50}}, 200},
      {Json{{"max_chars", 0}}, 200},
      {Json{{"max_chars", 200}}, 200},
      {Json{{"max_chars", 1000}}, 1000},
      {Json{{"max_chars", 40000}}, 40000},
      {Json{{"max_chars", 1000000}}, 40000},
      {Json{{"max_chars", 18446744073709551615ULL}}, 40000},
      {Json{{"max_chars", -5}}, 12000},
      {Json{{"max_chars", 1.5}}, 12000},
      {Json{{"max_chars", "500"}}, 12000},
      {Json{{"max_chars", nullptr}}, 12000},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_max_chars(c.args), c.expected) << c.args.dump();
}

TEST(FetchTool, HeadersDefaultsSuppressionAndOrder) {
  const auto names = [](const store::HttpHeaders& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.name + "=" + h.value);
    return out;
  };
  const auto defaults = fetch_request_headers(Json{{"url", "x"}});
  ASSERT_EQ(defaults.size(), 3U);
  EXPECT_EQ(defaults[0].value,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/148.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(defaults[1].value,
            "text/html,application/xhtml+xml,application/xml;q=0.9,application/json;q=0.8,*/*;q=0.7");
  EXPECT_EQ(defaults[2].value, "en-US,en;q=0.9");

  const auto mixed = fetch_request_headers(
      Json{{"headers", {{"User-Agent", 5}, {"accept", "text/plain"}, {"X-B", "2"}, {"X-A", "1"}, {"X-N", nullptr}}}});
  // A caller's header removes the default of the same name whatever its case or value type: the
  // number 5 drops User-Agent without sending one, and "accept" replaces Accept. The null X-N is
  // left out. The remaining default comes first, then the caller's headers in byte order, where
  // "X" sorts before "a".
  EXPECT_EQ(names(mixed),
            (std::vector<std::string>{"Accept-Language=en-US,en;q=0.9", "X-A=1", "X-B=2", "accept=text/plain"}));
  // Headers of another type are ignored as a whole.
  EXPECT_EQ(fetch_request_headers(Json{{"headers", "User-Agent: x"}}).size(), 3U);
}

TEST(FetchTool, BodiesAreBytesOrJson) {
  // No body key means no body at all, which differs from an explicit null: that is sent as the
  // JSON text "null".
  EXPECT_FALSE(fetch_request_body(Json{{"url", "x"}}).has_value());
  struct Case {
    Json body;
    std::string bytes;
    bool json;
  };
  // A string goes out as its own bytes and is not marked as JSON, even when empty. Other values
  // are dumped as compact JSON, with sorted keys and non-ASCII characters unescaped.
  const std::vector<Case> cases = {
      {"a=1", "a=1", false},
      {"", "", false},
      {nullptr, "null", true},
      {Json{{"b", 2}, {"a", "\u00e9"}}, "{\"a\":\"\u00e9\",\"b\":2}", true},
      {Json::array({1, true}), "[1,true]", true},
  };
  for (const auto& c : cases) {
    const auto body = fetch_request_body(Json{{"body", c.body}});
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->bytes, c.bytes);
    EXPECT_EQ(body->json, c.json);
  }
}

TEST(FetchTool, BoundedBodyKeepsTheLimitAndReplacesBrokenUtf8) {
  BoundedBody exact(5);
  EXPECT_TRUE(exact.add("hel"));
  // Filling the buffer exactly to its limit is not truncation; only a byte beyond it is.
  EXPECT_TRUE(exact.add("lo"));
  EXPECT_FALSE(exact.truncated());
  EXPECT_EQ(exact.text(), "hello");

  BoundedBody over(5);
  EXPECT_TRUE(over.add("hell"));
  // One more byte fits after "hell", so the "o" is kept before add returns false.
  EXPECT_FALSE(over.add("o world, and far more"));
  EXPECT_TRUE(over.truncated());
  EXPECT_EQ(over.text(), "hello");

  // A character cut at the bound, and a stray byte, become replacement characters.
  BoundedBody cut(4);
  // The four bytes kept are "a", "b", FF and C3; A9 and "x" are dropped. FF and the now lone C3
  // each become U+FFFD, so the text is longer than the limit, which counts raw bytes.
  EXPECT_FALSE(cut.add("ab\xff\xC3\xA9x"));
  EXPECT_EQ(cut.text(), "ab\uFFFD\uFFFD");

  // The buffer's starting capacity may not exceed the limit, but must hold at least 16384 bytes.
  EXPECT_LE(BoundedBody(40000).capacity(), 40000U);
  EXPECT_GE(BoundedBody(40000).capacity(), 16384U);
}

TEST(FetchTool, UrlTextLosesOuterControlsAndInnerLineBreaks) {
  // Spaces and control characters are stripped at both ends, while tabs and line breaks go
  // wherever they stand.
  EXPECT_EQ(clean_url_text(" \x01http://exa\tmple.com/\r\na \x1f"), "http://example.com/a");
  // An inner space is kept for the URL parser to judge.
  EXPECT_EQ(clean_url_text("http://a/ b"), "http://a/ b");
}

// Refusals that come before any connection: each with its text.
TEST(FetchTool, RefusesBadInputBeforeConnecting) {
  velkor::testing::EnvGuard env;
  // Cleared so that the machine's own proxy settings cannot change the answers.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.unset(name);
  }
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json::object(), "fetch requires a url."},
      {Json{{"url", 5}}, "fetch requires a url."},
      {Json{{"url", "ftp://example.com/"}}, "fetch only supports http and https URLs."},
      {Json{{"url", "file:///etc/passwd"}}, "fetch only supports http and https URLs."},
      {Json{{"url", "http://a b/"}}, "Invalid URL: Bad hostname"},
      {Json{{"url", "http://localhost:8080/"}}, "fetch cannot target localhost."},
      {Json{{"url", "http://LOCALHOST./"}}, "fetch cannot target localhost."},
      {Json{{"url", "http://api.localhost/"}}, "fetch cannot target localhost."},
      {Json{{"url", "http://127.0.0.1/"}}, "fetch cannot target local or private network addresses."},
      {Json{{"url", "http://0x7f.1/"}}, "fetch cannot target local or private network addresses."},
      {Json{{"url", "http://0/"}}, "fetch cannot target local or private network addresses."},
      {Json{{"url", "http://10.1.2.3/"}}, "fetch cannot target local or private network addresses."},
      {Json{{"url", "http://[::ffff:127.0.0.1]/"}}, "fetch cannot target local or private network addresses."},
      {Json{{"url", "  http://[fd00::1]/ "}}, "fetch cannot target local or private network addresses."},
  };
  for (const auto& c : cases) {
    const auto result = call_local_fetch(c.args);
    ASSERT_FALSE(result.ok()) << c.args.dump();
    EXPECT_EQ(result.error(), c.error) << c.args.dump();
  }
}

}  // namespace
}  // namespace velkor::worker
