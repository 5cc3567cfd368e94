/*
 * Runs absolute_url_path over two tables: texts that parse as absolute URLs, each with the exact
 * path expected back, and texts that must yield no value. The path comes back without query or
 * fragment, with dot segments resolved.
 */
#include "mcp/url_path.h"

#include <gtest/gtest.h>

namespace velkor::mcp {
namespace {

TEST(AbsoluteUrlPath, PathsOfValidUrls) {
  // Dot segments count even when escaped: "/a/%2E%2e/b/%2e" drops "a" and ends as "/b/", while
  // "%6dcp" stays undecoded. For https a backslash separates segments and a missing path becomes
  // "/"; for foo the backslash stays and the path is empty. The "cher" literal is split off
  // because \xBC would otherwise take the "c" as another hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/v1/MCP", "/v1/MCP"},
      {"HTTPS://EXAMPLE.COM", "/"},
      {"https://user:pw@example.com:8443/mcp?x=/mcp/#/mcp/", "/mcp"},
      {"https://example.com/a/../mcp", "/mcp"},
      {"https://example.com/mcp/..", "/"},
      {"https://example.com/mcp/.", "/mcp/"},
      {"https://example.com/a/%2E%2e/b/%2e", "/b/"},
      {"https://example.com/../../x", "/x"},
      {"https:\\\\example.com\\a\\mcp", "/a/mcp"},
      {"https:example.com/mcp", "/mcp"},
      {"https:///example.com/mcp", "/mcp"},
      {" \t https://exa\tmple.com/m\ncp \x01", "/mcp"},
      {"https://example.com/a b/\xC3\xA9\"{}", "/a%20b/%C3%A9%22%7B%7D"},
      {"https://example.com/%6dcp", "/%6dcp"},
      {"http://1.2.3.4/mcp", "/mcp"},
      {"http://0x7f.1/mcp", "/mcp"},
      {"http://[::1]:3000/mcp", "/mcp"},
      {"http://[::ffff:1.2.3.4]/mcp", "/mcp"},
      {"http://[1:2:3:4:5:6:7:8]/", "/"},
      {"http://ex%41mple.com/", "/"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "/"},
      {"ws://h:/x", "/x"},
      {"mcp-server://host/mcp", "/mcp"},
      {"web+x:/a/MCP", "/a/MCP"},
      {"foo://", ""},
      {"foo://host", ""},
      {"foo:///x/./y", "/x/y"},
      {"foo://h/a\\b", "/a\\b"},
      {"urn:example/mcp", "example/mcp"},
      {"mailto:a@b?subject=x", "a@b"},
      {"file:///tmp/mcp", "/tmp/mcp"},
      {"file://server/share/x", "/share/x"},
      {"file:tmp/x", "/tmp/x"},
      {"file:///C:/../x", "/C:/x"},
      {"file:c|/x", "/c:/x"},
      {"file://C|/x", "/C:/x"},
  };
  for (const auto& [url, path] : cases) {
    const auto parsed = absolute_url_path(url);
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(*parsed, path) << url;
  }
}

TEST(AbsoluteUrlPath, RejectsWhatIsNotAnAbsoluteUrl) {
  // Ports end at 65535, so 99999 fails. A last label of digits makes the host an IPv4 address, so
  // "foo.09" fails, as 9 is no octal digit.
  const char* cases[] = {
      "",
      "   ",
      "/mcp",
      "example.com/mcp",
      "1http://x/mcp",
      "ht tp://x/mcp",
      "://x/mcp",
      "https://",
      "https:///",
      "https://:443/mcp",
      "https://user@/mcp",
      "https://example.com:99999/mcp",
      "https://example.com:8a/mcp",
      "https://ex ample.com/mcp",
      "https://a<b/mcp",
      "https://a%25b/mcp",
      "https://a%00b/mcp",
      "http://1.2.3.256/mcp",
      "http://1.2.3.4.5/mcp",
      "http://foo.09/mcp",
      "http://[::1/mcp",
      "http://[1:2:3:4:5:6:7:8:9]/mcp",
      "http://[1:2:3:4:5:6:7]/mcp",
      "http://[g::]/mcp",
      "http://[::1.2.3.04]/mcp",
      "http://[::1:]/mcp",
      "http://[1::2::3]/mcp",
      "foo://a b/mcp",
      "foo://:1/mcp",
      "file://a^b/x",
  };
  for (const char* url : cases) EXPECT_FALSE(absolute_url_path(url).has_value()) << url;
}

}  // namespace
}  // namespace velkor::mcp
