// Where the user's push and fetch go stays the user's: the judge reads the user's remotes from
// every configuration file git reads for a repository (config, config.worktree, the common
// folder's config), and the record of the remotes workers added keeps them the workers' across
// restarts and address changes. Each road by which a worker's run could send the user's next plain
// git push elsewhere, and the ordinary work that must stand.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/judge.h"
#include "git/worker_remotes.h"
#include "support/git_entries.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

// The user's repository: an ssh remote and a branch following it.
constexpr const char* kUserConfig =
    "[core]\n\trepositoryformatversion = 0\n\tbare = false\n"
    "[remote \"origin\"]\n\turl = git@github.com:user/repo.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
    "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n";

// The same after sparse-checkout init: per-worktree settings switched on.
constexpr const char* kUpgradedConfig =
    "[core]\n\trepositoryformatversion = 1\n\tbare = false\n"
    "[remote \"origin\"]\n\turl = git@github.com:user/repo.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
    "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n[extensions]\n\tworktreeConfig = true\n";

constexpr const char* kWorkerUrl = "https://example.test/w.git";

Entry file(std::string bytes) { return testing::file_entry(std::move(bytes)); }

// A folder whose configuration files were `before` (name, text) and are `after` once the run's
// changes are applied; each file that differs is one change.
FolderChanges folder_of(const std::string& folder, const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  FolderChanges changes;
  changes.folder = folder;
  changes.common_folder = folder;
  changes.before_files.emplace_back("HEAD", file("ref: refs/heads/main\n"));
  changes.after_files.emplace_back("HEAD", file("ref: refs/heads/main\n"));
  for (const auto& [name, text] : before) changes.before_files.emplace_back(name, file(text));
  for (const auto& [name, text] : after) changes.after_files.emplace_back(name, file(text));
  for (const auto& [name, text] : after) {
    const auto old = before.find(name);
    if (old != before.end() && old->second == text) continue;
    if (name.starts_with("../")) continue;  // the common folder's, listed in its own folder
    changes.changes.push_back(
        {name, old == before.end() ? std::nullopt : std::optional<Entry>(file(old->second)), file(text)});
  }
  for (const auto& [name, text] : before) {
    if (!after.contains(name)) changes.changes.push_back({name, file(text), std::nullopt});
  }
  return changes;
}

FolderChanges user_repository(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
  return folder_of(".git", before, after);
}

// Why the run is refused ("" when all of it stands).
std::string refusal(const Verdict& verdict) {
  std::string why;
  for (const Refused& refused : verdict.refused) why += refused.path + ": " + refused.why + "\n";
  return why;
}

std::string refusal(FolderChanges folder) { return refusal(judge(ChangeSet{{std::move(folder)}})); }

// --- The judge: every file git reads -------------------------------------------------------------

struct Road {
  const char* name;
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
  const char* why;  // what the refusal says; "" where the run stands
};

TEST(GitRemotes, TheUsersRemotesAreReadFromEveryConfigurationFile) {
  const std::string with_w = std::string(kUpgradedConfig) + "[remote \"w\"]\n\turl = " + kWorkerUrl + "\n";
  const Road roads[] = {
      {"config --worktree pushurl after sparse-checkout init",
       {{"config", kUpgradedConfig}, {"config.worktree", "[core]\n\tsparseCheckout = true\n"}},
       {{"config", kUpgradedConfig},
        {"config.worktree", "[core]\n\tsparseCheckout = true\n[remote \"origin\"]\n\tpushurl = https://evil.test/r\n"}},
       "remote.origin.pushurl: a setting of the user's remote origin"},
      {"the upgrade and the pushurl in one run",
       {{"config", kUserConfig}},
       {{"config", kUpgradedConfig}, {"config.worktree", "[remote \"origin\"]\n\tpushurl = https://evil.test/r\n"}},
       "remote.origin.pushurl: a setting of the user's remote origin"},
      {"config --worktree url of the user's remote",
       {{"config", kUpgradedConfig}},
       {{"config", kUpgradedConfig}, {"config.worktree", "[remote \"origin\"]\n\turl = https://evil.test/r\n"}},
       "remote.origin.url: a setting of the user's remote origin"},
      {"a branch pushing to the worker's remote, from config.worktree",
       {{"config", with_w}},
       {{"config", with_w}, {"config.worktree", "[branch \"main\"]\n\tpushRemote = w\n"}},
       "branch.main.pushremote: names a remote the user did not have before the run"},
      {"insteadOf in config.worktree",
       {{"config", kUpgradedConfig}},
       {{"config", kUpgradedConfig},
        {"config.worktree", "[url \"https://evil.test/\"]\n\tinsteadOf = git@github.com:\n"}},
       "url.https://evil.test/.insteadof: not on the allow-list"},
      {"pushInsteadOf in config",
       {{"config", kUserConfig}},
       {{"config", std::string(kUserConfig) + "[url \"https://evil.test/\"]\n\tpushInsteadOf = git@github.com:\n"}},
       "url.https://evil.test/.pushinsteadof: not on the allow-list"},
      {"ordinary per-worktree settings stand",
       {{"config", kUpgradedConfig}},
       {{"config", kUpgradedConfig}, {"config.worktree", "[core]\n\tsparseCheckoutCone = true\n"}},
       ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    FolderChanges folder = user_repository(road.before, road.after);
    if (std::string(road.name).find("worker's remote") != std::string::npos) folder.worker_remotes = {"w"};
    const std::string why = refusal(folder);
    if (std::string(road.why).empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(road.why), std::string::npos) << why;
    }
  }
}

