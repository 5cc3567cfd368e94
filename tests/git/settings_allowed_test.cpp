// The allow-list of settings a worker's git may write while shell commands need approval.
#include "git/settings_allowed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor::git {
namespace {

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
    const std::optional<std::string_view> value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(allowed_git_setting(c.key, value), c.allowed) << c.key << " = " << c.value.value_or("(none)");
  }
}

TEST(GitSettingsAllowed, AKeyOnTheListMayBeRemovedWhateverItsValueWas) {
  EXPECT_TRUE(allowed_git_key("remote.o.url"));
  EXPECT_TRUE(allowed_git_key("Branch.Main.Remote"));
  EXPECT_FALSE(allowed_git_key("core.hookspath"));
}

TEST(GitSettingsAllowed, SpellsKeysAsGitComparesThem) {
  EXPECT_EQ(git_config_key("Remote.Origin.URL"), "remote.Origin.url");
  EXPECT_EQ(git_config_key("CORE.HooksPath"), "core.hookspath");
  EXPECT_EQ(git_config_key("credential.https://H.test.Helper"), "credential.https://H.test.helper");
}

}  // namespace
}  // namespace velkor::git
