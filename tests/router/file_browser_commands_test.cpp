/*
 * Runs the workspace, system and artifact commands through the router on real files in a temporary
 * folder. SetUp puts a five-byte a.txt into ws before each test, and permissions are changed
 * through the same router, so a change stays in force for the rest of that test. Results are
 * mostly compared as text through error_of. The tests that open or reveal existing files put a
 * fake opener in place first and then read back the arguments it was given.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/async_runtime.h"
#include "router/router.h"
#include "support/env_guard.h"
#include "support/fake_opener.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

namespace fs = std::filesystem;
using testing::put;

const char* const kDenied = "Filesystem access is denied in desktop permissions.";
const char* const kAskFirst =
    "Filesystem access is set to Ask first. Grant the permission in Settings before retrying.";
// Begins with the colon because the tests put "Refusing to open" and the resolved path in front of
// it.
const char* const kRefusedToRun =
    ": it is a program or launcher that the system would run rather than show. Reveal it in the file manager "
    "instead.";

class FileBrowserCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // The app keeps its data beside ws, not in it, so its own files do not show up in the listing of
  // ws.
  app::App app{std::make_shared<testing::FakeShell>(tmp / "data"), std::make_shared<os::AsyncRuntime>()};
  // Expected texts contain resolved paths, so the base is made canonical; a temporary folder
  // reached through a link would otherwise not match. Only tmp is resolved, because canonical
  // needs an existing path and ws is created later, in SetUp.
  fs::path ws = fs::canonical(tmp.path()) / "ws";

  void SetUp() override {
    fs::create_directories(ws);
    put(ws / "a.txt", "alpha");
  }

  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
  // Success is turned into text as well, with "ok: " in front. An unexpected success then shows
  // its answer in the test output, and the same helper can check for "ok: {"ok":true}".
  std::string error_of(std::string command, Json payload) {
    const auto out = call(std::move(command), std::move(payload));
    return out.ok() ? "ok: " + out->dump() : out.error();
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
  // the earlier permission.
  void set_filesystem(const Json& state) {
    ASSERT_TRUE(call("permissions.update", Json{{"permissions", {{"filesystem", state}}}}).ok());
  }
};

TEST_F(FileBrowserCommands, TheGateOfTheSpaceBrowserAndTheArtifacts) {
  const Json in_space{{"path", "a.txt"}, {"workspaceRoot", ws.string()}};
  const std::vector<std::pair<std::string, Json>> gated = {
      {"workspace.listDir", Json{{"path", ""}, {"workspaceRoot", ws.string()}}},
      {"workspace.readFile", in_space},
      {"workspace.readDataUrl", in_space},
      {"artifact.open", Json{{"path", (ws / "a.txt").string()}}},
      {"artifact.reveal", Json{{"path", (ws / "a.txt").string()}}},
      // The artifact gate comes before the payload check.
      {"artifact.open", Json::object()},
      {"artifact.reveal", nullptr},
  };
  const std::pair<Json, const char*> states[] = {{"denied", kDenied}, {"prompt", kAskFirst}};
  for (const auto& [state, text] : states) {
    // Set once for each state, before all gated commands. The two artifact rows with an unusable
    // payload must give the permission text here, not "Missing artifact path."
    set_filesystem(state);
    for (const auto& [command, payload] : gated) {
      EXPECT_EQ(error_of(command, payload), text) << command << " " << payload.dump() << " " << state.dump();
    }
    // The system browser is not gated.
    EXPECT_TRUE(call("system.readFile", Json{{"path", (ws / "a.txt").string()}}).ok());
    EXPECT_TRUE(call("system.listDir", Json{{"path", ws.string()}}).ok());
    EXPECT_TRUE(call("system.readDataUrl", Json{{"path", (ws / "a.txt").string()}}).ok());
    EXPECT_TRUE(call("system.roots").ok());
  }
  // Global auto-approve lets everything through.
  ASSERT_TRUE(call("settings.write", Json{{"settings", {{"globalAutoApprove", true}}}}).ok());
  // The filesystem state is still "prompt", the last one the loop set, so getting the content back
  // shows that auto-approve outweighs it.
  EXPECT_EQ(*call("workspace.readFile", in_space), (Json{{"content", "alpha"}, {"truncated", false}}));
}

TEST_F(FileBrowserCommands, RoutesHandTheWholePayloadOn) {
  auto listing = call("workspace.listDir", Json{{"path", ""}, {"workspaceRoot", ws.string()}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ((*listing)["path"], ws.string());
  // An empty path lists the workspace root itself. The size 5 is the length of "alpha".
  EXPECT_EQ((*listing)["entries"], Json::array({Json{{"name", "a.txt"}, {"isDir", false}, {"size", 5}}}));

  // The ":3" after the name does not stop a.txt from being found. With maxBytes 2 only "al" of
  // "alpha" is encoded, which gives YWw= and sets truncated.
  auto url = call("workspace.readDataUrl", Json{{"path", "a.txt:3"}, {"workspaceRoot", ws.string()}, {"maxBytes", 2}});
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, (Json{{"dataUrl", "data:application/octet-stream;base64,YWw="},
                        {"mimeType", "application/octet-stream"},
                        {"truncated", true}}));
  // Blanks around the root are trimmed before it is answered.
  auto roots = call("system.roots", Json{{"workspaceRoot", " " + ws.string() + " "}});
  ASSERT_TRUE(roots.ok());
  EXPECT_EQ((*roots)["workspace"], ws.string());
  // The system commands skip the permission gate but still refuse protected paths.
  EXPECT_EQ(error_of("system.readFile", Json{{"path", "/etc/passwd"}}),
            "This system path is protected and cannot be opened.");
}

TEST_F(FileBrowserCommands, ArtifactPathRefusals) {
  // An absent path and one that is not a string both count as missing, while a string of blanks is
  // present but empty. A URL is refused by its form, and only a local path gets as far as being
  // resolved on disk.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "Missing artifact path."},
      {Json{{"path", 3}}, "Missing artifact path."},
      {Json{{"path", "  "}}, "Artifact path cannot be empty."},
      {Json{{"path", "https://example.com/a.pdf"}},
       "Artifact path must be a local filesystem path. Remote URLs should be opened in the browser."},
      {Json{{"path", (ws / "none").string()}},
       "Artifact path is not accessible: Failed to resolve " + (ws / "none").string() + ": No such file or directory"},
  };
  // Both commands share these checks, and each row ends in an error, so no fake opener is set up
  // here.
  for (const char* command : {"artifact.open", "artifact.reveal"}) {
    for (const auto& [payload, text] : cases) EXPECT_EQ(error_of(command, payload), text) << command << payload.dump();
  }
}

TEST_F(FileBrowserCommands, OpenRefusesWhatTheOpenerWouldRun) {
  testing::EnvGuard env;
  // Takes env, which is declared first and so is still there when the opener is destroyed.
  testing::FakeOpener opener(env);
  struct Case {
    const char* name;
    const char* content;
    fs::perms perms;
  };
  // The rows separate the reasons for refusing. An execute bit for owner, group or others is
  // enough, even on a name ending in .pdf. An extension is enough without such a bit and in either
  // case, as APP.DESKTOP with the content "x" shows. The file named launcher has neither and is
  // caught by its content.
  const Case refused[] = {
      {"tool", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec},
      {"group-x", "x", fs::perms::owner_read | fs::perms::group_exec},
      {"others-x.pdf", "x", fs::perms::owner_read | fs::perms::others_exec},
      {"app.desktop", "[Desktop Entry]\nExec=true\n", fs::perms::owner_read},
      {"APP.DESKTOP", "x", fs::perms::owner_read},
      {"prog.jar", "PK", fs::perms::owner_read},
      {"setup.exe", "MZ", fs::perms::owner_read},
      {"launcher", "[Desktop Entry]\nExec=true\n", fs::perms::owner_read},
  };
  for (const auto& c : refused) {
    put(ws / c.name, c.content);
    // The mode is set after writing, since most rows take away the owner's write permission.
    fs::permissions(ws / c.name, c.perms);
    EXPECT_EQ(error_of("artifact.open", Json{{"path", (ws / c.name).string()}}),
              "Refusing to open " + (ws / c.name).string() + kRefusedToRun)
        << c.name;
  }
  // A link is judged by what it leads to.
  fs::create_symlink(ws / "app.desktop", ws / "report.pdf");
  // The link has a harmless name, yet the message names app.desktop, the file it resolves to,
  // which the loop above created.
  EXPECT_EQ(error_of("artifact.open", Json{{"path", (ws / "report.pdf").string()}}),
            "Refusing to open " + (ws / "app.desktop").string() + kRefusedToRun);
  // The fake has written no output file, so none of the refused paths was recorded by it.
  EXPECT_FALSE(fs::exists(opener.output()));

  // Documents and folders open; the opener gets the real path.
  put(ws / "notes.md", "# notes\n[Desktop Entry] later on is fine\n");
  fs::create_symlink(ws / "notes.md", ws / "notes-link");
  // Each pair holds the path sent and the path the opener must get: notes-link becomes notes.md,
  // and ws/../ws becomes ws.
  const std::pair<fs::path, fs::path> opened[] = {
      {ws / "notes.md", ws / "notes.md"}, {ws / "notes-link", ws / "notes.md"}, {ws / ".." / "ws", ws}};
  for (const auto& [path, target] : opened) {
    EXPECT_EQ(error_of("artifact.open", Json{{"path", path.string()}}), "ok: {\"ok\":true}") << path;
    // The arguments are collected before the next path is opened, so each check belongs to its own
    // open.
    EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{target.string()}) << path;
  }
}

TEST_F(FileBrowserCommands, RevealShowsEvenAProgram) {
  testing::EnvGuard env;
  // With the address left in place, a file manager of the desktop session running the tests could
  // answer instead of the fake opener.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  testing::FakeOpener opener(env);
  put(ws / "tool", "#!/bin/sh\n");
  // Gives the file the execute bit for which artifact.open refuses it. Reveal hands over the
  // folder and not the file, so the program is not run.
  fs::permissions(ws / "tool", fs::perms::owner_all);
  EXPECT_EQ(error_of("artifact.reveal", Json{{"path", (ws / "tool").string()}}), "ok: {\"ok\":true}");
  // Without a file manager on a session bus the folder that holds it is opened.
  EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{ws.string()});
}

}  // namespace
}  // namespace velkor::router
