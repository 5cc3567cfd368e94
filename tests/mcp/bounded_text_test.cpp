#include "mcp/bounded_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace velkor::mcp {
namespace {

TEST(McpBoundedText, CutsOnACharacterAndSaysSo) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const struct {
    std::string text;
    std::size_t bound;
    std::string expected;
  } cases[] = {
      {"", 8, ""},
      {"exactly8", 8, "exactly8"},
      {"nine char", 8, "nine " + ellipsis},
      // The cut would split the euro sign: it goes whole.
      {"ab\xE2\x82\xAC"
       "cdefgh",
       8, "ab\xE2\x82\xAC" + ellipsis},
      {"abc\xE2\x82\xAC"
       "defgh",
       8, "abc" + ellipsis},
      // Invalid bytes become U+FFFD, which may itself need the cut.
      {"a\xFF"
       "b",
       8,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xFF\xFF\xFF", 8, "\xEF\xBF\xBD" + ellipsis},
      // A bound too small for the ellipsis gives the cut text alone.
      {"abcdef", 2, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = mcp_bounded_text(c.text, c.bound);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), c.bound);
    EXPECT_TRUE(utf8_valid(got));
  }
}

TEST(McpBoundedText, ALongTextIsNotCopiedWhole) {
  const std::string long_text(64u << 20, 'x');
  const std::string got = mcp_bounded_text(long_text, kMaxMcpErrorTextBytes);
  EXPECT_EQ(got.size(), kMaxMcpErrorTextBytes);
  EXPECT_TRUE(got.ends_with("\xE2\x80\xA6"));
}

}  // namespace
}  // namespace velkor::mcp
