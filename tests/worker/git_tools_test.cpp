#include "worker/git_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "worker/git_process_fixture.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

const char* const kRefusedSuffix = " is not allowed for workers; enable unrestricted git to use it.";

class GitTools : public WorkerOnDisk {
 protected:
  void SetUp() override {
    WorkerOnDisk::SetUp();
    init_repo(workspace, {{"a.txt", "one\n"}, {"src/b.txt", "bee\n"}});
  }
  static Json ok_output(const std::string& text) { return Json{{"ok", true}, {"output", text}}; }
};

TEST_F(GitTools, StatusAnswersGitsShortStatus) {
  testing::put(workspace / "a.txt", "one\ntwo\n");
  testing::put(workspace / "new.txt", "n\n");
  // The runner trims the text, so the leading blank of " M" goes.
  EXPECT_EQ(result_of("git_status"), ok_output("M a.txt\n?? new.txt"));
  // "cwd" picks the folder git runs in, which changes how git names the paths.
  EXPECT_EQ(result_of("git_status", {{"cwd", "src"}}), ok_output("M ../a.txt\n?? ../new.txt"));
}

TEST_F(GitTools, StatusOutsideARepositoryFailsWithGitsText) {
  const fs::path plain = tmp / "home" / "plain";
  fs::create_directories(plain);
  env.set("GIT_CEILING_DIRECTORIES", (tmp / "home").string());
  EXPECT_EQ(error_of("git_status", {{"cwd", plain.string()}}),
            "STDERR: fatal: not a git repository (or any of the parent directories): .git");
}

TEST_F(GitTools, DiffComparesWithHeadUnlessATargetIsGiven) {
  testing::put(workspace / "a.txt", "one\ntwo\n");
  git(workspace, {"commit", "-q", "-am", "second"});
  testing::put(workspace / "a.txt", "one\ntwo\nthree\n");

  const std::string head = result_of("git_diff").value("output", "");
  EXPECT_NE(head.find("+three"), std::string::npos) << head;
  EXPECT_EQ(head.find("+two"), std::string::npos) << head;

  const std::string older = result_of("git_diff", {{"target", "main~1"}}).value("output", "");
  EXPECT_NE(older.find("+two"), std::string::npos) << older;
  EXPECT_NE(older.find("+three"), std::string::npos) << older;

  // A target that is not a string counts as absent.
  EXPECT_EQ(result_of("git_diff", {{"target", 5}}).value("output", ""), head);
}

TEST_F(GitTools, DiffTargetIsOneArgumentAndNeverAnOption) {
  testing::put(workspace / "a.txt", "changed\n");
  // Blanks do not split the target: git is asked about one revision named "HEAD a.txt".
  const std::string blank = error_of("git_diff", {{"target", "HEAD a.txt"}});
  EXPECT_TRUE(blank.starts_with("STDERR: fatal: ambiguous argument 'HEAD a.txt'")) << blank;
  // An option-looking target stays a revision or path: nothing is written.
  const std::string option = error_of("git_diff", {{"target", "--output=leak.txt"}});
  EXPECT_TRUE(option.starts_with("STDERR: fatal: ")) << option;
  EXPECT_FALSE(fs::exists(workspace / "leak.txt"));
  EXPECT_FALSE(fs::exists(workspace / "src" / "leak.txt"));
}

TEST_F(GitTools, CommandRunsTheWordsAsGitsArguments) {
  git(workspace, {"commit", "-q", "--allow-empty", "-m", "two words"});
  EXPECT_EQ(result_of("git_command", {{"command", "log --format=%s -n 5"}}), ok_output("two words\nfirst"));
  // Quotes group a word; an empty result of a successful run is an empty output.
  EXPECT_EQ(result_of("git_command", {{"command", "log --format=%s \"--grep=two words\""}}), ok_output("two words"));
  EXPECT_EQ(result_of("git_command", {{"command", "status --short"}}), ok_output(""));
  // A leading "git" is an argument too, so git is asked for a subcommand called "git".
  const std::string doubled = error_of("git_command", {{"command", "git status"}});
  EXPECT_TRUE(doubled.starts_with("STDERR: git: 'git' is not a git command.")) << doubled;
}

TEST_F(GitTools, CommandArgumentErrors) {
  EXPECT_EQ(error_of("git_command"), "Missing command");
  EXPECT_EQ(error_of("git_command", {{"command", 7}}), "Missing command");
  EXPECT_EQ(error_of("git_command", {{"command", " \t\n"}}), "Missing git command");
  EXPECT_EQ(error_of("git_command", {{"command", ""}}), "Missing git command");
  // A failing subcommand answers git's own text.
  EXPECT_EQ(error_of("git_command", {{"command", "rev-parse --verify no-such-branch"}}),
            "STDERR: fatal: Needed a single revision");
}

