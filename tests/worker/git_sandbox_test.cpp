// Contained git's hold built and run for real (worker/git_sandbox.h), with its look-ups made to fail
// through the test build's fault seams: a failure that may pass is never kept, and a hold that
// misses a part it should have is refused rather than run.
#include "worker/git_sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "console/process_runner.h"
#include "os/landlock.h"
#include "os/namespaces.h"
#include "os/process.h"
#include "support/needs.h"
#include "worker/git_process_fixture.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

class GitSandbox : public WorkerOnDisk {
 protected:
  fs::path private_folder;
  os::UniqueFd tree_fd;
  fs::path exec_path;

  void SetUp() override {
    WorkerOnDisk::SetUp();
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
    fail_library_lookups_for_testing(0);
    os::fail_namespace_probes_for_testing(0, 0);
  }

  Result<ContainedSandbox> hold() {
    return build_contained_sandbox({.tree_fd = tree_fd.get(),
                                    .tree = workspace,
                                    .private_folder = private_folder,
                                    .cwd = workspace.string(),
                                    .cwd_fd = tree_fd.get(),
                                    .network = false,
                                    .exec_path = exec_path,
                                    .extra_programs = {}});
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
  fail_library_lookups_for_testing(0);
  ASSERT_TRUE(hold().ok());
}

TEST_F(GitSandbox, NamespacesThatFailForNowRefuseTheRunAndAreTriedAgain) {
  VELKOR_NEED(os::private_namespaces_available(),
              "this host may not make private namespaces: " + os::private_namespaces_unavailable_reason(), false);
  for (const int code : {EAGAIN, EMFILE, ENOSPC}) {
    os::fail_namespace_probes_for_testing(1, code);
    const auto refused = hold();
    ASSERT_FALSE(refused.ok()) << code;
    EXPECT_EQ(refused.error(), "private namespaces could not be made for this run (" +
                                   std::string(std::strerror(code)) +
                                   "), and git does not run without them while shell commands need approval");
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

}  // namespace
}  // namespace velkor::worker
