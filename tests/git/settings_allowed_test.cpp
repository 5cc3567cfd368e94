// The allow-list of settings a worker's git may write while shell commands need approval.
#include "git/settings_allowed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor::git {
namespace {

// Tables of keys and values run through the functions that decide which settings a worker's git
// may write and which values git can read. The first table goes to allowed_git_setting, which
// weighs key and value together, while allowed_git_key looks at the key alone, as a removal needs.
// The spelling test pins git_config_key, the form in which git compares keys. The last table asks
// setting_value_fault a separate question: a readable value says nothing about whether the key may
// be written. In both tables a value of std::nullopt is a key with no value at all, distinct from
// an empty string.
struct AllowedCase {
  const char* key;
  std::optional<const char*> value;
  bool allowed;
};

TEST(GitSettingsAllowed, JudgesKeysAsGitSpellsThemAndAddressesByTheirScheme) {
  const AllowedCase cases[] = {
      {"user.email", "w@example.test", true},
      {"USER.Name", "W", true},
      {"pull.rebase", "true", true},
      {"remote.o.url", "https://example.test/r.git", true},
      {"Remote.Origin.PushURL", "HTTP://example.test/r.git", true},
      {"remote.o.fetch", "+refs/heads/*:refs/remotes/o/*", true},
      {"branch.main.remote", "o", true},
      {"branch.main.remote", ".", true},
      {"branch.main.merge", "refs/heads/main", true},
      {"core.sparseCheckout", "true", true},
      {"extensions.worktreeConfig", "true", true},
      {"color.diff.meta", "blue", true},
      {"color.ui", std::nullopt, true},
      {"advice.detachedHead", "false", true},
      // Addresses that are not http(s), or a branch's remote that is a path or a helper.
      {"remote.o.url", "/srv/other.git", false},
      {"remote.o.url", "ext::sh -c x", false},
      {"remote.o.url", "ssh://h/r.git", false},
      {"remote.o.url", std::nullopt, false},
      {"branch.main.remote", "../other", false},
      {"branch.main.remote", "ext::sh", false},
      // Programs, files, folders, proxies, credential stores, templates and includes, in any case.
      {"core.hooksPath", "hooks", false},
      {"CORE.HOOKSPATH", "hooks", false},
      {"core.fsmonitor", "./mon", false},
      {"core.sshCommand", "ssh", false},
      {"core.pager", "less", false},
      {"core.editor", "vi", false},
      {"core.worktree", "..", false},
      {"credential.helper", "store", false},
      {"credential.https://h.test.helper", "store", false},
      {"gpg.program", "g", false},
      {"http.proxy", "http://p.test", false},
      {"http.https://h.test.proxy", "http://p.test", false},
      {"init.templateDir", "t", false},
      {"include.path", "x", false},
      {"includeIf.gitdir:/x.path", "x", false},
      {"remote.o.proxy", "http://p.test", false},
      {"remote.o.uploadpack", "x", false},
      {"user.signingKey", "k", false},
      // A subsection where the list has none, and none where it has one.
      {"user.x.name", "W", false},
      {"remote.url", "https://example.test", false},
      {"color", "auto", false},
      {"", "x", false},
  };
  for (const AllowedCase& c : cases) {
    // Keeps a missing value missing, so that the judge is never handed an empty string in its
    // place.
    const std::optional<std::string_view> value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(allowed_git_setting(c.key, value), c.allowed) << c.key << " = " << c.value.value_or("(none)");
  }
}

// remote.o.url may be removed even when it holds /srv/other.git, a value the table above refuses
// to write. The key must still be on the list, in whatever case it is spelled.
TEST(GitSettingsAllowed, AKeyOnTheListMayBeRemovedWhateverItsValueWas) {
  EXPECT_TRUE(allowed_git_key("remote.o.url"));
  EXPECT_TRUE(allowed_git_key("Branch.Main.Remote"));
  EXPECT_FALSE(allowed_git_key("core.hookspath"));
}

// Section and name go to lower case and the subsection keeps its capitals, since git treats
// subsections that differ in case as different.
TEST(GitSettingsAllowed, SpellsKeysAsGitComparesThem) {
  EXPECT_EQ(git_config_key("Remote.Origin.URL"), "remote.Origin.url");
  EXPECT_EQ(git_config_key("CORE.HooksPath"), "core.hookspath");
  EXPECT_EQ(git_config_key("credential.https://H.test.Helper"), "credential.https://H.test.helper");
}

struct ValueCase {
  const char* key;
  std::optional<const char*> value;
  // True expects setting_value_fault to return no fault.
  bool read;  // whether git reads it
};

TEST(GitSettingsAllowed, KnowsTheTypeOfValueGitReadsForEachSetting) {
  // Rows pair values on either side of a limit. core.abbrev takes 4 and 40 but not 3 or 41. A
  // fetch refspec with * on one side only fails. "bold blue black" is an attribute and two
  // colours, while "red green blue" has one colour too many.
  const ValueCase cases[] = {
      {"core.filemode", "true", true},
      {"core.filemode", "Off", true},
      {"core.filemode", "", true},
      {"core.filemode", "0", true},
      {"core.filemode", std::nullopt, true},
      {"core.filemode", "maybe", false},
      {"core.abbrev", "auto", true},
      {"core.abbrev", "4", true},
      {"core.abbrev", "40", true},
      {"core.abbrev", "41", false},
      {"core.abbrev", "3", false},
      {"core.abbrev", "no", true},
      {"core.repositoryformatversion", "1", true},
      {"core.repositoryformatversion", "2", false},
      {"extensions.objectformat", "sha256", true},
      {"extensions.objectformat", "md5", false},
      {"core.autocrlf", "input", true},
      {"core.autocrlf", "output", false},
      {"core.logallrefupdates", "always", true},
      {"core.whitespace", "trailing-space,-space-before-tab,tabwidth=4", true},
      {"core.whitespace", "frobnicate", false},
      {"init.defaultbranch", "main", true},
      {"init.defaultbranch", "a b", false},
      {"branch.main.merge", "refs/heads/main", true},
      {"branch.main.rebase", "merges", true},
      {"branch.main.rebase", "preserve", false},
      {"remote.o.fetch", "+refs/heads/*:refs/remotes/o/*", true},
      {"remote.o.fetch", "refs/heads/*:refs/remotes/o/x", false},
      {"remote.o.fetch", "refs/heads/a b", false},
      {"remote.o.push", ":", true},
      {"remote.o.push", ":refs/heads/gone", true},
      {"remote.o.tagopt", "--no-tags", true},
      {"remote.o.tagopt", "--upload-pack=x", false},
      {"push.default", "simple", true},
      {"push.default", "everything", false},
      {"merge.conflictstyle", "zdiff3", true},
      {"pull.ff", "only", true},
      {"color.ui", "auto", true},
      {"color.ui", "sometimes", false},
      {"color.diff.meta", "bold blue black", true},
      {"color.diff.meta", "nobold 208 #ff0000", true},
      {"color.diff.meta", "red green blue", false},
      {"color.diff.meta", std::nullopt, false},
      {"column.ui", "always,dense", true},
      {"column.ui", "sideways", false},
      {"log.date", "relative", true},
      {"log.date", "auto:iso8601-strict-local", true},
      {"log.date", "format:%Y-%m-%d", true},
      {"log.date", "format", false},
      {"log.date", "iso-nonsense", false},
      {"commit.verbose", "3", true},
      {"status.showuntrackedfiles", "all", true},
      {"status.showuntrackedfiles", "maybe", false},
      {"user.name", "W", true},
      {"user.name", std::nullopt, false},
  };
  for (const ValueCase& c : cases) {
    const std::optional<std::string> value = c.value ? std::optional<std::string>(*c.value) : std::nullopt;
    // The 40 is the longest abbreviation accepted, the hex length of a SHA-1 object name.
    EXPECT_EQ(!setting_value_fault(c.key, value, 40).has_value(), c.read)
        << c.key << " = " << c.value.value_or("(none)");
  }
  // The upper limit follows the last argument: 64, the length of a SHA-256 name, is read here,
  // though 41 is refused above.
  EXPECT_FALSE(setting_value_fault("core.abbrev", "64", 64).has_value());
}

}  // namespace
}  // namespace velkor::git
