// The snapshot check after a contained git run (git/snapshot_check.h), over real git folders on
// disk: git folders are known by identity, so a moved one is compared with what it was; what the
// run added is moved aside, never deleted, to a place the answer names; what it changed is
// written back through git's own lock file, which no planted name defeats; a walk that cannot
// finish refuses the run before it starts, or puts back everything after it.
#include "git/snapshot_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "worker/git_process_fixture.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// Every entry of the git folder `git_folder` but objects/, with its kind, mode and bytes.
std::map<std::string, std::string> git_folder_state(const fs::path& git_folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(git_folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), git_folder).string();
    if (relative.starts_with("objects")) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      value += fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (S_ISREG(st.st_mode)) {
      value += testing::slurp(it->path());
    }
    out[relative] = value;
  }
  return out;
}

class GitSnapshotCheck : public worker::WorkerOnDisk {
 protected:
  os::UniqueFd tree_fd;
  fs::path git_folder;
  fs::path put_aside;

  void SetUp() override {
    worker::WorkerOnDisk::SetUp();
    init_repo(workspace, {{"a.txt", "one\n"}});
    git_folder = workspace / ".git";
    // git's template samples aside, so that the hooks folder holds the user's one hook.
    fs::remove_all(git_folder / "hooks");
    fs::create_directories(git_folder / "hooks");
    testing::put(git_folder / "hooks" / "pre-commit", "#!/bin/sh\necho the user hook\n");
    fs::permissions(git_folder / "hooks" / "pre-commit", fs::perms(0755));
    git(workspace, {"config", "core.pager", "less"});  // the user's own
    put_aside = tmp / "aside";
    tree_fd = os::UniqueFd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(tree_fd.valid()) << std::strerror(errno);
  }

  SnapshotCheck check(SnapshotBounds bounds = {}) {
    auto made = SnapshotCheck::before(tree_fd.get(), workspace, put_aside, bounds);
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(made).value();
  }

  // The one folder of this run under the put-aside place.
  fs::path aside_folder() const {
    std::vector<fs::path> runs;
    if (fs::exists(put_aside)) {
      for (const auto& entry : fs::directory_iterator(put_aside)) runs.push_back(entry.path());
    }
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? fs::path() : runs.front();
  }

  static std::string refused_prefix(const std::string& subcommand) {
    return "git " + subcommand +
           " made changes that workers' git commands cannot make while shell commands need "
           "approval. ";
  }
};

struct Road {
  const char* label;
  std::function<void()> change;
  // What the run added that must be found moved aside, from the workspace's top.
  std::vector<std::string> moved;
};

// Each change the judge refuses is undone: added entries moved aside whole and named, changed
// and removed ones written back, so the git folder is as it was.
TEST_F(GitSnapshotCheck, UndoesWhatTheJudgeRefusesMovingAsideWhatWasAdded) {
  const auto put = [](const fs::path& path, const std::string& text) { testing::put(path, text); };
  const std::vector<Road> roads = {
      {"a new hook", [&] { put(git_folder / "hooks" / "post-commit", "#!/bin/sh\n"); }, {".git/hooks/post-commit"}},
      {"a changed hook", [&] { put(git_folder / "hooks" / "pre-commit", "#!/bin/sh\ntouch x\n"); }, {}},
      {"a removed hook", [&] { fs::remove(git_folder / "hooks" / "pre-commit"); }, {}},
      {"hooks swapped for a link",
       [&] {
         fs::remove_all(git_folder / "hooks");
         fs::create_symlink("../d", git_folder / "hooks");
       },
       {".git/hooks"}},
      {"marks over the configuration", [&] { put(git_folder / "config", ":1 abc\n"); }, {}},
      {"the configuration removed", [&] { fs::remove(git_folder / "config"); }, {}},
      {"a program setting",
       [&] {
         git(workspace, {"config", "core.hooksPath", "hooks"});
       },
       {}},
      {"alternates",
       [&] { put(git_folder / "objects" / "info" / "alternates", "/x\n"); },
       {".git/objects/info/alternates"}},
      // The names a put-back of its own once wrote through: planted, they stop nothing.
      {"a planted temporary name",
       [&] {
         git(workspace, {"config", "core.fsmonitor", "true"});
         put(git_folder / ".config.put-back", "planted\n");
         put(git_folder / "hooks" / ".pre-commit.put-back", "planted\n");
         put(git_folder / "hooks" / "pre-commit", "#!/bin/sh\ntouch x\n");
       },
       {}},
      {"a planted lock",
       [&] {
         git(workspace, {"config", "core.fsmonitor", "true"});
         put(git_folder / "config.lock", "planted\n");
       },
       {}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.label);
    const auto before = git_folder_state(git_folder);
    SnapshotCheck checked = check();
    road.change();
    const std::string answer = checked.after({"commit", "-q"});
    EXPECT_TRUE(answer.starts_with(refused_prefix("commit"))) << answer;
    auto after = git_folder_state(git_folder);
    // What the judge lets stand (names it does not refuse) may stay; none of the user's entries
    // are changed.
    for (const auto& [name, value] : before) EXPECT_EQ(after[name], value) << name;
    for (const std::string& moved : road.moved) {
      EXPECT_NE(answer.find("Moved aside to " + aside_folder().string()), std::string::npos) << answer;
      EXPECT_TRUE(fs::exists(fs::symlink_status(aside_folder() / moved))) << moved;
      EXPECT_NE(answer.find(moved), std::string::npos) << answer;
    }
    EXPECT_EQ(git(workspace, {"config", "core.pager"}), "less\n");
    fs::remove_all(put_aside);
    for (const char* planted : {".config.put-back", "config.lock", "hooks/.pre-commit.put-back"}) {
      fs::remove(git_folder / planted);
    }
  }
}