TEST_F(GitTools, CommandRefusesOptionsThatEscapeTheWorkspace) {
  struct Case {
    const char* command;
    const char* option;
  };
  const Case cases[] = {
      {"-c alias.x=!touch\\ pwned x", "-c"},
      {"-ccore.pager=touch\\ pwned log", "-c"},
      {"-C /etc status", "-C"},
      {"--git-dir=/tmp/other.git log", "--git-dir"},
      {"--git-dir /tmp/other.git log", "--git-dir"},
      {"--work-tree=/ status", "--work-tree"},
      {"--exec-path=/tmp/bin status", "--exec-path"},
      {"--exec-path", "--exec-path"},
      {"--config-env=core.pager=EVIL log", "--config-env"},
      {"--namespace=other log", "--namespace"},
      {"--no-pager -c core.pager=x log", "-c"},
      {"--unknown-global status", "--unknown-global"},
      {"fetch --upload-pack=touch\\ pwned origin", "--upload-pack"},
      {"fetch --upload-p touch origin", "--upload-pack"},
      {"ls-remote --upload-pack touch .", "--upload-pack"},
      {"push --receive-pack=x origin", "--receive-pack"},
      {"push --exec=x origin", "--exec"},
      {"archive --remote=. --exec=x HEAD", "--exec"},
      {"diff --output=/tmp/leak", "--output"},
      {"log -p --outp=leak", "--output"},
      {"clone -u touch . copy", "--upload-pack"},
      {"clone -qu touch . copy", "--upload-pack"},
      {"archive -o /tmp/leak.tar HEAD", "--output"},
      {"archive -vo/tmp/leak.tar HEAD", "--output"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("git_command", {{"command", c.command}}), std::string("git option ") + c.option + kRefusedSuffix)
        << c.command;
  }
  EXPECT_FALSE(fs::exists(workspace / "pwned"));
  EXPECT_FALSE(fs::exists(workspace / "copy"));
}

TEST_F(GitTools, HarmlessOptionsStayAllowed) {
  // Global options that change nothing of where git works, and subcommand options that only share
  // a letter with refused ones.
  const char* const commands[] = {
      "--no-pager log --format=%s",   "--literal-pathspecs -P log --format=%s", "log -C --format=%s", "grep -c one",
      "log --oneline --format=%s --",
  };
  for (const char* command : commands) {
    const auto r = call("git_command", {{"command", command}});
    ASSERT_TRUE(r.ok()) << command << ": " << r.error();
  }
  // Options of other subcommands that share the short letters of refused ones.
  EXPECT_EQ(restricted_git_option({"add", "-u"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"push", "-u", "origin", "main"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"format-patch", "--stdout", "-o", "out"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"clone", "-b", "u", ".", "x"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"log", "--", "--"}), std::nullopt);
  // The value of a harmless global option is not taken for the subcommand, so a refused global
  // option behind it is still found.
  EXPECT_EQ(restricted_git_option({"--super-prefix", "sub/", "log"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"--super-prefix", "sub/", "-c", "a=b", "log"}), "-c");
  EXPECT_EQ(restricted_git_option({"--list-cmds=main"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"--bare=x", "log"}), "--bare");
}

TEST_F(GitTools, UnrestrictedGitLetsEveryOptionThrough) {
  store_session(session({{"allowUnrestrictedGit", true}}));
  const auto r = call("git_command", {{"command", "diff --output=diff.txt HEAD"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(workspace / "diff.txt"));
  const std::string hash =
      result_of("git_command", {{"command", "-c core.abbrev=12 log --format=%h -n 1"}}).value("output", "");
  EXPECT_EQ(hash.size(), 12u) << hash;

  // Only the JSON value true switches it on.
  for (const Json& value : {Json("true"), Json(1), Json(false)}) {
    store_session(session({{"allowUnrestrictedGit", value}}));
    EXPECT_EQ(error_of("git_command", {{"command", "-c core.abbrev=12 log"}}),
              std::string("git option -c") + kRefusedSuffix)
        << value.dump();
  }
}

TEST_F(GitTools, WorkingFolderOutsideTheWorkspaceIsRefusedBeforeGitRuns) {
  for (const char* tool : {"git_status", "git_diff", "git_command"}) {
    EXPECT_EQ(error_of(tool, {{"cwd", "/etc"}, {"command", "status"}}),
              "Working directory is not accessible: Worker path is outside the workspace: /etc")
        << tool;
  }
}

}  // namespace
}  // namespace velkor::worker
