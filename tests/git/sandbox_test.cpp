// Contained git's hold built and run for real (git/sandbox.h), with its look-ups made to fail
// through the test build's fault seams: a failure that may pass is never kept, and a hold that
// misses a part it should have is refused rather than run.
#include "git/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "console/process_runner.h"
#include "git/worker_git.h"
#include "os/landlock.h"
#include "os/namespaces.h"
#include "os/process.h"
#include "support/files.h"
#include "support/needs.h"
#include "worker/git_process_fixture.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

class GitSandbox : public worker::WorkerOnDisk {
 protected:
  fs::path private_folder;
  os::UniqueFd tree_fd;
  fs::path exec_path;

  void SetUp() override {
    worker::WorkerOnDisk::SetUp();
    init_repo(workspace, {{"a.txt", "one\n"}});
    private_folder = tmp / "private";
    fs::create_directories(private_folder);
    tree_fd = os::UniqueFd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(tree_fd.valid()) << std::strerror(errno);
    const auto run = os::run_captured({"git", "--exec-path"});
    ASSERT_TRUE(run.ok() && run->exit_code == 0);
    exec_path = run->out.substr(0, run->out.find('\n'));
  }
  // Whatever a test made fail, the next test finds the host's own answers.
  void TearDown() override {
    forget_git_closure_for_testing();
    fail_library_lookups_for_testing(0);
    os::fail_namespace_probes_for_testing(0, 0);
  }

  Result<ContainedSandbox> hold(bool read_only_tree = false) {
    return build_contained_sandbox({.tree_fd = tree_fd.get(),
                                    .tree = workspace,
                                    .private_folder = private_folder,
                                    .cwd = workspace.string(),
                                    .cwd_fd = tree_fd.get(),
                                    .network = false,
                                    .exec_path = exec_path,
                                    .extra_programs = {},
                                    .read_only_tree = read_only_tree});
  }
  // git with these arguments in the workspace under the hold; its output, or its error.
  Result<std::string> contained_git(const ContainedSandbox& box, const std::vector<std::string>& args) {
    console::EnvironmentChanges changes;
    changes.keep = kept_git_variables();
    changes.set = {{"HOME", private_folder.string()},
                   {"GIT_CONFIG_GLOBAL", (private_folder / "config").string()},
                   {"GIT_CONFIG_NOSYSTEM", "1"}};
    return console::run_program_with_timeout(
        "git", args, {.timeout_ms = 60000, .environment = changes, .confinement = box.confinement()});
  }
};

TEST_F(GitSandbox, AClosureCutShortIsNotKeptAndTheNextRunLoadsGit) {
  VELKOR_NEED_LANDLOCK(os::landlock_abi(), os::landlock_unavailable_reason());
  const auto git = os::program_on_path("git");
  ASSERT_TRUE(git.has_value());
  forget_git_closure_for_testing();
  fail_library_lookups_for_testing(1);
  const auto cut_short = hold();
  ASSERT_FALSE(cut_short.ok());
  EXPECT_EQ(cut_short.error(), "the libraries of " + *git + " could not be listed: timed out");
  // The look-up answers now: git's libraries are readable under the hold, and git runs.
  const auto whole = hold();
  ASSERT_TRUE(whole.ok()) << whole.error();
  const auto status = contained_git(*whole, {"log", "--format=%s"});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, "first");
  // The complete answer is kept: with the look-up failing again, it is not asked for.
  fail_library_lookups_for_testing(1);
  const auto kept = hold();
  ASSERT_TRUE(kept.ok()) << kept.error();
}

// With user.max_user_namespaces at 0 the kernel answers ENOSPC, as though as many as allowed were
// made: start-up names the setting, once, instead of a disk that is full.
TEST_F(GitSandbox, SwitchedOffUserNamespacesAreNamedOnceAtStartUp) {
  const fs::path setting = workspace.parent_path() / "max_user_namespaces";
  testing::put(setting, "0\n");
  os::fail_namespace_probes_for_testing(1 << 20, ENOSPC, setting.string());
  const os::NamespaceProbe probe = os::probe_private_namespaces();
  EXPECT_EQ(probe.support, os::NamespaceSupport::kUnavailable);
  ::testing::internal::CaptureStderr();
  report_kernel_hold();
  report_git_containment();
  const std::string said = ::testing::internal::GetCapturedStderr();
  os::fail_namespace_probes_for_testing(0, 0);
  const std::string named = "user namespaces are switched off: user.max_user_namespaces is 0";
  EXPECT_EQ(probe.reason, named);
  const auto first = said.find(named);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(named, first + 1), std::string::npos) << said;
  EXPECT_EQ(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
}

