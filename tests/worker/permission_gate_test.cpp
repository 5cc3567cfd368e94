/*
 * Checks how a worker's tool calls are let through or refused, going by two JSON documents in a
 * runtime folder. A test writes permissions.json and settings.json through the fixture, or leaves
 * them out, and then asks either by group key and label or by tool name. The whole refusal text is
 * compared, with an empty string standing for a pass. Both documents live on disk below a
 * temporary folder, so a document has to be written before the check that should see it.
 */
#include "worker/permission_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "os/async_runtime.h"
#include "store/permissions.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

struct LabelledGroup {
  const char* key;
  const char* label;
};
// The keys are member names of the permissions document, so the tests below can erase or overwrite
// a group through them. The labels are handed to the check and come back as the start of its
// refusal.
const LabelledGroup kLabelledGroups[] = {
    {"shell", "Shell access"},         {"filesystem", "Filesystem access"},         {"git", "Git access"},
    {"screenshot", "Screen capture"},  {"browserAutomation", "Browser automation"}, {"mcpServers", "MCP servers"},
    {"desktopInput", "Desktop input"}, {"processControl", "Process control"},
};

// Each text begins with a blank because it is joined straight onto a label: "Shell access" plus
// this one gives "Shell access is denied in desktop permissions."
const char* const kDeniedText = " is denied in desktop permissions.";
const char* const kAskFirstText = " is set to Ask first. Grant the permission in Settings before retrying.";
const char* const kNotConfigured = " is not configured with a valid desktop permission state.";

class PermissionGate : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Members are initialised in the order they are declared: the shell needs the path of tmp, and
  // app needs the shell, so these lines cannot be reordered.
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  // Has to be the folder the app itself uses for its documents; the test of the first check reads
  // back from here a file that the app wrote.
  fs::path runtime = tmp / "runtime";

  void put(const std::string& name, const std::string& bytes) {
    // An ofstream does not create missing folders, and a failed open would pass unnoticed here.
    // The unnamed stream closes at the end of its statement, so the bytes are in the file before
    // the next check runs.
    fs::create_directories(runtime);
    std::ofstream(runtime / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  void store_permissions(const Json& doc) { put("permissions.json", doc.dump()); }
  void store_settings(const Json& doc) { put("settings.json", doc.dump()); }

  // "" when the check passed, else its refusal.
  std::string check(const char* key, const char* label) {
    const auto out = require_permission_not_denied(app, key, label);
    return out.ok() ? "" : out.error();
  }
  // The tool name alone picks the group and the label here, so "" can mean a granted group,
  // auto-approve, or a tool that belongs to no group.
  std::string check_tool(const char* tool) {
    const auto out = ensure_worker_tool_permission(app, tool);
    return out.ok() ? "" : out.error();
  }
};

TEST_F(PermissionGate, EachStateOfEveryLabelledGroup) {
  struct State {
    const char* name;
    Json value;           // null: the group is missing from the document
    const char* refusal;  // nullptr: passes
  };
  // The three exact words are the states. "Granted", " granted", true and "ask" are all refused as
  // not configured, so a value that is nearly right does not pass.
  const State states[] = {
      {"granted", "granted", nullptr},           {"prompt", "prompt", kAskFirstText},
      {"denied", "denied", kDeniedText},         {"missing", nullptr, kNotConfigured},
      {"other case", "Granted", kNotConfigured}, {"surrounding blank", " granted", kNotConfigured},
      {"boolean", true, kNotConfigured},         {"unknown word", "ask", kNotConfigured},
  };
  for (const auto& group : kLabelledGroups) {
    for (const auto& state : states) {
      SCOPED_TRACE(std::string(group.key) + " " + state.name);
      Json doc = store::permissions_default();
      // A Json made from nullptr is null, which marks the case where the key is taken out. The
      // other groups keep their default values, so the refusal can come from this group alone.
      if (state.value.is_null()) {
        doc.erase(group.key);
      } else {
        doc[group.key] = state.value;
      }
      store_permissions(doc);
      // For "git" in the state "prompt" the expected text is "Git access" followed by the Ask
      // first sentence; a null refusal expects "".
      EXPECT_EQ(check(group.key, group.label), state.refusal ? std::string(group.label) + state.refusal : "");
    }
  }
}

TEST_F(PermissionGate, GlobalAutoApproveLetsEveryGroupPassWithoutReadingPermissions) {
  store_settings(Json{{"globalAutoApprove", true}});
  EXPECT_TRUE(global_auto_approve_enabled(app));
  for (const auto& group : kLabelledGroups) {
    SCOPED_TRACE(group.key);
    // Not even created: the permissions document is not consulted at all.
    EXPECT_EQ(check(group.key, group.label), "");
    EXPECT_FALSE(fs::exists(runtime / "permissions.json"));
  }
  // Without auto-approve this document would give both kinds of refusal: denied for seven groups
  // and not configured for git. It is written after the first loop because that loop asserts that
  // no such file exists.
  Json doc = store::permissions_all_denied();
  doc.erase("git");
  store_permissions(doc);
  for (const auto& group : kLabelledGroups) EXPECT_EQ(check(group.key, group.label), "") << group.key;
  EXPECT_EQ(check_tool("git_status"), "");
}

TEST_F(PermissionGate, OnlyJsonTrueSwitchesAutoApproveOn) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no settings document
  };
  const Case off[] = {
      {"no settings document", nullptr},
      {"false", R"({"globalAutoApprove":false})"},
      {"the string true", R"({"globalAutoApprove":"true"})"},
      {"the number 1", R"({"globalAutoApprove":1})"},
      {"damaged settings", R"({"globalAutoApprove":true,)"},
  };
  for (const auto& c : off) {
    SCOPED_TRACE(c.name);
    // Clears what the preceding case left, so that a null settings pointer really means no file.
    // put() creates the folder again.
    fs::remove_all(runtime);
    // Written as raw text, since the damaged case could not be built as a Json value.
    if (c.settings) put("settings.json", c.settings);
    // With everything denied, a switch wrongly read as on would show up as "" instead of the
    // refusal.
    store_permissions(store::permissions_all_denied());
    EXPECT_FALSE(global_auto_approve_enabled(app));
    EXPECT_EQ(check("shell", "Shell access"), std::string("Shell access") + kDeniedText);
  }
}