// The user's untracked clone inside a folder a contained git moves is the same git folder at its
// new place, by its inode: compared with what it was, nothing is undone or lost.
TEST_F(GitSnapshotCheck, AGitFolderMovedIsComparedWithWhatItWas) {
  testing::put(workspace / "a" / "t.txt", "t\n");
  git(workspace, {"add", "a"});
  git(workspace, {"commit", "-q", "-m", "a"});
  init_repo(workspace / "a" / "n", {{"f.txt", "f\n"}});
  const fs::path nested = workspace / "a" / "n" / ".git";
  git(workspace / "a" / "n", {"remote", "add", "origin", "ssh://git@example.test/n.git"});
  git(workspace / "a" / "n", {"config", "core.hooksPath", ".git/hooks"});
  testing::put(nested / "hooks" / "pre-push", "#!/bin/sh\necho mine\n");
  testing::put(nested / "info" / "exclude", "*.log\n");
  fs::create_directories(nested / "branches");
  const auto before = git_folder_state(nested);

  SnapshotCheck checked = check();
  git(workspace, {"mv", "a", "b"});
  EXPECT_EQ(checked.after({"mv", "a", "b"}), "");
  ASSERT_FALSE(fs::exists(nested));
  EXPECT_EQ(git_folder_state(workspace / "b" / "n" / ".git"), before);
  EXPECT_FALSE(fs::exists(put_aside));
}

// What git writes in ordinary work stands.
TEST_F(GitSnapshotCheck, OrdinaryWorkStands) {
  testing::put(workspace / "b.txt", "b\n");
  git(workspace, {"add", "b.txt"});
  git(workspace, {"commit", "-q", "-m", "b"});
  SnapshotCheck checked = check();
  git(workspace, {"checkout", "-q", "-b", "topic", "HEAD~1"});
  testing::put(workspace / "c.txt", "c\n");
  git(workspace, {"add", "c.txt"});
  git(workspace, {"commit", "-q", "-m", "c"});
  git(workspace, {"branch", "kept"});
  git(workspace, {"rebase", "-q", "main"});
  git(workspace, {"gc", "-q"});
  EXPECT_EQ(checked.after({"rebase", "main"}), "");
  EXPECT_EQ(git(workspace, {"log", "--format=%s"}), "c\nb\nfirst\n");
  EXPECT_EQ(git(workspace, {"rev-parse", "--abbrev-ref", "HEAD"}), "topic\n");
  EXPECT_FALSE(fs::exists(put_aside));
}

// A git folder's config.lock that was there before the run (a git of the user's writing it) is
// not taken over: the write back of config says so, and config is still there.
TEST_F(GitSnapshotCheck, ALockAlreadyThereStopsOnlyThatWriteBackAndLosesNothing) {
  testing::put(git_folder / "config.lock", "the user's own git writing\n");
  SnapshotCheck checked = check();
  testing::put(git_folder / "config", testing::slurp(git_folder / "config") + "[core]\n\tfsmonitor = true\n");
  testing::put(git_folder / "hooks" / "post-commit", "#!/bin/sh\n");
  const std::string answer = checked.after({"commit"});
  EXPECT_NE(answer.find(".git/config ("), std::string::npos) << answer;
  EXPECT_NE(answer.find("; it could not be put back: config.lock is there (a git may be writing it)"),
            std::string::npos)
      << answer;
  EXPECT_NE(testing::slurp(git_folder / "config").find("fsmonitor"), std::string::npos);
  EXPECT_EQ(testing::slurp(git_folder / "config.lock"), "the user's own git writing\n");
  // The rest is still undone.
  EXPECT_FALSE(fs::exists(git_folder / "hooks" / "post-commit"));
  EXPECT_TRUE(fs::exists(aside_folder() / ".git" / "hooks" / "post-commit"));
}

