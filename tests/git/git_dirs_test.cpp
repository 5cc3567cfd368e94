// The one resolver of where a folder's git folder and common folder are (resolve_git_dirs): its
// rule by names beneath a workspace, as the layer and the judge read it, and on the disk as git
// itself finds them from a work tree (a linked worktree, a ".git" file).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/git_folder.h"
#include "os/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// A reader of texts by "{folder}|{name}".
GitDirReader texts(std::map<std::string, std::string> entries) {
  return [entries = std::move(entries)](const fs::path& folder, const char* name) -> std::optional<std::string> {
    const auto found = entries.find(folder.generic_string() + "|" + name);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  };
}

TEST(GitDirsResolve, ByNamesBeneathTheTree) {
  struct Case {
    const char* name;
    const char* folder;
    std::map<std::string, std::string> entries;
    bool dot_git;
    std::optional<std::pair<std::string, std::string>> answer;  // git folder, common folder
  };
  const Case cases[] = {
      {"a repository's own folder", ".git", {}, false, {{".git", ".git"}}},
      {"a linked worktree's",
       ".git/worktrees/w",
       {{".git/worktrees/w|commondir", "../..\n"}},
       false,
       {{".git/worktrees/w", ".git"}}},
      {"an absolute commondir inside the tree",
       "x/.git/worktrees/w",
       {{"x/.git/worktrees/w|commondir", "/ws/x/.git"}},
       false,
       {{"x/.git/worktrees/w", "x/.git"}}},
      {"a commondir that leaves the tree",
       ".git/worktrees/w",
       {{".git/worktrees/w|commondir", "../../../.."}},
       false,
       std::nullopt},
      {"an absolute commondir outside", ".git", {{".git|commondir", "/elsewhere/.git"}}, false, std::nullopt},
      {"an empty commondir, which git cannot read", ".git", {{".git|commondir", "\n"}}, false, std::nullopt},
      {"a work tree with a .git folder", "sub", {}, true, {{"sub/.git", "sub/.git"}}},
      {"a work tree whose .git file names a linked worktree's folder",
       "wt",
       {{"wt|.git", "gitdir: ../.git/worktrees/wt\n"}, {".git/worktrees/wt|commondir", "../..\n"}},
       true,
       {{".git/worktrees/wt", ".git"}}},
      {"a .git file git cannot read", "wt", {{"wt|.git", "not a gitdir line\n"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dirs = resolve_git_dirs(c.folder, texts(c.entries), GitDirPaths::kBeneathTree, "/ws", c.dot_git);
    ASSERT_EQ(dirs.has_value(), c.answer.has_value());
    if (!dirs) continue;
    EXPECT_EQ(dirs->git_folder.generic_string(), c.answer->first);
    EXPECT_EQ(dirs->common_folder.generic_string(), c.answer->second);
  }
  // The judge's joining of a path from a git folder's top takes the same rule.
  EXPECT_EQ(common_folder_from(".git/worktrees/w", "../../config", {}), std::optional<std::string>(".git/config"));
}

// On the disk, from a work tree's top, the resolver lands where git's own discovery does.
TEST(GitDirsAgainstGit, FindsTheFoldersGitFinds) {
  testing::TempDir root;
  const fs::path main = root / "main";
  fs::create_directories(main);
  const auto git = [&](const fs::path& at, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", at.string(), "-c", "user.name=T", "-c", "user.email=t@example.test"});
    const auto run = os::run_captured(args);
    EXPECT_TRUE(run.ok() && run->exit_code == 0) << (run.ok() ? run->err : run.error());
    std::string out = run.ok() ? run->out : std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  git(main, {"init", "-q", "-b", "main"});
  testing::put(main / "a.txt", "one\n");
  git(main, {"add", "a.txt"});
  git(main, {"commit", "-q", "-m", "first"});
  git(main, {"worktree", "add", "-q", (root / "linked").string()});
  for (const fs::path& top : {main, root / "linked"}) {
    SCOPED_TRACE(top.string());
    const auto dirs = resolve_git_dirs(top, git_dir_reader(AT_FDCWD, false), GitDirPaths::kKernel, {}, true);
    ASSERT_TRUE(dirs.has_value());
    const fs::path git_dir = git(top, {"rev-parse", "--absolute-git-dir"});
    const fs::path common = fs::path(git(top, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
    EXPECT_EQ(fs::canonical(dirs->git_folder), fs::canonical(git_dir));
    EXPECT_EQ(fs::canonical(dirs->common_folder), fs::canonical(common));
  }
}

}  // namespace
}  // namespace velkor::git
