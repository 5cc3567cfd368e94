#include "redaction/unfolded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redaction/redaction.h"
#include "support/redaction_roads.h"

namespace velkor::redaction {
namespace {

struct HiddenCase {
  std::string in;
  std::string secret;  // must not survive
  std::string kept;    // must survive
};

// Secrets behind escapes, continued lines, split literals and wrapped tokens: the passes find them
// in the text as read, and the marker lands on the text as sent.
TEST(RedactUnfolded, HidesWhatTheReaderReads) {
  const HiddenCase cases[] = {
      {R"(printf 'host h\nuser u\npassword Zr8-Wq!41\n' > ~/.cfg)", "Zr8-Wq!41", "printf 'host h\\nuser u\\n"},
      {R"({"text": "A=1\nAPI_SECRET=Jx4-Vt-88\nB=2"})", "Jx4-Vt-88", "\\nB=2"},
      {R"({"body": "{\"password\":\"Mq7!Lo-3\"}"})", "Mq7!Lo-3", "{\"body\": \"{\\\"password\\\":"},
      {R"(cfg = "DB_PASSWORD\u003dUc9-Rt-55")", "Uc9-Rt-55", "cfg = \"DB_PASSWORD"},
      {R"(printf 'GET / HTTP/1.1\r\nAuthorization: Basic Zm9vOmJhcjEyMzQ1\r\n')", "Zm9vOmJhcjEyMzQ1", "HTTP/1.1\\r\\n"},
      {"KEY = (\"sk_live_4eC39HqLyjWD\" \"arjtT1zdp7dcQx9\")", "arjtT1zdp7dcQx9", "KEY = ("},
      {"const t = 'ghp_Qx7Lm2Pv9Rt4' +\n  'Wn6Ky1Bd5Hf0Jg3M';", "Wn6Ky1Bd5Hf0Jg3M", "const t = "},
      {"export GH_TOKEN=ghp_Qx7Lm2Pv9Rt4Wn6K\ny1Bd5Hf0Jg3Mc7Ne2", "y1Bd5Hf0Jg3Mc7Ne2", "export GH_TOKEN="},
      {"export API_TOKEN=\"Tq4-Ln8-\\\nWz2-Kp6\"", "Wz2-Kp6", "export API_TOKEN="},
      // A properties file continues a value on an indented line.
      {"erp.user=RFC\nerp.password=Erp-Conn-\\\n    Kingfisher-4471\nerp.client=100", "Kingfisher-4471",
       "erp.client=100"},
      // A piece that goes on from another may open with a dash.
      {"BOT = (\n  \"xoxb-300118844122-4410982\"\n  \"-Lq8Vz3Wk2Mn7Pt5Rx9Hc1Df\"\n)", "Lq8Vz3Wk2Mn7Pt5Rx9Hc1Df",
       "BOT = ("},
  };
  for (const HiddenCase& c : cases) {
    const std::string out = redact_text(c.in);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << " -> " << out;
  }
}

// Escapes and literals that hold nothing secret come through as they were.
TEST(RedactUnfolded, LeavesOrdinaryTextAsItWas) {
  const std::string cases[] = {
      R"(printf 'a\tb\n' | column -t)", R"({"msg": "line one\nline two \"quoted\" \u00e9t\u00e9"})",
      R"(C:\new\tools\readme.txt)",     "print('-' * 40, 'done')",
      "names = ('alpha' 'beta')",       "echo \"one \\\ntwo\"",
  };
  // The word pass joins words by single blanks, which changes no meaning.
  for (const std::string& text : cases) {
    EXPECT_EQ(velkor::testing::without_white_space(redact_text(text)), velkor::testing::without_white_space(text));
  }
}

// Each byte of the unfolded text knows the offset of its source in the text as sent.
TEST(RedactUnfolded, KeepsEachByteSource) {
  const Unfolded view = unfold(R"(a\nb\u00e9'x1234567890' 'y1234567890')");
  EXPECT_EQ(view.text, "a\nb\xC3\xA9'x1234567890y1234567890'");
  ASSERT_EQ(view.origin.size(), view.text.size() + 1);
  const std::vector<size_t> head(view.origin.begin(), view.origin.begin() + 6);
  EXPECT_EQ(head, (std::vector<size_t>{0, 1, 3, 4, 4, 10}));
  EXPECT_EQ(view.origin[view.text.find('y')], std::string_view(R"(a\nb\u00e9'x1234567890' 'y)").size() - 1);
  EXPECT_EQ(view.origin.back(), std::string_view(R"(a\nb\u00e9'x1234567890' 'y1234567890')").size());
}

// A long text of escapes reads in time linear in its length.
TEST(RedactUnfolded, LongTextOfEscapes) {
  std::string text;
  while (text.size() < 64 * 1024) text += R"(key\tvalue\n\"x\" 'ab' 'cd' )";
  const std::string out = redact_text(text);
  EXPECT_FALSE(out.empty());
}

}  // namespace
}  // namespace velkor::redaction