// ENOSPC where namespaces are allowed: as many as the limits allow exist. The reason names the
// limits and the remedy, not a full disk, and a run that only reads goes on, held by Landlock.
TEST_F(GitSandbox, ANamespaceLimitReachedIsNamedAndARunThatOnlyReadsGoesOn) {
  VELKOR_NEED(os::landlock_abi() > 0, "this kernel has no Landlock", false);
  const fs::path settings = workspace.parent_path() / "user";
  testing::put(settings / "max_user_namespaces", "3\n");
  testing::put(settings / "max_mnt_namespaces", "5\n");
  os::fail_namespace_probes_for_testing(1 << 20, ENOSPC, (settings / "max_user_namespaces").string());
  const os::NamespaceProbe probe = os::probe_private_namespaces();
  EXPECT_EQ(probe.support, os::NamespaceSupport::kFailedNow);
  EXPECT_EQ(probe.reason,
            "the system's limit of namespaces is reached (user.max_user_namespaces is 3, user.max_mnt_namespaces is "
            "5): end programs that hold namespaces, or raise the limit (sysctl -w user.max_user_namespaces=N "
            "user.max_mnt_namespaces=N)");
  EXPECT_FALSE(hold().ok());
  const auto reading = hold(true);
  ASSERT_TRUE(reading.ok()) << reading.error();
  EXPECT_FALSE(reading->namespaces.has_value());
  const auto log = contained_git(*reading, {"log", "--format=%s"});
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ(*log, "first");
}

TEST_F(GitSandbox, NamespacesThatFailForNowRefuseTheRunAndAreTriedAgain) {
  VELKOR_NEED(os::private_namespaces_available(),
              "this host may not make private namespaces: " + os::private_namespaces_unavailable_reason(), false);
  for (const int code : {EAGAIN, EMFILE, ENOSPC}) {
    os::fail_namespace_probes_for_testing(1, code);
    const auto refused = hold();
    ASSERT_FALSE(refused.ok()) << code;
    const std::string why = code == ENOSPC ? "the system's limit of namespaces is reached" : std::strerror(code);
    EXPECT_TRUE(refused.error().starts_with("private namespaces could not be made for this run (" + why))
        << refused.error();
    EXPECT_TRUE(refused.error().ends_with("), and git does not run without them while shell commands need approval"))
        << refused.error();
    // Tried again for the next run, and made: git runs on the noexec mount.
    const auto again = hold();
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_TRUE(again->namespaces.has_value());
    const auto log = contained_git(*again, {"log", "--format=%s"});
    ASSERT_TRUE(log.ok()) << log.error();
    EXPECT_EQ(*log, "first");
  }
  // A system that refuses them outright (never made yet) leaves the run without them, as a host
  // that may not make them at all; the next run tries again.
  os::fail_namespace_probes_for_testing(1, EPERM);
  const auto without = hold();
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_FALSE(without->namespaces.has_value());
  const auto with = hold();
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_TRUE(with->namespaces.has_value());
}