// A walk that cannot finish: before the run it refuses; after it, every change to every git
// folder recorded goes back without a judge, and the answer says why.
TEST_F(GitSnapshotCheck, AWalkThatCannotFinishFailsClosed) {
  init_repo(workspace / "other", {{"o.txt", "o\n"}});
  const std::string other_config = testing::slurp(workspace / "other" / ".git" / "config");
  SnapshotBounds bounds;
  bounds.max_folders = 2000;
  SnapshotCheck checked = check(bounds);
  for (int i = 0; i <= 2000; ++i) fs::create_directories(workspace / "many" / std::to_string(i));
  git(workspace / "other", {"config", "core.fsmonitor", "true"});
  git(workspace / "other", {"config", "user.name", "Changed"});
  testing::put(git_folder / "hooks" / "post-commit", "#!/bin/sh\n");
  const std::string answer = checked.after({"status"});
  EXPECT_EQ(answer,
            "git status ran, but the repositories in this workspace could not be checked whole (the tree "
            "holds more than 2000 folders); every change git made to the repositories' own folders was put "
            "back, what it added moved aside to " +
                aside_folder().string() + ".");
  EXPECT_EQ(testing::slurp(workspace / "other" / ".git" / "config"), other_config);
  EXPECT_TRUE(fs::exists(aside_folder() / ".git" / "hooks" / "post-commit"));

  const auto too_many = SnapshotCheck::before(tree_fd.get(), workspace, put_aside, bounds);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(),
            "The repositories in this workspace could not be looked through whole (the tree holds more than 2000 "
            "folders); git tools cannot run while shell commands need approval.");
  bounds.max_folders = 100000;
  bounds.max_depth = 3;
  fs::create_directories(workspace / "d1" / "d2" / "d3" / "d4");
  const auto too_deep = SnapshotCheck::before(tree_fd.get(), workspace, put_aside, bounds);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_TRUE(
      too_deep.error().starts_with("The repositories in this workspace could not be looked through whole "
                                   "(folders nest deeper than 3 levels at "))
      << too_deep.error();
}

// A run cut short is checked all the same.
TEST_F(GitSnapshotCheck, ARunCutShortIsChecked) {
  {
    SnapshotCheck checked = check();
    testing::put(git_folder / "hooks" / "post-commit", "#!/bin/sh\n");
  }
  EXPECT_FALSE(fs::exists(git_folder / "hooks" / "post-commit"));
  EXPECT_TRUE(fs::exists(aside_folder() / ".git" / "hooks" / "post-commit"));
}

// A git folder the run made is judged against nothing; one a ".git" file names is found.
TEST_F(GitSnapshotCheck, NewGitFoldersAndNamedOnesAreJudged) {
  init_repo(workspace / "linked", {{"l.txt", "l\n"}});
  fs::rename(workspace / "linked" / ".git", workspace / "store");
  testing::put(workspace / "linked" / ".git", "gitdir: ../store\n");
  SnapshotCheck checked = check();
  git(workspace, {"-c", "init.templateDir=", "init", "-q", "fresh"});
  testing::put(workspace / "fresh" / ".git" / "hooks" / "post-checkout", "#!/bin/sh\n");
  testing::put(workspace / "store" / "hooks" / "post-checkout", "#!/bin/sh\n");
  const std::string answer = checked.after({"init"});
  EXPECT_NE(answer.find("store/hooks/post-checkout"), std::string::npos) << answer;
  EXPECT_NE(answer.find("fresh/.git/hooks"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(workspace / "store" / "hooks" / "post-checkout"));
  EXPECT_FALSE(fs::exists(workspace / "fresh" / ".git" / "hooks" / "post-checkout"));
  EXPECT_TRUE(fs::exists(aside_folder() / "store" / "hooks" / "post-checkout"));
}

}  // namespace
}  // namespace velkor::git