TEST_F(PermissionGate, FirstCheckCreatesTheAllGrantedDocument) {
  EXPECT_EQ(check_tool("read_file"), "");
  std::ifstream in(runtime / "permissions.json");
  // Parsed values are compared, not bytes, so the layout of the written file may change freely.
  EXPECT_EQ(Json::parse(in), store::permissions_default());
}

TEST_F(PermissionGate, DamagedPermissionsDocumentRefusesEveryGroup) {
  // The closing brace is missing. Although the text says shell is granted, the answer is denied,
  // not "not configured".
  put("permissions.json", R"({"shell":"granted")");
  ::testing::internal::CaptureStderr();
  // Runs with standard error captured, and the captured text is dropped, so nothing is asserted
  // about what gets printed meanwhile.
  EXPECT_EQ(check_tool("run_command"), std::string("Shell access") + kDeniedText);
  ::testing::internal::GetCapturedStderr();
  // The restored document keeps refusing on later checks.
  EXPECT_EQ(check_tool("read_file"), std::string("Filesystem access") + kDeniedText);
}

TEST_F(PermissionGate, UnreadablePermissionsAnswerTheReadError) {
  shell->fail_local_data_dir("no data folder");
  // A failed read comes back as its own message, without the group's label in front.
  EXPECT_EQ(check("git", "Git access"), "Failed to resolve local app data dir: no data folder");
  EXPECT_EQ(check_tool("fetch"), "");  // ungated tools never read anything
}

TEST_F(PermissionGate, ToolNamesMapToTheirGroups) {
  store_permissions(store::permissions_all_denied());
  struct Case {
    const char* tool;
    const char* label;  // nullptr: the tool is not gated
  };
  // With all groups denied, a gated tool reveals its group by the label it answers, and an ungated
  // one answers "". A prefix does not settle the group: desktop.capture is screen capture,
  // desktop.input is desktop input and desktop.capabilities is ungated. Likewise browser_mcp_call
  // counts as browser automation, not MCP. Case matters, so READ_FILE is not taken for read_file.
  const Case cases[] = {
      {"fs.read", "Filesystem access"},
      {"list_directory", "Filesystem access"},
      {"patch.apply", "Filesystem access"},
      {"artifact.create_document", "Filesystem access"},
      {"run_command", "Shell access"},
      {"terminal.run", "Shell access"},
      {"console.resize", "Shell access"},
      {"git_status", "Git access"},
      {"git_command", "Git access"},
      {"kill_process", "Process control"},
      {"list_processes", "Process control"},
      {"capture_screen", "Screen capture"},
      {"desktop.capture", "Screen capture"},
      {"computer.vision", "Screen capture"},
      {"desktop.watch", "Screen capture"},
      {"desktop.input", "Desktop input"},
      {"desktop.act", "Desktop input"},
      {"scroll", "Desktop input"},
      {"mouse_click", "Desktop input"},
      {"mcp.list", "MCP servers"},
      {"mcp_tool_call", "MCP servers"},
      {"browser_mcp_call", "Browser automation"},
      {"browser.call", "Browser automation"},
      {"drag", "Desktop input"},
      {"fetch", nullptr},
      {"desktop.capabilities", nullptr},
      {"no_such_tool", nullptr},
      {"READ_FILE", nullptr},
      {"Git_status", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(check_tool(c.tool), c.label ? std::string(c.label) + kDeniedText : "");
  }
  // A group the stored document leaves out is reported under the tool's group label.
  Json without_git = store::permissions_default();
  // The remaining groups stay granted, so the passing fs.read below shows that a missing group
  // affects its own tools alone.
  without_git.erase("git");
  store_permissions(without_git);
  EXPECT_EQ(check_tool("git_diff"), std::string("Git access") + kNotConfigured);
  EXPECT_EQ(check_tool("fs.read"), "");
}

}  // namespace
}  // namespace velkor::worker
