#include "document_artifacts/text_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace velkor::document_artifacts {
namespace {

using enum BlockKind;

struct BlocksCase {
  std::string title;
  std::string text;
  std::vector<TextBlock> expected;
};

TEST(DocumentTextBlocks, LinesBecomeBlocks) {
  const BlocksCase cases[] = {
      // An H1 of the text's own keeps the title out; markers need their space.
      {"T",
       "Intro line\n# Real Title\n- one\n*  two\n#### deep",
       {{"Intro line", Paragraph}, {"Real Title", H1}, {"one", Bullet}, {"two", Bullet}, {"#### deep", Paragraph}}},
      {"Report", "", {{"Report", H1}}},
      {"  ", "", {{"", H1}}},
      {"", "alpha\r\nbeta", {{"alpha", Paragraph}, {"beta", Paragraph}}},
      {" Doc ",
       "## Two\n### Three\n#x\n1. item\n+ item\n\n   \n  - spaced  ",
       {{"Doc", H1},
        {"Two", H2},
        {"Three", H3},
        {"#x", Paragraph},
        {"1. item", Paragraph},
        {"+ item", Paragraph},
        {"spaced", Bullet}}},
      // Unicode white space trims too (an ideographic space around the text).
      {"",
       "\xe3\x80\x80"
       "wide"
       "\xe3\x80\x80",
       {{"wide", Paragraph}}},
      {"", "# ", {{"#", Paragraph}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_markdown_blocks(c.title, c.text), c.expected) << c.title << " | " << c.text;
  }
}

TEST(DocumentEscaping, XmlAndHtmlEntities) {
  EXPECT_EQ(escape_xml(R"(a&amp;<b>"c"'d')"), "a&amp;amp;&lt;b&gt;&quot;c&quot;&apos;d&apos;");
  EXPECT_EQ(escape_html(R"(a&amp;<b>"c"'d')"), "a&amp;amp;&lt;b&gt;&quot;c&quot;&#39;d&#39;");
  EXPECT_EQ(escape_xml("tab\tline\ncr\r"), "tab\tline\ncr\r");
  EXPECT_EQ(escape_xml("caf\xc3\xa9 \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

TEST(DocumentEscaping, XmlDropsWhatXmlCannotHoldAndRepairsBadBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {std::string("a\x1b[31mred\x1b[0m", 14), "a[31mred[0m"},
      {std::string("nul\0here", 8), "nulhere"},
      {"back\x08space\x0b\x0c\x0e\x1f", "backspace"},
      {"end\xef\xbf\xbf\xef\xbf\xbe!", "end!"},
      // U+FFFD itself and U+FFFD for an ill-formed byte.
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"x\xffy", "x\xef\xbf\xbdy"},
      {"<\x01>", "&lt;&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_xml(c.in), c.out) << c.in;
  // An encoded surrogate is not UTF-8: only replacement characters are left of it.
  const std::string surrogate = escape_xml("a\xed\xa0\x80z");
  EXPECT_TRUE(utf8_valid(surrogate));
  EXPECT_EQ(surrogate.front(), 'a');
  EXPECT_EQ(surrogate.back(), 'z');
  EXPECT_NE(surrogate.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(xml_clean(std::string("D\x1b"
                                  "ata&",
                                  6)),
            "Data&");
  // HTML escaping keeps every other byte as it is.
  EXPECT_EQ(escape_html(std::string("\x1b\0", 2)), std::string("\x1b\0", 2));
}

}  // namespace
}  // namespace velkor::document_artifacts
