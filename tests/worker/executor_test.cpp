/*
 * Drives worker tool calls through the executor and pins the order of its refusals: a missing
 * session first, then the permission gate, and only then an unknown name, live input switched off
 * or a bad path. The fixture writes session, permission and settings files under a temporary
 * runtime folder, and a test changes the outcome by rewriting one of them between calls. Exact
 * error texts matter here because the text shows which step answered. The tests under
 * VELKOR_TEST_HOOKS add a fake desktop and test.* tools that echo, record, throw or call another
 * tool.
 */
#include "worker/executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "desktop/desktop_runtime.h"
#include "desktop/fake_desktop.h"
#include "os/async_runtime.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/permission_gate.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

// Follows the label of a permission group, as in "Filesystem access" + kAskFirst, so one suffix
// serves every gated group tested here.
const char* const kAskFirst = " is set to Ask first. Grant the permission in Settings before retrying.";
const char* const kDenied = " is denied in desktop permissions.";
const char* const kLiveInputIsOff = "Desktop input is not enabled for this worker. Call worker.input.takeover first.";

class Executor : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  // The tests write their state files below this folder by hand, so the folder and file names must
  // stay the ones the executor looks up.
  fs::path runtime = tmp / "runtime";
  fs::path workspace = tmp / "ws";

  void SetUp() override {
    fs::create_directories(workspace / "src");
    testing::put(workspace / "notes.txt", "hello\n");
  }

  Json session(Json extra = Json::object()) {
    Json doc = {{"workerId", "w1"},
                {"managerId", "m1"},
                {"boardId", "b1"},
                {"status", "active"},
                {"workspaceRoot", workspace.string()},
                {"allowLiveDesktopInput", true}};
    // Entries in extra replace the defaults of the same name. A key can't be removed this way, so
    // a test that needs one absent erases it from the returned document.
    for (const auto& [k, v] : extra.items()) doc[k] = v;
    return doc;
  }
  // The id only chooses the file name; the workerId inside the document is stored as given.
  void store_session(const Json& doc, const std::string& id = "w1") {
    testing::put(runtime / "worker-sessions" / (id + ".json"), doc.dump());
  }
  void store_permissions(const Json& doc) { testing::put(runtime / "permissions.json", doc.dump()); }

  // "" for a result, else the error text.
  std::string fails(const std::string& tool, const Json& args = Json::object(), const std::string& worker = "w1") {
    const auto r = execute_worker_tool_safely(app, worker, tool, args);
    return r.ok() ? "" : r.error();
  }
  static std::string unsupported(const std::string& tool) { return "Unsupported worker tool: " + tool; }
};

// The group counts below add up to the total: 16 + 9 + 8 + 8 + 3 + 3 + 2 + 3 + 2 = 54. Adding a
// tool therefore means changing the total and the count of its group, and the live set too if it
// sends real input.
TEST(WorkerToolTable, FiftyFourNamesWhoseGroupsMatchTheGate) {
  const auto names = worker_tool_names();
  ASSERT_EQ(names.size(), 54u);
  // A set drops duplicates, so an equal size proves that no name is listed twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 54u);
  std::map<std::string, int> by_group;
  for (const auto name : names) {
    const auto group = worker_tool_permission_group(name);
    // A tool outside every permission group has an empty group name, counted here as "none".
    ++by_group[group.empty() ? "none" : std::string(group)];
    ASSERT_NE(find_worker_tool(name), nullptr) << name;
  }
  const std::map<std::string, int> expected = {
      {"filesystem", 16}, {"shell", 9}, {"screenshot", 8},        {"desktopInput", 8},  {"git", 3},
      {"mcpServers", 3},  {"none", 2},  {"browserAutomation", 3}, {"processControl", 2}};
  EXPECT_EQ(by_group, expected);
  std::set<std::string_view> live;
  for (const auto name : names) {
    if (find_worker_tool(name)->live_input) live.insert(name);
  }
  EXPECT_EQ(live, (std::set<std::string_view>{"move_mouse", "mouse_click", "type_text", "press_keys", "drag",
                                              "desktop.act", "desktop.transaction", "desktop.input"}));
  // The two gated names without a handler are not tools.
  EXPECT_EQ(find_worker_tool("scroll"), nullptr);
  EXPECT_EQ(find_worker_tool("browser.call"), nullptr);
}

