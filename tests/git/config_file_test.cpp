// Configuration files read as git reads them: what each setting's key and value are, and what git
// would not read.
#include "git/config_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::git {
namespace {

struct ReadCase {
  std::string text;
  std::string key;
  // No value means a key written without "=", which differs from the empty string that "name ="
  // gives.
  std::optional<std::string> value;
};

TEST(GitConfigFile, ReadsKeysAndValuesAsGitDoes) {
  // Section and key names are lowered, while a quoted subsection keeps its case; the dotted form
  // [remote.Origin] is lowered as a whole. Quotes protect spaces and comment marks. A backslash at
  // the end of a line joins the next one without trimming it, so "one " and " two" give two
  // spaces.
  const ReadCase cases[] = {
      {"[core]\n\tbare = false\n", "core.bare", "false"},
      {"[Core]\n\tBare\n", "core.bare", std::nullopt},
      {"[core] bare=true", "core.bare", "true"},
      {"\xef\xbb\xbf[core]\r\n\tbare = true\r\n", "core.bare", "true"},
      {"[Remote \"Origin\"]\n\tURL = x\n", "remote.Origin.url", "x"},
      {"[remote.Origin]\n\turl = x\n", "remote.origin.url", "x"},
      {"[a \"b\\\"c\\\\d\"]\n\tk = v\n", "a.b\"c\\d.k", "v"},
      {"[user]\n\tname = \"  two  words \" # comment\n", "user.name", "  two  words "},
      {"[user]\n\tname = a ; comment\n", "user.name", "a"},
      {"[user]\n\tname = a\\tb\\nc\\\\d\\\"e\n", "user.name", "a\tb\nc\\d\"e"},
      {"[user]\n\tname = one \\\n two\n", "user.name", "one  two"},
      {"[user]\n\tname = \"a;#b\"\n", "user.name", "a;#b"},
      {"# [core]\n; x\n[user]\n\tname =\n", "user.name", ""},
      {"[user]\n\tname = a   b   \n", "user.name", "a   b"},
  };
  for (const ReadCase& read : cases) {
    SCOPED_TRACE(read.text);
    const auto settings = parse_config(read.text);
    ASSERT_TRUE(settings.ok()) << settings.error();
    // Must hold before front() is used. It also shows that comments and headers produce no
    // settings of their own.
    ASSERT_EQ(settings->size(), 1u);
    EXPECT_EQ(settings->front().key, read.key);
    EXPECT_EQ(settings->front().value, read.value);
  }
}

TEST(GitConfigFile, RefusesWhatGitWouldNotRead) {
  // Each text has one defect, so a parser that lets it through fails on that row alone. The last
  // one is given its length because a plain literal would end at the NUL.
  const std::string cases[] = {
      "[core\n",
      "[core \"x]\n",
      "[core \"x\" ]\n",
      "[core x]\n",
      "[]\n",
      "[co re]\n",
      "[core]\n\tbare = \"open\n",
      "[core]\n\tbare = a\\qb\n",
      "[core]\n\t1bare = true\n",
      "[core]\n\tbare : true\n",
      "bare = true\n",
      std::string("[core]\n\tbare = t\0rue\n", 20),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_config(text).ok());
  }
  EXPECT_EQ(parse_config("[core]\n\n\tbare = \"x\n").error(), "line 3: a quoted value that does not close");
}

TEST(GitConfigFile, SplitsKeysAtTheirFirstAndLastDot) {
  const ConfigKey plain = split_config_key("core.bare");
  EXPECT_EQ(plain.section, "core");
  EXPECT_FALSE(plain.has_subsection);
  EXPECT_EQ(plain.name, "bare");
  // The subsection has a dot of its own in a.b. Splitting at the first and the last dot of the
  // whole key leaves it intact.
  const ConfigKey sub = split_config_key("url.https://a.b/.insteadof");
  EXPECT_EQ(sub.section, "url");
  EXPECT_EQ(sub.subsection, "https://a.b/");
  EXPECT_EQ(sub.name, "insteadof");
}

}  // namespace
}  // namespace velkor::git