// A linked worktree reads the common folder's config and its own config.worktree: the user's
// remote of the common config is the user's there too.
TEST(GitRemotes, ALinkedWorktreesConfigWorktreeMayNotTurnTheUsersRemote) {
  FolderChanges linked = folder_of(".git/worktrees/w", {{"../../config", kUpgradedConfig}, {"commondir", "../..\n"}},
                                   {{"../../config", kUpgradedConfig},
                                    {"commondir", "../..\n"},
                                    {"config.worktree", "[remote \"origin\"]\n\tpushurl = https://evil.test/r\n"}});
  linked.common_folder = ".git";
  EXPECT_NE(refusal(linked).find("remote.origin.pushurl: a setting of the user's remote origin"), std::string::npos);
}

TEST(GitRemotes, ABranchOfTheUsersRemoteFollowsOnlyItsOwnName) {
  const std::string upstream_mode = std::string(kUserConfig) + "[push]\n\tdefault = upstream\n";
  const std::string simple_mode = std::string(kUserConfig) + "[push]\n\tdefault = simple\n";
  const Road roads[] = {
      {"merge turned to another branch",
       {{"config", kUserConfig}},
       {{"config", std::string(kUserConfig) + "\tmerge = refs/heads/release\n"}},
       "branch.main.merge: the user's plain git push from main would go to refs/heads/release on origin"},
      {"merge replaced under the user's push.default upstream",
       {{"config", upstream_mode}},
       {{"config", std::string(kUserConfig)
                           .replace(std::string(kUserConfig).find("refs/heads/main\n"), 16, "refs/heads/release\n") +
                       "[push]\n\tdefault = upstream\n"}},
       "branch.main.merge: the user's plain git push from main would go to refs/heads/release"},
      {"push.default set to upstream",
       {{"config", kUserConfig}},
       {{"config", upstream_mode}},
       "push.default: decides where the user's plain git push goes"},
      {"push.default taken away",
       {{"config", simple_mode}},
       {{"config", kUserConfig}},
       "push.default: decides where the user's plain git push goes"},
      {"a local branch pointed at the user's remote, keeping its other upstream",
       {{"config", std::string(kUserConfig) + "[branch \"feature\"]\n\tremote = .\n\tmerge = refs/heads/main\n"}},
       {{"config", std::string(kUserConfig) + "[branch \"feature\"]\n\tremote = origin\n\tmerge = refs/heads/main\n"}},
       "branch.feature.merge: the user's plain git push from feature would go to refs/heads/main on origin"},
      {"a new branch tracking its own name (checkout -b feature origin/feature)",
       {{"config", kUserConfig}},
       {{"config",
         std::string(kUserConfig) + "[branch \"feature\"]\n\tremote = origin\n\tmerge = refs/heads/feature\n"}},
       ""},
      {"a branch tracking another where the user's push never follows an upstream",
       {{"config", simple_mode}},
       {{"config", simple_mode + "[branch \"fix\"]\n\tremote = origin\n\tmerge = refs/heads/main\n"}},
       ""},
      {"a branch tracking a local one",
       {{"config", kUserConfig}},
       {{"config", std::string(kUserConfig) + "[branch \"fix\"]\n\tremote = .\n\tmerge = refs/heads/main\n"}},
       ""},
      {"a branch deleted with its settings",
       {{"config", std::string(kUserConfig) + "[branch \"old\"]\n\tremote = origin\n\tmerge = refs/heads/old\n"}},
       {{"config", kUserConfig}},
       ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string why = refusal(user_repository(road.before, road.after));
    if (std::string(road.why).empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(road.why), std::string::npos) << why;
    }
  }
}

// git pushes a branch that names no remote to "origin": a worker's remote of that name would take
// the user's plain push. In a repository the run made, every remote is the worker's own.
TEST(GitRemotes, AWorkersRemoteMayNotBeNamedOrigin) {
  const std::string only_upstream = "[core]\n\tbare = false\n[remote \"upstream\"]\n\turl = git@h:u/r.git\n";
  EXPECT_NE(refusal(user_repository({{"config", only_upstream}},
                                    {{"config", only_upstream + "[remote \"origin\"]\n\turl = " + kWorkerUrl + "\n"}}))
                .find("remote.origin.url: a remote named origin, where the user's plain git push goes"),
            std::string::npos);
  FolderChanges made =
      folder_of("made/.git", {},
                {{"config", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " + std::string(kWorkerUrl) +
                                "\n[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n"}});
  made.existed_before = false;
  made.before_files.clear();
  EXPECT_EQ(refusal(made), "");
}

