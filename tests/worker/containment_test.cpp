/*
 * Tests how a worker session's paths are turned into usable ones: reading the workspace root from
 * the session, checking existing and target paths against it, and choosing the working folder for
 * commands. Each result is either a resolved path or a refusal whose opening words say which kind
 * of path failed. The fixture's session points at the miniature machine's workspace, and one test
 * moves HOME to walk through the fallbacks.
 */
#include "worker/containment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/path_roots_machine.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

// The miniature machine with a worker session rooted at its workspace folder.
class Containment : public testing::PathRootsMachine {
 protected:
  void SetUp() override {
    PathRootsMachine::SetUp();
    session = {{"workspaceRoot", workspace.string()}};
  }

  Json session;
};

TEST_F(Containment, WorkspaceRootIsTheTrimmedMeaningfulText) {
  struct Case {
    Json session;
    std::optional<fs::path> expected;
  };
  // The text is trimmed first, and then empty, "null" and "undefined" count as no root. The
  // comparison is case-sensitive, so "NULL" is taken as a folder name. A value that is not a
  // string, or a session that is not an object, gives no root instead of an error.
  const Case cases[] = {
      {{{"workspaceRoot", " /w/x \n"}}, fs::path("/w/x")},
      {{{"workspaceRoot", "  null "}}, std::nullopt},
      {{{"workspaceRoot", "undefined"}}, std::nullopt},
      {{{"workspaceRoot", "NULL"}}, fs::path("NULL")},
      {{{"workspaceRoot", " "}}, std::nullopt},
      {{{"workspaceRoot", 5}}, std::nullopt},
      {Json::array({"workspaceRoot"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_workspace_root_path(c.session), c.expected) << c.session.dump();
}

TEST_F(Containment, UsableWrappersNameTheirLabel) {
  const std::string missing = "Failed to resolve " + (workspace / "gone").string() + ": " + kNoSuchFile;
  // The caller's label opens the message here; the target check further down takes no label and
  // says "Destination path" itself.
  EXPECT_EQ(refusal(ensure_existing_path_is_usable(session, "gone", "Requested path")),
            "Requested path is not accessible: " + missing);
  EXPECT_EQ(refusal(ensure_existing_path_is_usable(session, "..", "Source path")),
            "Source path is not accessible: " + kStayInside);
  EXPECT_EQ(*ensure_existing_path_is_usable(session, "notes/plan.md", "Requested path"), workspace / "notes/plan.md");
  EXPECT_EQ(refusal(ensure_target_path_is_usable(session, "/etc/passwd")),
            "Destination path is not accessible: " + kOutside + "/etc/passwd");
  EXPECT_EQ(*ensure_target_path_is_usable(session, "notes/x.md"), workspace / "notes/x.md");
}

TEST_F(Containment, SessionWorkingFolder) {
  // The folder is trimmed and then taken relative to the workspace.
  EXPECT_EQ(*resolve_session_cwd(session, {{"cwd", " notes "}}), (workspace / "notes").string());
  // "null" and a number count as no folder given, which means the workspace. A real name that is
  // missing or outside is an error and does not fall back.
  EXPECT_EQ(*resolve_session_cwd(session, {{"cwd", "null"}}), workspace.string());
  EXPECT_EQ(*resolve_session_cwd(session, {{"cwd", 3}}), workspace.string());
  EXPECT_EQ(refusal(resolve_session_cwd(session, {{"cwd", "missing"}})),
            "Working directory is not accessible: Failed to resolve " + (workspace / "missing").string() + ": " +
                kNoSuchFile);
  EXPECT_EQ(refusal(resolve_session_cwd(session, {{"cwd", "/etc"}})),
            "Working directory is not accessible: " + kOutside + "/etc");

  // A workspace that is gone falls back to the home folder without a word.
  const Json gone = {{"workspaceRoot", (root / "gone").string()}};
  EXPECT_EQ(*resolve_session_cwd(gone, Json::object()), home.string());

  // The home fallback is checked like any other folder and fails under its own label.
  env.set("HOME", (root / "no-home").string());
  EXPECT_EQ(refusal(resolve_session_cwd(gone, Json::object())),
            "Default workspace directory is not accessible: Failed to resolve " + (root / "no-home").string() + ": " +
                kNoSuchFile);
  // Without HOME there is nothing left to fall back to, so the message asks for a workspace folder
  // or a user profile.
  env.unset("HOME");
  EXPECT_EQ(refusal(resolve_session_cwd(gone, Json::object())),
            "Worker session has no workspace root; terminal and git commands require a workspace folder or user "
            "profile.");
}

}  // namespace
}  // namespace velkor::worker
