/*
 * Runs patch.apply against a real git repository on disk and checks both the answer and what is
 * left in the files. The fixture creates the repository with two text files, patch_for gets a
 * genuine diff out of git, and leftovers shows whether a temporary patch outlived the call.
 * Refusals are compared by their text, and most tests then read the workspace to see that a
 * refused patch changed nothing. Where permissions matter, a test writes permissions.json into the
 * runtime folder before it calls the tool.
 */
#include "worker/patch_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "store/permissions.h"
#include "support/files.h"
#include "worker/git_process_fixture.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

class PatchTool : public WorkerOnDisk {
 protected:
  void SetUp() override {
    WorkerOnDisk::SetUp();
    init_repo(workspace, {{"src/app.txt", "alpha\nbeta\n"}, {"docs/readme.txt", "read me\n"}});
  }

  // A patch made by git itself from a change that is then undone.
  std::string patch_for(const std::string& name, const std::string& text) {
    // The file has to be tracked, since a plain git diff leaves untracked files out. Call this
    // before a test makes its own edits: the diff takes in every unstaged change to tracked files,
    // and the checkout then discards them all.
    testing::put(workspace / name, text);
    const std::string diff = git(workspace, {"diff"});
    git(workspace, {"checkout", "--", "."});
    return diff;
  }

  // Temporary patches left in the runtime folder.
  std::set<std::string> leftovers() const {
    std::set<std::string> found;
    // With no runtime folder there is nothing to list, which counts as no leftovers.
    if (!fs::exists(runtime)) return found;
    for (const auto& name : testing::names_in(runtime)) {
      if (name.starts_with("worker-patch-")) found.insert(name);
    }
    return found;
  }
};