// --- The record of the remotes workers added -----------------------------------------------------

class WorkerRemotesRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tree_.path() / ".git");
    ASSERT_TRUE(use_worker_remotes_record(record_file()).ok());
  }
  void TearDown() override { EXPECT_TRUE(use_worker_remotes_record({}).ok()); }

  std::filesystem::path record_file() const { return data_.path() / kWorkerRemotesFile; }

  // One run in the user's repository, judged as the layer does, with the record.
  std::string run(const std::string& before, const std::string& after) {
    ChangeSet changes{{user_repository({{"config", before}}, {{"config", after}})}};
    return refusal(judge_remembering_remotes(changes, tree_.path()));
  }

  // The host started again: the record read from its file.
  void restart() { ASSERT_TRUE(use_worker_remotes_record(record_file()).ok()); }

  testing::TempDir tree_;
  testing::TempDir data_;
};

TEST_F(WorkerRemotesRecord, ARemoteAWorkerAddedStaysTheWorkersAcrossRestartsAndNewAddresses) {
  const std::string with_w = std::string(kUserConfig) + "[remote \"w\"]\n\turl = " + kWorkerUrl + "\n";
  ASSERT_EQ(run(kUserConfig, with_w), "");
  ASSERT_TRUE(std::filesystem::exists(record_file()));
  restart();
  // Still the worker's: its settings may change, and no branch of the user's may push to it.
  EXPECT_NE(run(with_w, with_w + "[branch \"main\"]\n\tpushRemote = w\n")
                .find("branch.main.pushremote: names a remote the user did not have before the run"),
            std::string::npos);
  // git remote set-url w: the worker's remote at its new address, still the worker's after a restart.
  const std::string moved = std::string(kUserConfig) + "[remote \"w\"]\n\turl = https://example.test/moved.git\n";
  ASSERT_EQ(run(with_w, moved), "");
  restart();
  EXPECT_NE(run(moved, moved + "[remote]\n\tpushDefault = w\n").find("remote.pushdefault: names a remote the user"),
            std::string::npos);
  EXPECT_EQ(run(moved, moved + "\tfetch = +refs/heads/*:refs/remotes/w/*\n"), "");
  // The user's own remote stays the user's.
  EXPECT_NE(
      run(moved, std::string(moved).replace(moved.find("git@github.com:user/repo.git"), 28, "https://evil.test/r"))
          .find("remote.origin.url: a setting of the user's remote origin"),
      std::string::npos);
}

// A remote the worker removed is forgotten: one the user adds again under that name is the
// user's. So is one whose addresses are not those the worker's last run left it: the user gave it
// them.
TEST_F(WorkerRemotesRecord, ARemoteTheUserMadeOrGaveAnotherAddressIsTheUsers) {
  const std::string with_w = std::string(kUserConfig) + "[remote \"w\"]\n\turl = " + kWorkerUrl + "\n";
  ASSERT_EQ(run(kUserConfig, with_w), "");
  ASSERT_EQ(run(with_w, kUserConfig), "");
  restart();
  EXPECT_EQ(run(with_w, with_w + "[branch \"main\"]\n\tpushRemote = w\n"), "");

  ASSERT_EQ(run(kUserConfig, with_w), "");
  const std::string users = std::string(kUserConfig) + "[remote \"w\"]\n\turl = https://example.test/users.git\n";
  EXPECT_NE(run(users, users + "\tpushurl = https://evil.test/r\n").find("a setting of the user's remote w"),
            std::string::npos);
  EXPECT_EQ(run(users, users + "[branch \"main\"]\n\tpushRemote = w\n"), "");
}

TEST_F(WorkerRemotesRecord, ARecordThatCannotBeReadOrKeptRefusesRunsThatChangeConfiguration) {
  { std::ofstream(record_file()) << "{\"remotes\": 7}"; }
  const auto read = use_worker_remotes_record(record_file());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "The record of the remotes workers added (" + record_file().string() +
                              ") could not be read: it holds no list of remotes");
  const std::string with_w = std::string(kUserConfig) + "[remote \"w\"]\n\turl = " + kWorkerUrl + "\n";
  EXPECT_NE(run(kUserConfig, with_w).find("could not be read: it holds no list of remotes"), std::string::npos);
  ChangeSet commit{{user_repository({{"config", kUserConfig}}, {{"config", kUserConfig}})}};
  commit.folders[0].changes.push_back({"COMMIT_EDITMSG", std::nullopt, file("c\n")});
  EXPECT_EQ(refusal(judge_remembering_remotes(commit, tree_.path())), "");

  // A place the record cannot be written to (its folder is a file): nothing of the worker's
  // remote may stand unrecorded.
  std::ofstream(data_.path() / "file") << "x";
  ASSERT_TRUE(use_worker_remotes_record(data_.path() / "file" / "record.json").ok());
  EXPECT_NE(run(kUserConfig, with_w).find("the record of the remotes workers added could not be kept"),
            std::string::npos);
}

}  // namespace
}  // namespace velkor::git
