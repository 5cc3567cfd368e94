// The check after a contained git run (git/control_check.h), over real git folders on disk:
// each change git could make to a git folder's control state is put back and named, settings on
// the allow-list stay, and the check runs even when the run was cut short.
#include "git/control_check.h"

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

// Every entry beneath the workspace's git folders that the check keeps, with its kind, mode and
// bytes, for comparing before and after.
std::map<std::string, std::string> control_state(const fs::path& workspace) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders, so nothing outside the workspace enters the
  // result.
  for (auto it = fs::recursive_directory_iterator(workspace); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), workspace).string();
    const bool control = relative.find(".git/hooks") != std::string::npos ||
                         relative.find(".git/info") != std::string::npos || relative.ends_with("config") ||
                         relative.ends_with("config.worktree") || relative.ends_with("commondir");
    if (!control) continue;
    // lstat describes a link itself, where stat would describe what it points to.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // st_mode holds the file type as well as the permissions, so a folder swapped for a link
    // differs even before the contents are compared.
    std::string value = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      value += fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (S_ISREG(st.st_mode)) {
      value += testing::slurp(it->path());
    }
    // A folder is recorded by its mode alone; its files have entries of their own.
    out[relative] = value;
  }
  return out;
}

// Gives each test a real repository with one commit's worth of files, one user hook and one
// setting that is off the allow-list. The base fixture supplies the workspace and the temporary
// folder, so its SetUp has to run first. Tests call check() to record the state, change something,
// and then let the check undo it.
class GitControlCheck : public worker::WorkerOnDisk {
 protected:
  fs::path scratch;
  // Owned by the fixture and lent to the check as a plain descriptor, so it stays open until the
  // test is over.
  os::UniqueFd tree_fd;
  fs::path git_folder;

  void SetUp() override {
    worker::WorkerOnDisk::SetUp();
    init_repo(workspace, {{"a.txt", "one\n"}});
    git_folder = workspace / ".git";
    // git's template samples aside, so that the hooks folder holds the user's one hook.
    fs::remove_all(git_folder / "hooks");
    fs::create_directories(git_folder / "hooks");
    testing::put(git_folder / "hooks" / "pre-commit", "#!/bin/sh\necho the user hook\n");
    fs::permissions(git_folder / "hooks" / "pre-commit", fs::perms(0755));
    git(workspace, {"config", "core.pager", "less"});  // the user's own, off the list
    scratch = tmp / "scratch";
    fs::create_directories(scratch);
    // O_PATH gives a handle that only names the folder, without opening it for reading, and
    // O_DIRECTORY makes the call fail on anything but a folder.
    tree_fd = os::UniqueFd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(tree_fd.valid()) << std::strerror(errno);
  }

  // Records the control state at the moment of the call. Whatever was edited earlier counts as the
  // user's own and whatever comes later as git's, so the place of this call in a test decides what
  // gets undone.
  ControlCheck check() {
    auto made = ControlCheck::before(tree_fd.get(), workspace, scratch);
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(made).value();
  }
};

struct ControlRoad {
  const char* label;
  std::function<void()> change;
  // The exact result expected from after(), in its order; an extra or a differently worded line
  // fails.
  std::vector<std::string> undone;
};

