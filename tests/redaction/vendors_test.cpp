/*
 * Runs vendor-prefixed tokens through the redactor, bare and inside a sentence, to pin the
 * shortest length that is hidden and the bodies that are kept.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "redaction/redaction.h"

namespace velkor::redaction {
namespace {

struct VendorTextCase {
  std::string in;
  std::string out;
};

TEST(RedactStandaloneTokens, KnownShapesFromTheirMinimumLength) {
  struct Case {
    const char* prefix;
    size_t min_length;
  };
  const Case cases[] = {
      {"eyJ", 20},    {"sk-", 8},    {"sk_", 8},    {"AKIA", 9},   {"ghp_", 9},   {"github_pat_", 16},
      {"glpat-", 11}, {"xoxb-", 10}, {"xoxp-", 10}, {"xoxa-", 10}, {"xoxr-", 10},
  };
  for (const auto& c : cases) {
    // Sevens pad the token to one character under the minimum: for sk- with 8 that is four of
    // them, so sk-7777 stays and sk-77777 is hidden.
    const std::string shorter = std::string(c.prefix) + std::string(c.min_length - 1 - std::strlen(c.prefix), '7');
    const std::string enough = shorter + "7";
    EXPECT_EQ(redact_standalone_tokens(shorter), shorter) << c.prefix;
    EXPECT_EQ(redact_standalone_tokens(enough), "[REDACTED]") << c.prefix;
  }
  // A body of letters alone is a word or a name, whatever its prefix.
  for (const char* kept : {"SK-abcdefgh", "akiaabcdefg", "xsk-abcdefg", "ab", "", "sk-learn", "sk-learn-extra"}) {
    EXPECT_EQ(redact_standalone_tokens(kept), kept);
  }
}

TEST(RedactText, CredentialsGluedToOtherCharactersAreNotWords) {
  // The two github_pat_ rows sit on either side of the limit of 16: four digits make 15
  // characters, five make 16.
  const VendorTextCase cases[] = {
      {"use sk-abcd1234 now", "use [REDACTED] now"}, {"key=sk-abcdefgh", "key=sk-abcdefgh"},
      {"(ghp_abcdefghij)", "(ghp_abcdefghij)"},      {"'AKIAABCDEFGH'", "'AKIAABCDEFGH'"},
      {"github_pat_1234", "github_pat_1234"},        {"github_pat_12345", "[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velkor::redaction