TEST_F(Executor, MissingSessionIsReportedBeforeAnythingElse) {
  // The filesystem group is denied so that a gate answer for fs.read would show. An unknown name,
  // an empty name and a live-input tool must not get their own refusals either.
  store_permissions({{"filesystem", "denied"}});
  for (const char* tool : {"fs.read", "no.such.tool", "", "drag"}) {
    EXPECT_EQ(fails(tool, Json::object(), "ghost"), "Worker session ghost not found") << tool;
  }
  // A session file holding only white space counts as no session, while one with broken JSON is
  // reported as a parse failure.
  testing::put(runtime / "worker-sessions" / "blank.json", "  \n");
  EXPECT_EQ(fails("fs.read", Json::object(), "blank"), "Worker session blank not found");
}

TEST_F(Executor, DamagedSessionFailsWithTheReadError) {
  testing::put(runtime / "worker-sessions" / "w1.json", "{not json");
  const std::string error = fails("fs.read");
  EXPECT_TRUE(error.starts_with("Failed to parse ")) << error;
}

TEST_F(Executor, GateRefusesBeforeThePathPreCheck) {
  store_session(session());
  struct Case {
    const char* state;
    const char* suffix;
  };
  for (const Case c : {Case{"prompt", kAskFirst}, Case{"denied", kDenied}}) {
    // The three groups change together because the calls below draw on all of them.
    store_permissions({{"filesystem", c.state}, {"desktopInput", c.state}, {"browserAutomation", c.state}});
    // No "path": the gate still speaks first.
    EXPECT_EQ(fails("fs.read"), std::string("Filesystem access") + c.suffix) << c.state;
    EXPECT_EQ(fails("move_path"), std::string("Filesystem access") + c.suffix) << c.state;
    // Gated names without a tool refuse with the gate's text rather than "unsupported".
    EXPECT_EQ(fails("scroll"), std::string("Desktop input") + c.suffix) << c.state;
    EXPECT_EQ(fails("browser.call"), std::string("Browser automation") + c.suffix) << c.state;
    // A live-input tool is refused by the gate even with live input switched off.
    store_session(session({{"allowLiveDesktopInput", false}}));
    EXPECT_EQ(fails("type_text"), std::string("Desktop input") + c.suffix) << c.state;
    // Puts live input back on, so the next pass of the loop starts from the same session as the
    // first.
    store_session(session());
  }
  store_permissions({{"filesystem", "granted"}, {"desktopInput", "granted"}, {"browserAutomation", "granted"}});
  // With the gate open, the same two names get as far as the tool table, which has no row for
  // them.
  EXPECT_EQ(fails("scroll"), unsupported("scroll"));
  EXPECT_EQ(fails("browser.call"), unsupported("browser.call"));
}

TEST_F(Executor, GlobalAutoApproveOpensTheGate) {
  store_session(session());
  store_permissions({{"filesystem", "denied"}});
  // The filesystem group stays denied, so "Missing path" proves that the global setting overrode
  // it and the call went on to the path pre-check.
  testing::put(runtime / "settings.json", R"({"globalAutoApprove": true})");
  EXPECT_EQ(fails("fs.read"), "Missing path");
}

TEST_F(Executor, NamesOutsideTheTableAreUnsupportedAsReceived) {
  store_session(session());
  // Names are matched exactly, with no trimming or case folding, and the error repeats the name as
  // it was sent, spaces included.
  for (const char* tool : {"Fs.read", " fs.read", "fs.read ", "FETCH", "nope", "", "test"}) {
    EXPECT_EQ(fails(tool), unsupported(tool)) << '"' << tool << '"';
  }
}

