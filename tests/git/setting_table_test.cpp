// The one table of git settings: each row's keys are found by the look-ups and listed by the
// patterns git is given, with the row's uses, and no key falls under two rows.
#include "git/setting_table.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "git/program_checks.h"
#include "git/settings_allowed.h"

namespace velkor::git {
namespace {

constexpr unsigned kEveryUse[] = {kNamesProgram, kWorkerMaySet, kCarriedFromHome, kHomeAliasName};

// Keys of a row as git lists them: its section, a subsection as written (dots and capitals kept)
// where it takes one, and its name (any where it takes any).
std::vector<std::string> keys_of(const GitSetting& row) {
  std::vector<std::string> keys;
  const std::vector<std::string> names =
      row.name == "*" ? std::vector<std::string>{"x", "somename"} : std::vector<std::string>{std::string(row.name)};
  for (const std::string& name : names) {
    if (row.subsection == "*") {
      for (const char* subsection : {"Sub", "a.b", ""}) {
        keys.push_back(std::string(row.section) + "." + subsection + "." + name);
      }
    } else {
      keys.push_back(std::string(row.section) + "." + name);
    }
  }
  return keys;
}

bool pattern_lists(unsigned uses, const std::string& key) {
  return std::regex_match(key, std::regex(settings_pattern(uses), std::regex::extended));
}

TEST(GitSettingTable, EveryRowIsFoundByItsKeysWithItsUsesAndListedByTheirPatterns) {
  for (const GitSetting& row : git_settings()) {
    ASSERT_NE(row.uses, 0U) << row.section << "." << row.name;
    ASSERT_TRUE(row.subsection.empty() || row.subsection == "*") << row.section << "." << row.name;
    for (const std::string& key : keys_of(row)) {
      SCOPED_TRACE(key);
      // Found as its own row whatever uses are asked for: no earlier row takes the key.
      EXPECT_EQ(setting_row(key, ~0U), &row);
      for (const unsigned use : kEveryUse) {
        const bool has = (row.uses & use) != 0;
        EXPECT_EQ(listed_setting(key, use), has) << use;
        EXPECT_EQ(pattern_lists(use, key), has) << use << " " << settings_pattern(use);
      }
      EXPECT_EQ(program_setting_key(key), (row.uses & kNamesProgram) != 0);
      EXPECT_EQ(allowed_git_key(key), (row.uses & kWorkerMaySet) != 0);
    }
  }
}

TEST(GitSettingTable, KeysOffTheTableAreFoundByNoLookUpAndListedByNoPattern) {
  const char* const keys[] = {
      // Programs, files and folders that are on no list.
      "core.pager", "core.fsmonitor", "core.hookspath", "core.sshcommand", "credential.helper", "gpg.program",
      // A subsection where the row has none, none where it has one, or the name of another row.
      "filter.clean", "user.x.name", "remote.url", "include.x.path", "includeif.path", "pull.x.rebase", "remote.o.urlx",
      "remote.o.xurl", "diff.externals",
      // No dot, or a section that only starts or ends like one.
      "alias", "color", "aliasx.y", "xalias.y", "",
      // git lists section and name in lower case; the look-ups read keys as git lists them.
      "Filter.x.clean", "filter.x.Clean", "User.name"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    for (const unsigned use : kEveryUse) {
      EXPECT_FALSE(listed_setting(key, use)) << use;
      EXPECT_FALSE(pattern_lists(use, key)) << use;
    }
  }
  // No key git could list holds a NUL.
  EXPECT_FALSE(listed_setting(std::string("alias.a\0b", 9), kNamesProgram));
}

}  // namespace
}  // namespace velkor::git