// Every repository in the workspace is found however git reaches it -- the workspace's own, one
// nested in a folder, a submodule's git folder through its ".git" file, a linked worktree's
// common folder, a bare one -- and of each only the control entries that exist and are no link.
TEST_F(GitSandbox, TheControlEntriesOfEveryRepositoryInTheWorkspaceAreFound) {
  const fs::path git_folder = workspace / ".git";
  fs::remove_all(git_folder / "hooks");
  fs::remove_all(git_folder / "info");
  testing::put(git_folder / "hooks" / "pre-commit", "#!/bin/sh\n");
  testing::put(git_folder / "info" / "attributes", "");
  testing::put(git_folder / "info" / "sparse-checkout", "");
  testing::put(git_folder / "objects" / "info" / "alternates", "");
  fs::create_symlink(git_folder / "info" / "attributes", git_folder / "info" / "grafts");
  // A nested repository, with only an ignore file.
  const fs::path inner = workspace / "deep" / "inner";
  git(workspace, {"init", "-q", "--template=", inner.string()});
  testing::put(inner / ".git" / "info" / "exclude", "");
  // A submodule's git folder, named by a ".git" file, with its own submodule inside.
  const fs::path module = git_folder / "modules" / "lib";
  git(workspace, {"init", "-q", "--bare", "--template=", module.string()});
  fs::create_directories(module / "hooks");
  git(workspace, {"init", "-q", "--bare", "--template=", (module / "modules" / "a" / "b").string()});
  fs::create_directories(module / "modules" / "a" / "b" / "hooks");
  testing::put(workspace / "lib" / ".git", "gitdir: ../.git/modules/lib\n");
  // A linked worktree: its hooks are the main repository's, found once.
  git(workspace, {"worktree", "add", "-q", (workspace / "wt").string()});
  // A bare repository, and a link to the nested one (never followed).
  const fs::path bare = workspace / "served.git";
  git(workspace, {"init", "-q", "--bare", "--template=", bare.string()});
  fs::create_directories(bare / "hooks");
  fs::create_directory_symlink(inner, workspace / "linked");

  const auto searched = repository_control_entries(tree_fd.get(), workspace);
  ASSERT_TRUE(searched.ok()) << searched.error();
  const std::vector<std::string>& found = searched->read_only;
  const std::set<std::string> expected = {(git_folder / "hooks").string(),
                                          (git_folder / "info" / "attributes").string(),
                                          (git_folder / "objects" / "info" / "alternates").string(),
                                          (inner / ".git" / "info" / "exclude").string(),
                                          (module / "hooks").string(),
                                          (module / "modules" / "a" / "b" / "hooks").string(),
                                          (bare / "hooks").string()};
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  EXPECT_EQ(found.size(), expected.size()) << "an entry was named twice";
  // Every git folder and ".git" file within the tree is held in place; none outside it.
  const std::set<std::string> pinned = {git_folder.string(),
                                        (inner / ".git").string(),
                                        module.string(),
                                        (module / "modules" / "a" / "b").string(),
                                        (workspace / "lib" / ".git").string(),
                                        (workspace / "wt" / ".git").string(),
                                        bare.string()};
  EXPECT_EQ(std::set<std::string>(searched->pinned.begin(), searched->pinned.end()), pinned);
  EXPECT_EQ(searched->pinned.size(), pinned.size()) << "a folder was named twice";
}

// git's own roads into a repository's hooks and info files -- a ref named after a hook, marks
// written beside a relative marks folder -- end at the read-only binds, while git's everyday
// writes, info/sparse-checkout and the configuration among them, go on.
TEST_F(GitSandbox, GitCannotWriteHooksOrInfoFilesButWorksAsBefore) {
  VELKOR_NEED(os::private_namespaces_available(),
              "this host may not make private namespaces: " + os::private_namespaces_unavailable_reason(), false);
  const fs::path git_folder = workspace / ".git";
  fs::remove_all(git_folder / "hooks");
  fs::create_directories(git_folder / "hooks");
  const auto box = hold();
  ASSERT_TRUE(box.ok()) << box.error();
  ASSERT_TRUE(box->namespaces.has_value());
  struct Road {
    std::vector<std::string> args;
    fs::path written;  // what the road would write
  };
  const Road roads[] = {
      {{"update-ref", "hooks/post-commit", "HEAD"}, git_folder / "hooks" / "post-commit"},
      {{"fast-import", "--quiet", "--relative-marks", "--export-marks=../../hooks/post-checkout"},
       git_folder / "hooks" / "post-checkout"},
  };
  for (const auto& road : roads) {
    const auto run = contained_git(*box, road.args);
    EXPECT_FALSE(run.ok()) << road.args.front() << ": " << (run.ok() ? *run : "");
    if (!run.ok()) {
      EXPECT_NE(run.error().find("Read-only file system"), std::string::npos) << run.error();
    }
    EXPECT_TRUE(!fs::exists(road.written) || testing::slurp(road.written).empty()) << road.written;
  }
  EXPECT_TRUE(fs::is_empty(git_folder / "hooks"));
  // Everyday work is untouched by the binds.
  testing::put(workspace / "d" / "b.txt", "two\n");
  const std::vector<std::vector<std::string>> everyday = {{"config", "user.email", "other@example.test"},
                                                          {"add", "-A"},
                                                          {"commit", "-q", "-m", "second"},
                                                          {"update-ref", "refs/heads/kept", "HEAD"},
                                                          {"sparse-checkout", "set", "d"},
                                                          {"sparse-checkout", "disable"},
                                                          {"gc", "-q"}};
  for (const auto& args : everyday) {
    const auto run = contained_git(*box, args);
    EXPECT_TRUE(run.ok()) << args.front() << ": " << run.error();
  }
  EXPECT_EQ(git(workspace, {"log", "-1", "--format=%s %ae", "kept"}), "second other@example.test\n");
  EXPECT_TRUE(fs::exists(git_folder / "info" / "sparse-checkout"));
}

}  // namespace
}  // namespace velkor::git