TEST_F(Executor, EveryTableNameHasAHandler) {
  for (const auto name : worker_tool_names()) EXPECT_TRUE(worker_tool_available(name)) << name;
}

TEST_F(Executor, PathPreCheckRefusals) {
  store_session(session());
  const std::string notes = (workspace / "notes.txt").string();
  struct Case {
    const char* tool;
    Json args;
    std::string error;
  };
  // The rows also fix which complaint wins and how it is worded. Arguments that are an array count
  // as having no path, and move_path asks for "from" before "to". "src/../notes.txt" would end up
  // inside the workspace but is refused for its "..". A path that must already exist gets a prefix
  // such as "Requested path is not accessible", while the new file of write_file gets the bare
  // reason.
  const Case cases[] = {
      {"fs.read", Json::object(), "Missing path"},
      {"read_file", {{"path", 5}}, "Missing path"},
      {"fs.grep", Json::object(), "Missing path"},
      {"search_files", {{"path", nullptr}}, "Missing path"},
      {"delete_path", Json::array(), "Missing path"},
      {"fs.write", Json::object(), "Missing path"},
      {"artifact.create_document", {{"path", true}}, "Missing path"},
      {"move_path", Json::object(), "Missing from path"},
      {"move_path", {{"to", notes}}, "Missing from path"},
      {"move_path", {{"from", notes}}, "Missing destination path"},
      {"fs.read",
       {{"path", "/etc/hosts"}},
       "Requested path is not accessible: Worker path is outside the workspace: /etc/hosts"},
      {"fs.edit",
       {{"path", "src/../notes.txt"}},
       "Requested path is not accessible: Worker paths must stay inside the workspace."},
      {"fs.list", {{"path", "/usr"}}, "Requested path is not accessible: Worker path is outside the workspace: /usr"},
      {"write_file", {{"path", "/etc/new.conf"}}, "Worker path is outside the workspace: /etc/new.conf"},
      {"move_path",
       {{"from", "/etc/hosts"}, {"to", "x"}},
       "Source path is not accessible: Worker path is outside the workspace: /etc/hosts"},
      {"move_path",
       {{"from", notes}, {"to", "/etc/x"}},
       "Destination path is not accessible: Worker path is outside the workspace: /etc/x"},
      {"git_status",
       {{"cwd", "/etc"}},
       "Working directory is not accessible: Worker path is outside the workspace: /etc"},
      {"terminal.run",
       {{"cwd", "/bin"}},
       "Working directory is not accessible: Worker path is outside the workspace: /bin"},
      {"console.start",
       {{"cwd", "/sbin"}},
       "Working directory is not accessible: Worker path is outside the workspace: /sbin"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();

  // An empty path stands for the default root unchecked; a root cannot be written as a file.
  store_session(session({{"workspaceRoot", "/"}}));
  // All three spellings lead to the same root, so the error names "/" and not the text that was
  // sent.
  for (const char* path : {"", ".", " "}) {
    EXPECT_EQ(fails("fs.write", {{"path", path}}), "Write target must include a file name: /") << path;
  }
}

TEST_F(Executor, ListingPathStandsInForTheDefaultRootWhenMissing) {
  // A workspace that does not exist makes the default root fail to resolve, which shows which path
  // was checked.
  const fs::path missing = tmp / "gone";
  store_session(session({{"workspaceRoot", missing.string()}}));
  // Json() stands for leaving the key out altogether. Json("null") and Json("undefined") are
  // strings with those words, and they count as missing just like blank text or a number.
  for (const Json& path : {Json(), Json(""), Json("  \t"), Json("null"), Json("undefined"), Json(7)}) {
    Json args = Json::object();
    if (!path.is_null()) args["path"] = path;
    const std::string error = fails("list_directory", args);
    EXPECT_TRUE(error.starts_with("Requested path is not accessible: Failed to resolve " + missing.string() + ": "))
        << args.dump() << " -> " << error;
  }
  // "NULL" is an ordinary name under the default root.
  const std::string error = fails("fs.list", {{"path", "NULL"}});
  // The name is joined to the missing workspace, which shows that only the lower-case word is
  // treated as absent.
  EXPECT_TRUE(error.starts_with("Requested path is not accessible: Failed to resolve " + (missing / "NULL").string()))
      << error;
}

TEST_F(Executor, ConsoleStartChecksItsWorkingFolderOnlyWhenCwdIsGiven) {
  testing::EnvGuard env;
  // Both the workspace and the home folder are missing, so the fallback has nowhere to land and
  // its error reveals that the working folder was checked.
  env.set("HOME", (tmp / "no-home").string());
  store_session(session({{"workspaceRoot", (tmp / "gone").string()}}));
  // With the key (even null) the workspace falls back to a home folder that does not exist.
  const std::string with_null = fails("console.start", {{"cwd", nullptr}});
  EXPECT_TRUE(with_null.starts_with("Default workspace directory is not accessible: ")) << with_null;
  const std::string without = fails("console.start", {{"command", "ls"}});
  // Only the absence of the folder error is asserted; whether the command then starts or fails in
  // some other way is left open.
  EXPECT_FALSE(without.starts_with("Default workspace directory")) << without;
}

TEST_F(Executor, LiveDesktopInputGuardsEveryToolThatSynthesisesInput) {
  // Only the JSON boolean true switches live input on. The string "true", the number 1, false and
  // a missing key, written here as Json(), all leave it off.
  for (const Json& allowed : {Json(false), Json("true"), Json(1), Json()}) {
    Json doc = session();
    if (allowed.is_null())
      doc.erase("allowLiveDesktopInput");
    else
      doc["allowLiveDesktopInput"] = allowed;
    store_session(doc);
    // Every desktop runtime action reaches the desktop as real input, so its three acting tools
    // are guarded like the older five.
    for (const char* tool : {"move_mouse", "mouse_click", "type_text", "press_keys", "drag", "desktop.act",
                             "desktop.transaction", "desktop.input"}) {
      // The calls carry no arguments, so this refusal also has to come before any complaint about
      // missing ones.
      EXPECT_EQ(fails(tool), kLiveInputIsOff) << tool << " " << allowed.dump();
    }
  }
}

#ifdef VELKOR_TEST_HOOKS
TEST_F(Executor, CaptureScreenAnswersThePrimaryMonitorWithItsSize) {
  store_session(session());
  auto platform = std::make_shared<desktop::FakeDesktopPlatform>();
  auto backend = std::make_shared<desktop::FakeDesktopBackend>();
  app.state().manage(desktop::DesktopRuntime::create(backend, backend, platform));
  // The buffer holds four bytes for each pixel: 3 * 2 * 4 = 24. The answer must report the same 3
  // by 2 size.
  platform->set_image({3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 0xff)});
  const auto shot = execute_worker_tool_safely(app, "w1", "capture_screen", {{"ignored", 1}});
  ASSERT_TRUE(shot.ok()) << shot.error();
  // Five keys and no more: ok, output, the two sizes and the encoded image. The unknown argument
  // passed above changes nothing.
  EXPECT_EQ(shot->size(), 5u);
  EXPECT_EQ((*shot)["ok"], true);
  EXPECT_EQ((*shot)["output"], "Screenshot captured (3x2)");
  EXPECT_EQ((*shot)["screenshotWidth"], 3);
  EXPECT_EQ((*shot)["screenshotHeight"], 2);
  EXPECT_TRUE((*shot)["screenshotBase64"].get<std::string>().starts_with("iVBORw0KGgo"));

  // The runtime handed to the app shares this platform object, so changes made to it here show up
  // in the next call.
  platform->set_monitors({});
  EXPECT_EQ(fails("capture_screen"), "No monitor found");
  platform->fail_with("no X11 display: DISPLAY is not set");
  EXPECT_EQ(fails("capture_screen"), "Failed to enumerate monitors: no X11 display: DISPLAY is not set");
  // The platform is still set to fail, so getting the permission text shows that the gate runs
  // before the monitors are listed.
  store_permissions({{"screenshot", "denied"}});
  EXPECT_EQ(fails("capture_screen"), std::string("Screen capture") + kDenied);
}

TEST_F(Executor, TestToolsRunThroughTheFrame) {
  store_session(session());
  const auto echo = execute_worker_tool_safely(app, "w1", "test.echo", {{"b", 2}, {"a", 1}});
  ASSERT_TRUE(echo.ok()) << echo.error();
  // The arguments go in as b, a and come back as a, b: the output text is their dump in key order.
  EXPECT_EQ(*echo, (Json{{"data", {{"a", 1}, {"b", 2}}}, {"ok", true}, {"output", R"({"a":1,"b":2})"}}));
  EXPECT_EQ(fails("test.echo", Json::object(), "ghost"), "Worker session ghost not found");
  // The recording tool's path goes through the new-file pre-check like any other.
  EXPECT_EQ(fails("test.record", {{"path", "/etc/velkor.log"}}),
            "Worker path is outside the workspace: /etc/velkor.log");
  EXPECT_EQ(fails("test.record", {{"path", "../x"}}), "Worker paths must stay inside the workspace.");
  const auto recorded = execute_worker_tool_safely(app, "w1", "test.record", {{"path", "calls.log"}});
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  // This mark is the handler's only trace on disk. The checks-only test relies on it, taking a
  // missing file as proof that the handler did not run.
  EXPECT_EQ(testing::slurp(workspace / "calls.log"), "ran\n");
}

TEST_F(Executor, TheChecksAloneRunNoHandler) {
  store_session(session());
  // A passed check returns the tool's table row and the loaded session; a failed one returns the
  // same texts as a full call.
  const auto checked = check_worker_tool_call(app, "w1", "test.record", {{"path", "calls.log"}});
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked->row->name, "test.record");
  EXPECT_EQ(checked->session["workerId"], "w1");
  EXPECT_FALSE(fs::exists(workspace / "calls.log"));
  EXPECT_EQ(check_worker_tool_call(app, "w1", "test.record", {{"path", "../x"}}).error(),
            "Worker paths must stay inside the workspace.");
  EXPECT_EQ(check_worker_tool_call(app, "w1", "nope", Json::object()).error(), unsupported("nope"));
  EXPECT_EQ(check_worker_tool_call(app, "ghost", "test.echo", Json::object()).error(),
            "Worker session ghost not found");
}