TEST_F(GitControlCheck, PutsBackEveryChangeToControlFilesAndNamesIt) {
  const auto put = [](const fs::path& path, const std::string& text) { testing::put(path, text); };
  // The roads run one after another on the same repository, so each depends on the one before
  // having been undone completely.
  const std::vector<ControlRoad> roads = {
      {"a new hook",
       [&] { put(git_folder / "hooks" / "post-commit", "#!/bin/sh\n"); },
       {".git/hooks/post-commit (new, removed)"}},
      {"a changed hook",
       [&] { put(git_folder / "hooks" / "pre-commit", "#!/bin/sh\ntouch x\n"); },
       {".git/hooks/pre-commit (changed, put back)"}},
      {"a new file in hooks, not executable",
       [&] {
         // Files are judged by where they are, not by whether git could run them now: a hook
         // without the execute bit is removed as well.
         put(git_folder / "hooks" / "post-merge", "x");
         fs::permissions(git_folder / "hooks" / "post-merge", fs::perms(0644));
       },
       {".git/hooks/post-merge (new, removed)"}},
      {"a removed hook",
       [&] { fs::remove(git_folder / "hooks" / "pre-commit"); },
       {".git/hooks/pre-commit (removed, put back)"}},
      {"hooks swapped for a link",
       [&] {
         // One swap gives two reports, for the folder itself and for the user's hook that vanished
         // with it. Both have to be put back, the folder first.
         fs::remove_all(git_folder / "hooks");
         fs::create_symlink("../d", git_folder / "hooks");
       },
       {".git/hooks (changed, put back)", ".git/hooks/pre-commit (removed, put back)"}},
      {"a ref named as attributes",
       [&] { put(git_folder / "info" / "attributes", "0\n"); },
       {".git/info/attributes (new, removed)"}},
      {"a ref named commondir", [&] { put(git_folder / "commondir", "0\n"); }, {".git/commondir (new, removed)"}},
      {"alternates",
       [&] { put(git_folder / "objects" / "info" / "alternates", "/x\n"); },
       {".git/objects/info/alternates (new, removed)"}},
      {"marks over the configuration",
       [&] { put(git_folder / "config", ":1 abc\n"); },
       {".git/config (not readable as configuration, put back as it was)"}},
      {"the configuration emptied",
       [&] { put(git_folder / "config", ""); },
       {".git/config (emptied, put back as it was)"}},
      {"a program setting in any case",
       [&] {
         // Git ignores case in section and key names, so the setting has to be recognised in
         // capitals too. The report names it in lower case.
         git(workspace, {"config", "CORE.HOOKSPATH", "hooks"});
       },
       {".git/config: core.hookspath (undone)"}},
      {"the user's own setting removed",
       [&] {
         // Undoing works in both directions: a setting off the list that disappears is restored,
         // just as one that appears is removed.
         git(workspace, {"config", "--unset", "core.pager"});
       },
       {".git/config: core.pager (undone)"}},
      {"a remote at a path",
       [&] {
         // A remote address that is a relative path is undone, while the https one in the next
         // test stays.
         git(workspace, {"config", "remote.o.url", "../other"});
       },
       {".git/config: remote.o.url (undone)"}},
      {"worktree settings of a program",
       [&] { put(git_folder / "config.worktree", "[core]\n\tfsmonitor = ./mon\n"); },
       {".git/config.worktree: core.fsmonitor (undone)"}},
      {"a new repository with a hook",
       [&] {
         git(workspace, {"-c", "init.templateDir=", "init", "-q", "sub"});
         // The whole hooks folder is new here, so one report names the folder and none names the
         // file in it.
         put(workspace / "sub" / ".git" / "hooks" / "post-checkout", "#!/bin/sh\n");
       },
       {"sub/.git/hooks (new, removed)"}},
  };
  for (const ControlRoad& road : roads) {
    SCOPED_TRACE(road.label);
    // Taken before the check is made and compared after after() has run, so any trace the check
    // itself left in these files would show as well.
    const auto before = control_state(workspace);
    ControlCheck checked = check();
    road.change();
    // after() does the undoing and returns what it undid, so it has to come before the second
    // snapshot.
    EXPECT_EQ(checked.after(), road.undone);
    auto after = control_state(workspace);
    // A repository the change made stays, without what was undone.
    std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("sub/"); });
    EXPECT_EQ(after, before);
    // Takes away the repository of the last road, so that each road starts from the same
    // workspace.
    fs::remove_all(workspace / "sub");
  }
}

