#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/env_guard.h"

namespace velkor {
namespace {

// The test hooks' numbers from the environment: only a whole decimal above zero counts, so a stray
// unit, sign or space leaves the real bound in force.
TEST(Text, PositiveDecimalTakesOnlyAWholeNumberAboveZero) {
  const std::vector<std::pair<std::string_view, std::optional<long long>>> cases = {
      {"60000", 60000},
      {"1", 1},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(positive_decimal(text), expected) << text;
}

TEST(Text, PositiveDecimalFromEnvironmentReadsTheVariableOrNothing) {
  testing::EnvGuard env;
  env.unset("VELKOR_TEXT_TEST_NUMBER");
  EXPECT_EQ(positive_decimal_from_environment("VELKOR_TEXT_TEST_NUMBER"), std::nullopt);
  env.set("VELKOR_TEXT_TEST_NUMBER", "5s");
  EXPECT_EQ(positive_decimal_from_environment("VELKOR_TEXT_TEST_NUMBER"), std::nullopt);
  env.set("VELKOR_TEXT_TEST_NUMBER", "180");
  EXPECT_EQ(positive_decimal_from_environment("VELKOR_TEXT_TEST_NUMBER"), 180);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(utf8_valid("plain ascii"));
  EXPECT_TRUE(utf8_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf8_valid("\xFF"));
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(utf8_valid("\xC3"));              // truncated
  EXPECT_FALSE(utf8_valid("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(Text, Utf8JudgedInPiecesAsAWhole) {
  // Every way of cutting each text in two or three pieces gives the judgement of the whole.
  const std::string texts[] = {
      "",
      "plain",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC",
      "ab\xF0\x9F\x98",  // ends inside a character
      "\xC3",            // only the start of one
      "a\xC3"
      "b",  // a start followed by no continuation
      "\xFF",
      "\xC0\xAF",          // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "0123456789abcdef\xE2\x82\xAC"
      "0123456789abcdef",
  };
  for (const std::string& text : texts) {
    const bool whole = utf8_valid(text);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        Utf8Check check;
        check.feed(std::string_view(text).substr(0, i));
        check.feed(std::string_view(text).substr(i, j - i));
        check.feed(std::string_view(text).substr(j));
        EXPECT_EQ(check.valid(), whole) << ::testing::PrintToString(text) << " cut at " << i << ", " << j;
      }
    }
  }
  // Bytes one at a time.
  Utf8Check check;
  for (const char c : std::string("x\xF0\x9F\x98\x80y")) check.feed(std::string_view(&c, 1));
  EXPECT_TRUE(check.valid());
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

// Lines split at line feeds, a carriage return before one dropped, trimmed, blank ones left out;
// the last line counts whether or not a line feed ends it.
TEST(Text, TrimmedLines) {
  using Lines = std::vector<std::string_view>;
  const std::vector<std::pair<std::string_view, Lines>> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"  a \r\n\r\n\t\n b\r", {"a", "b"}},
      {"\xe3\x80\x80x\xe3\x80\x80\n\n\ny", {"x", "y"}},  // ideographic spaces trimmed
      {"a\rb\nc", {"a\rb", "c"}},                        // a lone carriage return stays
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(trimmed_lines(text), lines) << text;
}

TEST(Text, LossyReplacesInvalidBytes) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace velkor
