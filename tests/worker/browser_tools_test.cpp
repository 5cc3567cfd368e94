/*
 * Checks how a browser tool's file arguments are held to the session's roots before the tool runs:
 * contain_browser_tool_arguments either refuses with a text or returns the arguments with their
 * paths resolved. The fixture supplies a session whose workspaceRoot is the miniature machine's
 * workspace, and the tests cover refused reads, screenshot targets and arguments that pass. No
 * browser is involved; just the returned JSON and error texts are compared.
 */
#include "worker/browser_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "support/path_roots_machine.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

// A worker session rooted at the miniature machine's workspace folder.
class BrowserContainment : public testing::PathRootsMachine {
 protected:
  // The base set-up runs first because the session is built from its workspace path.
  void SetUp() override {
    PathRootsMachine::SetUp();
    session = {{"workspaceRoot", workspace.string()}};
  }

  Json session;
};

TEST_F(BrowserContainment, FileArgumentsOutsideTheRootsAreRefused) {
  const std::string passwd_read = "Requested path is not accessible: " + kOutside + "/etc/passwd";
  struct Case {
    const char* tool;
    Json args;
    std::string refusal;
  };
  // A path may come as a list, a single string or under another key, and one bad entry refuses the
  // whole call even after a good one. File URLs are recognised behind leading spaces, in capitals,
  // inside view-source and with a localhost host. Escapes are decoded before the check: %77 is
  // "w", so "pass%77d" is judged as "passwd".
  const Case cases[] = {
      {"browser.file_upload", {{"paths", {"notes/plan.md", "/etc/passwd"}}}, passwd_read},
      {"browser.file_upload", {{"paths", "/etc/passwd"}}, passwd_read},
      {"browser.file_upload", {{"path", "/etc/passwd"}}, passwd_read},
      {"browser.file_upload", {{"filePath", "../outside"}}, "Requested path is not accessible: " + kStayInside},
      {"browser.run_code", {{"filename", "/etc/passwd"}}, passwd_read},
      {"browser.run_code",
       {{"filename", "missing.js"}},
       "Requested path is not accessible: Failed to resolve " + (workspace / "missing.js").string() + ": " +
           kNoSuchFile},
      {"browser.navigate", {{"url", "file:///etc/passwd"}}, passwd_read},
      {"browser.navigate", {{"url", "  FILE:///etc/passwd"}}, passwd_read},
      {"browser.tab_new", {{"url", "View-Source:file:///etc/passwd"}}, passwd_read},
      {"browser.navigate", {{"url", "file://localhost/etc/pass%77d"}}, passwd_read},
      {"browser.navigate",
       {{"url", "file:" + (workspace / "gone.html").string()}},
       "Requested path is not accessible: Failed to resolve " + (workspace / "gone.html").string() + ": " +
           kNoSuchFile},
  };
  for (const auto& c : cases) {
    const auto r = contain_browser_tool_arguments(session, c.tool, c.args);
    ASSERT_FALSE(r.ok()) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.refusal) << c.tool << " " << c.args.dump();
  }
}

TEST_F(BrowserContainment, ScreenshotTargetsAreHeldAsWriteTargets) {
  // The refusal of a write target is the bare reason, without the "Requested path is not
  // accessible" that reads put in front.
  const auto etc = contain_browser_tool_arguments(session, "browser.screenshot", {{"filePath", "/etc/shot.png"}});
  ASSERT_FALSE(etc.ok());
  EXPECT_EQ(etc.error(), kOutside + "/etc/shot.png");
  // "notes/.." leads back to the workspace folder itself, which is refused as a target although it
  // is not outside.
  const auto folder = contain_browser_tool_arguments(session, "browser.screenshot", {{"path", "notes/.."}});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), kStayInside);
  // A new file inside the workspace passes, sent as its absolute path, its folder made by nobody.
  const auto fresh = contain_browser_tool_arguments(session, "browser.screenshot", {{"filename", "shots/a.png"}});
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ((*fresh)["filename"], (workspace / "shots/a.png").string());
  EXPECT_FALSE(fs::exists(workspace / "shots"));
}

TEST_F(BrowserContainment, PassedArgumentsCarryRealPaths) {
  // The link stays inside the workspace, so it is allowed, but the tool is handed the path it
  // points to: "linked/plan.md" becomes the real "notes/plan.md".
  fs::create_symlink(workspace / "notes", workspace / "linked");
  // The 7 among the paths is passed on untouched, and "file:" in the middle of an https address
  // does not make it a file URL.
  const Json args{{"paths", {"linked/plan.md", 7}}, {"ref", "e3"}, {"url", "https://example.test/file:///etc"}};
  const auto r = contain_browser_tool_arguments(session, "browser.file_upload", args);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string real = (workspace / "notes/plan.md").string();
  EXPECT_EQ(*r, (Json{{"paths", {real, 7}}, {"ref", "e3"}, {"url", "https://example.test/file:///etc"}}));
  const auto page = contain_browser_tool_arguments(session, "browser.navigate", {{"url", "file://" + real}});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ((*page)["url"], "file://" + real);
  // Arguments that are not an object, and keys that are not strings, are the runtime's to judge.
  for (const Json& other : {Json(nullptr), Json::array({"/etc/passwd"}), Json{{"path", 5}}}) {
    EXPECT_EQ(*contain_browser_tool_arguments(session, "browser.file_upload", other), other);
  }
}

}  // namespace
}  // namespace velkor::worker
