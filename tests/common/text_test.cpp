#include "common/text.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(utf8_valid("plain ascii"));
  EXPECT_TRUE(utf8_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf8_valid("\xFF"));
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(utf8_valid("\xC3"));              // truncated
  EXPECT_FALSE(utf8_valid("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode("  a b \t\n"), "a b");
  EXPECT_EQ(trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"
                         "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_TRUE(is_blank(" \r\n\xE2\x80\xA8"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Text, LossyReplacesInvalidBytes) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace velkor