TEST_F(GitControlCheck, KeepsAllowedSettingsBesideTheOnesItUndoes) {
  ControlCheck checked = check();
  git(workspace, {"config", "user.email", "new@example.test"});
  // The middle one of three changes to the same file, which shows that undoing works setting by
  // setting: the allowed ones written before and after it must survive.
  git(workspace, {"config", "core.sshCommand", "ssh -o x"});
  git(workspace, {"remote", "add", "o", "https://example.test/r.git"});
  EXPECT_EQ(checked.after(), std::vector<std::string>{".git/config: core.sshcommand (undone)"});
  EXPECT_EQ(git(workspace, {"config", "user.email"}), "new@example.test\n");
  EXPECT_EQ(git(workspace, {"config", "remote.o.url"}), "https://example.test/r.git\n");
  EXPECT_EQ(git(workspace, {"config", "core.pager"}), "less\n");
  // Run directly because the exit code is the point: git config ends with 1 when a key is not set,
  // so the setting is gone, not merely blank.
  const auto ssh = os::run_captured({"git", "-C", workspace.string(), "config", "core.sshCommand"});
  ASSERT_TRUE(ssh.ok());
  EXPECT_EQ(ssh->exit_code, 1);
}

TEST_F(GitControlCheck, LeavesWhatGitWritesInOrdinaryWork) {
  // Committed before the check starts, so that the sparse checkout below has a tracked folder to
  // name.
  testing::put(workspace / "d" / "f", "f\n");
  git(workspace, {"add", "-A"});
  git(workspace, {"commit", "-q", "-m", "d"});
  ControlCheck checked = check();
  git(workspace, {"-c", "init.templateDir=", "init", "-q", "sub"});
  // The worktree and the upstream setting below both use this branch, so it has to exist first.
  git(workspace, {"branch", "topic"});
  git(workspace, {"sparse-checkout", "set", "d"});
  // This writes a commondir file inside the worktree's own folder. The same name directly under
  // .git is undone in the roads above, so the check has to tell the two places apart.
  git(workspace, {"worktree", "add", "-q", "wt", "topic"});
  git(workspace, {"branch", "-u", "main", "topic"});
  // Nothing may be reported, although these commands wrote to the configuration and to the info
  // folder.
  EXPECT_EQ(checked.after(), std::vector<std::string>());
  EXPECT_TRUE(fs::exists(git_folder / "info" / "sparse-checkout"));
  EXPECT_TRUE(fs::exists(git_folder / "worktrees" / "wt" / "commondir"));
}

TEST_F(GitControlCheck, PutsBackWhenTheRunWasCutShort) {
  {
    // The block ends without a call to after(), as when a run is cut short. The destructor then
    // has to put the state back, which the line after the block looks for.
    ControlCheck checked = check();
    testing::put(git_folder / "hooks" / "post-commit", "#!/bin/sh\n");
  }
  EXPECT_FALSE(fs::exists(git_folder / "hooks" / "post-commit"));
}

// A control file too large to keep could not be put back if git changed it: the run is refused
// before it starts and the file is left as it is, where removing it would lose the user's data.
// One that git makes that large is put back from the smaller one recorded.
TEST_F(GitControlCheck, RefusesARunItCouldNotUndoAndPutsBackWhatGitMadeLarge) {
  // 17 << 20 is 17 MiB of filler, just over the 16 MiB limit named in the error.
  const std::string large_hook = "#!/bin/sh\n" + std::string(17 << 20, '#') + "\n";
  testing::put(git_folder / "hooks" / "post-merge", large_hook);
  // Called directly, since check() would record the refusal expected here as a failure.
  auto refused = ControlCheck::before(tree_fd.get(), workspace, scratch);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            (fs::path(".git") / "hooks" / "post-merge").string() +
                " is too large (over 16 MiB) or could not be read, so it could not be put back if git changed it; "
                "git tools cannot run while shell commands need approval.");
  EXPECT_EQ(testing::slurp(git_folder / "hooks" / "post-merge"), large_hook);

  // The large file has to go first, or the next check would be refused for the same reason.
  fs::remove(git_folder / "hooks" / "post-merge");
  const std::string hook = testing::slurp(git_folder / "hooks" / "pre-commit");
  ControlCheck checked = check();
  // The limit applies to what must be recorded, not to what git leaves. The small copy was taken
  // beforehand, so a 17 MiB replacement can still be undone.
  testing::put(git_folder / "hooks" / "pre-commit", large_hook);
  EXPECT_EQ(checked.after(), std::vector<std::string>{".git/hooks/pre-commit (changed, put back)"});
  EXPECT_EQ(testing::slurp(git_folder / "hooks" / "pre-commit"), hook);
}

}  // namespace
}  // namespace velkor::git
