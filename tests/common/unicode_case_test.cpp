#include "common/unicode_case.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(UnicodeCase, LowersEveryScript) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello WORLD 09_-", "hello world 09_-"},
      // Latin-1: the capitals lower, the multiplication sign and sharp s stay.
      {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E \xC3\x97 \xC3\x9F", "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE \xC3\x97 \xC3\x9F"},
      // Latin Extended-A: even/odd pairs (A macron), odd/even pairs (L acute, Z caron), Y diaeresis,
      // and dotless i that has no lower form of its own.
      {"\xC4\x80\xC4\xB9\xC5\xBD\xC5\xB8\xC4\xB1", "\xC4\x81\xC4\xBA\xC5\xBE\xC3\xBF\xC4\xB1"},
      // Capital I with dot above grows into "i" and a combining dot.
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      // Greek: tonos capitals, the plain alphabet, archaic letters.
      {"\xCE\x86\xCE\x88\xCE\x8F\xCE\x91\xCE\xA9\xCF\x98\xCF\xB4\xCF\xBD",
       "\xCE\xAC\xCE\xAD\xCF\x8E\xCE\xB1\xCF\x89\xCF\x99\xCE\xB8\xCD\xBB"},
      // Cyrillic: IO, the basic capitals, omega, palochka, the odd-paired ZHE with breve, Komi DE.
      {"\xD0\x81\xD0\x90\xD0\xAF\xD1\xA0\xD3\x80\xD3\x81\xD4\x80",
       "\xD1\x91\xD0\xB0\xD1\x8F\xD1\xA1\xD3\x8F\xD3\x82\xD4\x81"},
      // Every script: fullwidth A, Latin Extended-B DZ with caron, Armenian, Georgian Mtavruli.
      {"\xEF\xBC\xA1\xC7\x84\xD4\xB1\xE1\xB2\x90", "\xEF\xBD\x81\xC7\x86\xD5\xA1\xE1\x83\x90"},
      // Bytes that are not UTF-8 pass through untouched.
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_to_lower(in), out) << in;
}

TEST(UnicodeCase, CapitalSigmaEndingAWordBecomesFinalSigma) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // word end
      {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},                  // inside a word
      {"\xCE\xA3", "\xCF\x83"},                                                  // no letter before
      {"\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x82 \xCE\xB2"},                // before a space
      {"\xCE\x91\xCE\xA3'\xCE\x92", "\xCE\xB1\xCF\x83'\xCE\xB2"},                // apostrophe looked through
      {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},                                // ... on both sides
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_to_lower(in), out) << in;
}

TEST(UnicodeCase, UppersWithTheFullMappingAndKeepsIllFormedBytes) {
  EXPECT_EQ(unicode_to_upper("stra\u00DFe \u00E9t\u00E9"), "STRASSE \u00C9T\u00C9");
  EXPECT_EQ(unicode_to_upper("po\u017Ft"), "POST");
  const std::string ill_formed = std::string("a") + '\xFF' + "b";
  EXPECT_EQ(unicode_to_upper(ill_formed), std::string("A") + '\xFF' + "B");
}

}  // namespace
}  // namespace velkor