TEST_F(Executor, AnAbortBecomesTheCrashTextAndTheNextCallRuns) {
  store_session(session());
  EXPECT_EQ(fails("test.throw"),
            "Worker tool test.throw crashed unexpectedly and was aborted to keep the desktop app stable.");
  // An abort in a nested call is contained by the outer call's boundary and names the outer tool.
  EXPECT_EQ(fails("test.nested", {{"tool", "test.throw"}}),
            "Worker tool test.nested crashed unexpectedly and was aborted to keep the desktop app stable.");
  // A crash must leave nothing behind that would stop a later call in the same app.
  EXPECT_EQ(fails("test.echo"), "");
}

TEST_F(Executor, NestedCallsRepeatEveryStepForTheInnerName) {
  store_session(session({{"allowLiveDesktopInput", false}}));
  // The outer tool is not a live-input tool and passes, so the refusal can only come from checking
  // the inner name. An ordinary error from the inner call comes back unchanged, unlike an abort,
  // which is reported under the outer name.
  EXPECT_EQ(fails("test.nested", {{"tool", "type_text"}}), kLiveInputIsOff);
  store_permissions({{"filesystem", "denied"}});
  // The outer call still gets through with the filesystem group denied; only the inner fs.read is
  // stopped.
  EXPECT_EQ(fails("test.nested", {{"tool", "fs.read"}}), std::string("Filesystem access") + kDenied);
  EXPECT_EQ(fails("test.nested", {{"tool", "nope"}}), unsupported("nope"));
}
#endif

}  // namespace
}  // namespace velkor::worker