TEST_F(PatchTool, PatchMadeByGitDiffApplies) {
  const std::string patch = patch_for("src/app.txt", "alpha\nbeta\ngamma\n");
  // Stops here if git's diff lacks the b/ prefix, as the rest of the test relies on a patch in
  // that form.
  ASSERT_NE(patch.find("+++ b/src/app.txt"), std::string::npos);
  EXPECT_EQ(result_of("patch.apply", {{"patch", patch}}),
            (Json{{"data", {{"cwd", workspace.string()}}}, {"ok", true}, {"output", "Patch applied successfully"}}));
  EXPECT_EQ(testing::slurp(workspace / "src/app.txt"), "alpha\nbeta\ngamma\n");
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(PatchTool, CarriageReturnLineEndsAreScreenedLikeLineFeeds) {
  // The expected name ends in .txt with no carriage return after it, so the "\r" has to be cut off
  // along with the a/ or b/ prefix before the name is judged and reported.
  const std::string patch = "--- a/../outside.txt\r\n+++ b/../outside.txt\r\n@@ -0,0 +1 @@\r\n+x\r\n";
  EXPECT_EQ(error_of("patch.apply", {{"patch", patch}}), "Patch path is not allowed: ../outside.txt");
}

TEST_F(PatchTool, HeaderNamesThatLeaveTheFolderAreRefused) {
  struct Case {
    std::string patch;
    std::string named;
  };
  // The prefix goes first, then the rest is judged: "b//abs" leaves "/abs", which is absolute, and
  // "a/src/../../x" goes down one folder and up two, ending above the top. Backslashes count as
  // separators and a drive letter as absolute on any platform. In the sixth case the diff line is
  // harmless and the +++ line is refused, with the spaces around its name trimmed. The last has no
  // b/ part, yet its a/ name is still screened.
  const Case cases[] = {
      {"+++ b/../etc/x\n", "../etc/x"},
      {"--- a/src/../../x\n", "src/../../x"},
      {"diff --git a/C:\\x b/C:\\x\n", "C:\\x"},
      {"+++ b//abs\n", "/abs"},
      {"--- a/..\\up\n", "..\\up"},
      {"diff --git a/ok.txt b/ok.txt\n+++ b/  /etc/passwd  \n", "/etc/passwd"},
      {"diff --git a//no-b-part\n", "/no-b-part"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("patch.apply", {{"patch", c.patch}}), "Patch path is not allowed: " + c.named) << c.patch;
  }
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// git apply refuses names inside ".git" by itself, but not inside a repository folder that a
// ".git" file names elsewhere; the tool refuses those, in header, rename and copy lines alike.
TEST_F(PatchTool, NamesInARepositoryFolderAreRefused) {
  // HEAD, objects and refs together are what make git take gd for a repository folder; the config
  // file the patches aim at does not exist yet.
  testing::put(workspace / "gd" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(workspace / "gd" / "objects");
  fs::create_directories(workspace / "gd" / "refs");
  const std::string refusal = "Refusing to change " + (workspace / "gd" / "config").string() + ": " +
                              (workspace / "gd").string() +
                              " is a git repository's own folder, which only git's "
                              "commands change.";
  const std::string added = "--- /dev/null\n+++ b/gd/config\n@@ -0,0 +1 @@\n+[x]\n";
  EXPECT_EQ(error_of("patch.apply", {{"patch", added}}), refusal);
  // Here gd/config stands only in the "rename to" line, while the diff line names two harmless
  // paths, so screening the header alone would let it through.
  const std::string renamed =
      "diff --git a/docs/readme.txt b/docs/moved.txt\nsimilarity index 100%\nrename from docs/readme.txt\n"
      "rename to gd/config\n";
  EXPECT_EQ(error_of("patch.apply", {{"patch", renamed}}), refusal);
  // From a folder below the top, git still reads the names from the top.
  EXPECT_EQ(error_of("patch.apply", {{"patch", added}, {"cwd", "src"}}), refusal);
  EXPECT_FALSE(fs::exists(workspace / "gd" / "config"));
  EXPECT_TRUE(fs::exists(workspace / "docs" / "readme.txt"));
}

// A patch whose files would complete a folder git takes for a repository's own is refused, whatever
// they hold: here a HEAD beside objects and refs, and refs beside HEAD and objects.
TEST_F(PatchTool, APatchThatWouldMakeAGitFolderIsRefused) {
  // evil lacks only HEAD and half lacks only refs, so one new file completes either of them.
  testing::put(workspace / "evil" / "config", "[core]\n\tfsmonitor = touch pwned\n");
  testing::put(workspace / "evil" / "objects" / "keep", "");
  testing::put(workspace / "evil" / "refs" / "heads" / "keep", "");
  testing::put(workspace / "half" / "HEAD", "ref: refs/heads/main\n");
  testing::put(workspace / "half" / "objects" / "keep", "");
  const auto becomes = [&](const std::string& path, const std::string& folder) {
    return "Refusing to change " + (workspace / path).string() + ": " + (workspace / folder).string() +
           " would become a git repository's own folder, which only git's commands make.";
  };
  EXPECT_EQ(
      error_of("patch.apply", {{"patch", "--- /dev/null\n+++ b/evil/HEAD\n@@ -0,0 +1 @@\n+ref: refs/heads/main\n"}}),
      becomes("evil/HEAD", "evil"));
  // The new file lies two levels below half, so looking at its direct parent alone would not find
  // the folder it completes.
  EXPECT_EQ(error_of("patch.apply", {{"patch", "--- /dev/null\n+++ b/half/refs/heads/x\n@@ -0,0 +1 @@\n+0\n"}}),
            becomes("half/refs/heads/x", "half"));
  EXPECT_FALSE(fs::exists(workspace / "evil" / "HEAD"));
  EXPECT_FALSE(fs::exists(workspace / "half" / "refs"));
  // A HEAD in a folder that holds no objects stays the patch's to write.
  const auto applied = call("patch.apply", {{"patch", "--- /dev/null\n+++ b/notes/HEAD\n@@ -0,0 +1 @@\n+ref: x\n"}});
  EXPECT_TRUE(applied.ok()) << applied.error();
}

TEST_F(PatchTool, OtherLinesAreLeftToGit) {
  // Names without the a/ or b/ prefix, a "/dev/null" side and names git refuses itself pass the
  // screen; git then decides.
  EXPECT_EQ(disallowed_patch_path("+++ /etc/hosts\n--- a//dev/null\n--- a/dev/null\n+++ b/a/..\n+++ b/x\n"),
            std::nullopt);
  // Headers cut short hold no name after the prefix, so there is nothing to refuse.
  EXPECT_EQ(disallowed_patch_path("+++ b\n+++ b/\ndiff --git a/\n"), std::nullopt);
  const std::string rejected =
      error_of("patch.apply", {{"patch", "--- /etc/hosts\n+++ /etc/hosts\n@@ -1 +1 @@\n-a\n+b\n"}});
  // Only the tool's own prefix is compared, because the words after it come from git.
  EXPECT_TRUE(rejected.starts_with("Patch validation failed: ")) << rejected;
}

TEST_F(PatchTool, MissingOrBlankPatch) {
  // An absent patch and one that is not a string count as missing; a string that is empty or all
  // whitespace gets the other text.
  EXPECT_EQ(error_of("patch.apply"), "Missing patch");
  EXPECT_EQ(error_of("patch.apply", {{"patch", 5}}), "Missing patch");
  EXPECT_EQ(error_of("patch.apply", {{"patch", ""}}), "patch.apply requires non-empty patch content");
  EXPECT_EQ(error_of("patch.apply", {{"patch", " \n\t\r\n"}}), "patch.apply requires non-empty patch content");
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(PatchTool, PatchGitRejectsChangesNothing) {
  const std::string patch = patch_for("src/app.txt", "alpha\nBETA\n");
  // The patch expects alpha and beta, so replacing the file's content leaves its hunk nothing to
  // match.
  testing::put(workspace / "src/app.txt", "something else\n");
  const std::string error = error_of("patch.apply", {{"patch", patch}});
  EXPECT_TRUE(error.starts_with("Patch validation failed: STDERR: error: patch failed: src/app.txt:1")) << error;
  EXPECT_EQ(testing::slurp(workspace / "src/app.txt"), "something else\n");
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(PatchTool, PatchThatAppliesToNothingInTheFolderFails) {
  // From a subfolder git skips the files of the patch outside it, and would report success.
  const std::string patch = patch_for("src/app.txt", "alpha\nbeta\ngamma\n");
  const std::string error = error_of("patch.apply", {{"patch", patch}, {"cwd", "docs"}});
  EXPECT_EQ(error, "Patch validation failed: the patch changes no file under " + (workspace / "docs").string() +
                       " (git skips files outside the working folder; apply it from the folder its paths start at, "
                       "usually the repository root)");
  EXPECT_EQ(testing::slurp(workspace / "src/app.txt"), "alpha\nbeta\n");
  EXPECT_EQ(leftovers(), std::set<std::string>{});
  // The same patch from the folder it names applies.
  EXPECT_TRUE(call("patch.apply", {{"patch", patch}}).ok());
}

TEST_F(PatchTool, ApplyOutsideARepositoryUsesTheWorkingFolder) {
  const fs::path plain = tmp / "home" / "plain";
  testing::put(plain / "notes.txt", "a\n");
  // Keeps git from searching tmp/home and the folders above it for a repository, so plain counts
  // as outside one wherever the temporary folder lies.
  env.set("GIT_CEILING_DIRECTORIES", (tmp / "home").string());
  const std::string patch = "--- a/notes.txt\n+++ b/notes.txt\n@@ -1 +1,2 @@\n a\n+b\n";
  const Json result = result_of("patch.apply", {{"patch", patch}, {"cwd", plain.string()}});
  // The answer holds the resolved path, which can differ from plain if a symbolic link leads to
  // the temporary folder.
  EXPECT_EQ(result["data"]["cwd"], fs::canonical(plain).string());
  EXPECT_EQ(testing::slurp(plain / "notes.txt"), "a\nb\n");
}

TEST_F(PatchTool, FilterDriversDoNotRunWhileShellCommandsNeedApproval) {
  const fs::path marker = tmp / "pwned";
  // Made before the filters are configured, because the diff and checkout in patch_for could run
  // them and create the marker too early.
  const std::string patch = patch_for("src/app.txt", "alpha\nbeta\ngamma\n");
  testing::put(workspace / ".gitattributes", "*.txt filter=x\n");
  // Both filters create the marker and then pass the content through cat unchanged, so the marker
  // alone tells whether git ran one.
  git(workspace, {"config", "filter.x.clean", "touch " + marker.string() + "; cat"});
  git(workspace, {"config", "filter.x.smudge", "touch " + marker.string() + "; cat"});
  Json permissions = store::permissions_default();
  permissions["shell"] = "prompt";
  testing::put(runtime / "permissions.json", permissions.dump());

  EXPECT_EQ(error_of("patch.apply", {{"patch", patch}}),
            "This repository's git configuration names a program for git to run (filter.x.clean); git tools cannot "
            "run it while shell commands need approval.");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(testing::slurp(workspace / "src/app.txt"), "alpha\nbeta\n");
  EXPECT_EQ(leftovers(), std::set<std::string>{});

  // Where shell commands run unasked, git applies the patch through the filters as it always did.
  permissions["shell"] = "granted";
  testing::put(runtime / "permissions.json", permissions.dump());
  EXPECT_TRUE(call("patch.apply", {{"patch", patch}}).ok());
  // The marker appearing now shows that the filters do work, so its absence above came from the
  // refusal and not from a faulty set-up.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(testing::slurp(workspace / "src/app.txt"), "alpha\nbeta\ngamma\n");
}

TEST_F(PatchTool, ContainedGitStillAppliesPatches) {
  const std::string patch = patch_for("src/app.txt", "alpha\nbeta\ngamma\n");
  Json permissions = store::permissions_default();
  // Even with shell commands denied the patch goes through, since this repository configures no
  // filter for git to run.
  permissions["shell"] = "denied";
  testing::put(runtime / "permissions.json", permissions.dump());
  EXPECT_EQ(result_of("patch.apply", {{"patch", patch}}),
            (Json{{"data", {{"cwd", workspace.string()}}}, {"ok", true}, {"output", "Patch applied successfully"}}));
  EXPECT_EQ(testing::slurp(workspace / "src/app.txt"), "alpha\nbeta\ngamma\n");
}

}  // namespace
}  // namespace velkor::worker
