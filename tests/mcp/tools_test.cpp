/*
 * Pins down the JSON shapes, messages and refusals of the MCP tool functions. The first tests feed
 * literal JSON through the pure helpers: one raw tool entry to a descriptor, a reply to its tool
 * entries, a call result to output text, and delegated arguments to an object. The fixture tests
 * then run listing and calling against an app whose store, permission and settings files are
 * written by the test itself, and they stop at a refusal or a configuration fault. Both operations
 * also record into a status table shared by the whole process, so these tests read back the status
 * as well as the returned value. The last test covers the call time limit.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mcp/runtime_status.h"
#include "os/async_runtime.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/mcp_tools.h"

namespace velkor::mcp {
namespace {

// The fixed id and name come back as serverId and serverName in the first descriptor row, so
// changing them here means changing that row too.
McpServerConfig server_with_prefixes(std::vector<std::string> prefixes) {
  McpServerConfig server;
  server.id = "srv";
  server.name = "Server";
  server.mutating_tool_prefixes = std::move(prefixes);
  return server;
}

struct DescriptorCase {
  const char* what;
  const char* tool;
  const char* expected;  // the descriptor's members this row is about; "null" for no descriptor
};

TEST(McpToolDescriptor, Table) {
  const auto server = server_with_prefixes({"create_", "delete_"});
  const DescriptorCase cases[] = {
      {"bare name gets every default", R"({"name": "list_issues"})",
       R"({"capabilityGroup": "", "description": "", "inputSchema": {}, "name": "list_issues", "readOnly": false,
           "requiresApproval": false, "serverId": "srv", "serverName": "Server"})"},
      {"name trimmed, prefix compared with the trimmed name", R"({"name": "  create_issue \n"})",
       R"({"name": "create_issue", "requiresApproval": true})"},
      {"a tool saying false cannot remove a prefix match", R"({"name": "delete_x", "requiresApproval": false})",
       R"({"requiresApproval": true})"},
      {"a tool saying true adds approval", R"({"name": "list_x", "requiresApproval": true})",
       R"({"requiresApproval": true})"},
      {"approval stated as text is ignored", R"({"name": "list_x", "requiresApproval": "true"})",
       R"({"requiresApproval": false})"},
      {"prefixes are case-sensitive", R"({"name": "Create_issue"})", R"({"requiresApproval": false})"},
      {"readOnly only as a boolean", R"({"name": "a", "readOnly": true})", R"({"readOnly": true})"},
      {"readOnly as text", R"({"name": "a", "readOnly": "yes"})", R"({"readOnly": false})"},
      {"gmail is email", R"({"name": "gmail.send"})", R"({"capabilityGroup": "email"})"},
      {"outlook is email", R"({"name": "outlook.read"})", R"({"capabilityGroup": "email"})"},
      {"calendar", R"({"name": "calendar.list"})", R"({"capabilityGroup": "calendar"})"},
      {"drive is files", R"({"name": "drive.get"})", R"({"capabilityGroup": "files"})"},
      {"sharepoint is files", R"({"name": "sharepoint.get"})", R"({"capabilityGroup": "files"})"},
      {"group prefixes are case-sensitive", R"({"name": "Gmail.send"})", R"({"capabilityGroup": ""})"},
      {"no dot, no group", R"({"name": "gmail_send"})", R"({"capabilityGroup": ""})"},
      {"a stated group is kept", R"({"name": "gmail.send", "capabilityGroup": "mine"})",
       R"({"capabilityGroup": "mine"})"},
      {"a stated group that is not text is ignored", R"({"name": "drive.x", "capabilityGroup": 3})",
       R"({"capabilityGroup": "files"})"},
      {"description kept unchanged", R"({"name": "a", "description": " d "})", R"({"description": " d "})"},
      {"description not text", R"({"name": "a", "description": 5})", R"({"description": ""})"},
      {"inputSchema of any type, null too", R"({"name": "a", "inputSchema": null})", R"({"inputSchema": null})"},
      {"inputSchema kept whole", R"({"name": "a", "inputSchema": {"type": "object", "required": ["x"]}})",
       R"({"inputSchema": {"type": "object", "required": ["x"]}})"},
      {"no name", R"({"description": "d"})", "null"},
      {"blank name", R"({"name": " \t "})", "null"},
      {"name not text", R"({"name": 7})", "null"},
      {"entry not an object", R"("tool")", "null"},
  };
  for (const auto& row : cases) {
    const auto got = mcp_tool_descriptor(server, Json::parse(row.tool));
    // The text "null" parses to a JSON null, which here stands for an entry that yields no
    // descriptor at all.
    const Json expected = Json::parse(row.expected);
    if (expected.is_null()) {
      EXPECT_FALSE(got.has_value()) << row.what;
      continue;
    }
    // Stops the test on a missing descriptor, because the lines below dereference it.
    ASSERT_TRUE(got.has_value()) << row.what;
    // A row lists only the members it is about, so the count covers the rest: a descriptor has the
    // same eight members as in the first row, even when the tool stated just its name.
    EXPECT_EQ(got->size(), 8u) << row.what;
    for (const auto& [key, value] : expected.items()) EXPECT_EQ((*got)[key], value) << row.what << ": " << key;
  }
}

TEST(McpToolDescriptor, AnEmptyPrefixMarksEveryTool) {
  EXPECT_EQ((*mcp_tool_descriptor(server_with_prefixes({""}), Json{{"name", "x"}}))["requiresApproval"], true);
}

TEST(McpToolsFromReply, OnlyAnArrayOfToolsCounts) {
  // The entry 1 is counted although it is not an object. Entries are filtered one at a time by
  // mcp_tool_descriptor, which gives nothing for a non-object, so this step only has to find the
  // array.
  EXPECT_EQ(mcp_tools_from_reply(Json::parse(R"({"result": {"tools": [1, {"name": "a"}], "nextCursor": "c"}})")).size(),
            2u);
  // In these replies there is no array at result.tools: a level is absent, null or of another
  // type, or the reply itself is an array. They must give an empty list and not throw.
  for (const char* reply : {R"({})", R"({"result": null})", R"({"result": {}})", R"({"result": {"tools": {}}})",
                            R"({"result": {"tools": "a"}})", R"([])"}) {
    EXPECT_TRUE(mcp_tools_from_reply(Json::parse(reply)).empty()) << reply;
  }
}

TEST(McpReachableMessage, PluralUnlessOne) {
  EXPECT_EQ(mcp_reachable_message(0), "Reachable. Discovered 0 tools.");
  EXPECT_EQ(mcp_reachable_message(1), "Reachable. Discovered 1 tool.");
  EXPECT_EQ(mcp_reachable_message(3), "Reachable. Discovered 3 tools.");
}

TEST(McpResultOutput, Table) {
  // The rows fix an order of fallbacks. Text parts of content come first, joined by newlines,
  // where a plain string or an object with a text string counts, with or without a type. If there
  // are none, a top-level text string is used, then structuredContent, then the whole result as
  // JSON indented by two spaces. For example, a text of 3 is not a string, so structuredContent
  // "s" is printed with its quotes. A structuredContent of null still counts as present, while a
  // null result gives the fixed sentence.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"content": [{"type": "text", "text": "a"}, {"type": "image", "data": "AAA"}, {"text": "b"}]})", "a\nb"},
      {R"({"content": ["plain", {"text": 5}, {"text": "t"}]})", "plain\nt"},
      {R"({"content": [{"text": ""}]})", ""},
      {R"({"content": [{"type": "image"}], "text": "fallback"})", "fallback"},
      {R"({"content": "not an array", "text": "fallback"})", "fallback"},
      {R"({"content": [], "structuredContent": {"b": 1, "a": [true]}})",
       "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"},
      {R"({"structuredContent": null})", "null"},
      {R"({"text": 3, "structuredContent": "s"})", "\"s\""},
      {R"(null)", "MCP tool completed."},
      {R"({"isError": false})", "{\n  \"isError\": false\n}"},
      {R"({})", "{}"},
      {R"("bare")", "\"bare\""},
  };
  for (const auto& [result, output] : cases) EXPECT_EQ(mcp_result_output(Json::parse(result)), output) << result;
}

TEST(DelegatedToolArguments, Table) {
  // The presence of "arguments" decides, not its type: once the key exists, "args" is not
  // consulted, so "text", null or [1] give an empty object instead of {"b": 2}. Whichever key is
  // used, a value that is not an object also becomes {}.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"arguments": {"a": 1}, "args": {"b": 2}})", R"({"a": 1})"},
      {R"({"args": {"b": 2}})", R"({"b": 2})"},
      {R"({"arguments": "text", "args": {"b": 2}})", R"({})"},
      {R"({"arguments": null, "args": {"b": 2}})", R"({})"},
      {R"({"arguments": [1], "args": {"b": 2}})", R"({})"},
      {R"({"args": [1]})", R"({})"},
      {R"({"other": 1})", R"({})"},
      {R"([{"arguments": {"a": 1}}])", R"({})"},
      {R"(null)", R"({})"},
  };
  for (const auto& [args, expected] : cases) {
    // Both sides are compared as parsed JSON, so spacing and key order in the table do not matter.
    EXPECT_EQ(delegated_tool_arguments(Json::parse(args)), Json::parse(expected)) << args;
  }
}

// Listing and calling against a real store and permissions document, on entries that never reach
// a transport (no process is started here).
class McpToolsStore : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared: the app needs the directory's path,
  // and the checks need the app. Keep this order when adding members.
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path runtime = tmp / "runtime";
  McpPermissionChecks checks = worker::mcp_permission_checks(app);

  // The text is written unchanged, which lets a test store broken JSON on purpose.
  void store(const char* servers) { testing::put(runtime / "mcp.json", servers); }
  void permissions(const char* state) {
    // The state is spliced in without escaping, so it must not hold quotes or backslashes.
    // "denied" gives {"mcpServers": "denied"}.
    testing::put(runtime / "permissions.json", std::string(R"({"mcpServers": ")") + state + "\"}");
  }
  void auto_approve() { testing::put(runtime / "settings.json", R"({"globalAutoApprove": true})"); }
  McpServerRuntimeStatus status_of(const std::string& id) {
    McpServerConfig server;
    // The id alone is enough to find a recorded status; the other fields stay at their defaults.
    server.id = id;
    return mcp_runtime_status_for_server(server);
  }
};

// Entries that fail on configuration alone, with ids unique to this file so the process-wide
// status table of other tests is not touched.
constexpr const char* kFaultyServers = R"({"mcpServers": {
  "t-nocmd": {"name": "No Command", "command": "  "},
  "t-off": {"name": "Off", "command": "/bin/true", "enabled": false},
  "t-nourl": {"name": "No Url", "transport": "streamable-http"}
}})";

TEST_F(McpToolsStore, DeniedListsExactlyTheRefusalUnlessAutoApproveIsOn) {
  store(kFaultyServers);
  permissions("denied");
  const auto denied = mcp_tools_list(app, checks);
  ASSERT_TRUE(denied.ok()) << denied.error();
  // Comparing the whole document shows that the faulty entries add no lines of their own while the
  // permission is denied.
  EXPECT_EQ(*denied, Json::parse(R"({"errors": ["MCP servers permission is denied."], "tools": []})"));

  // Settings change while the same app object lives on, and the next listing must already follow
  // them.
  auto_approve();
  const auto listed = mcp_tools_list(app, checks);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The two lines are the entries lacking a command and a URL. The disabled entry adds none, and a
  // refusal line would make three.
  EXPECT_EQ((*listed)["errors"].size(), 2u);
}

TEST_F(McpToolsStore, ConfigurationFaultsAreErrorLinesAndStatuses) {
  store(kFaultyServers);
  // An unknown state such as "bogus" lists just like "granted". "prompt" does not hold back a
  // listing either, though it does refuse a call.
  for (const char* state : {"granted", "prompt", "bogus"}) {
    permissions(state);
    const auto listed = mcp_tools_list(app, checks);
    ASSERT_TRUE(listed.ok()) << listed.error();
    // "No Command" sorts before "No Url"; the disabled entry is in neither list.
    EXPECT_EQ(*listed, Json::parse(R"({"errors": ["No Command: Local stdio server is missing command.",
                                                  "No Url: Remote server is missing URL."], "tools": []})"))
        << state;
  }
  // The listing also records a status for a faulty entry, with the same text as its error line.
  const auto nocmd = status_of("t-nocmd");
  EXPECT_EQ(nocmd.state, "error");
  EXPECT_FALSE(nocmd.active);
  EXPECT_EQ(nocmd.message, "No Command: Local stdio server is missing command.");
  // Listing records nothing for a disabled entry, so the default message remains. Calling one does
  // record a status, and the table outlives the fixture, so this check has to run before the call
  // test further down that uses t-off.
  EXPECT_EQ(status_of("t-off").message, "Server has not been started yet.");
}

TEST_F(McpToolsStore, NoServersListNothing) {
  store(R"({"mcpServers": {}})");
  const auto listed = mcp_tools_list(app, checks);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, Json::parse(R"({"errors": [], "tools": []})"));
}

TEST_F(McpToolsStore, BrokenStoreFailsTheListing) {
  // JSON cut off in the middle makes the listing itself fail, unlike a faulty entry, which becomes
  // an error line in a successful listing.
  store(R"({"mcpServers": )");
  const auto listed = mcp_tools_list(app, checks);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("Failed to parse"), std::string::npos) << listed.error();
}

TEST_F(McpToolsStore, CallRefusalsAndConfigurationFaults) {
  store(kFaultyServers);
  struct CallCase {
    const char* permission;
    const char* server;
    const char* error;
    const char* state;  // the status recorded afterwards; "" when nothing is recorded
  };
  // The first two rows name an entry that is itself faulty yet expect the permission text, so
  // permission is decided before the entry is examined. A refusal or an unknown id leaves the
  // status table alone; a disabled or misconfigured entry updates it.
  const CallCase cases[] = {
      {"prompt", "t-nocmd", "MCP servers is set to Ask first. Grant the permission in Settings before retrying.", ""},
      {"denied", "t-nocmd", "MCP servers is denied in desktop permissions.", ""},
      {"granted", "missing", "Unknown MCP server 'missing'", ""},
      {"granted", "t-off", "MCP server 'Off' is disabled", "inactive"},
      {"granted", "t-nocmd", "MCP server 'No Command' has no command configured", "error"},
      {"granted", "t-nourl", "MCP server 'No Url' has no URL configured", "error"},
  };
  for (const auto& row : cases) {
    permissions(row.permission);
    // Earlier tests in the same process may have left a status for this id, so "nothing recorded"
    // is checked as no change from this snapshot, not as the default status.
    const auto before = status_of(row.server);
    const auto called = mcp_tool_call(app, checks, row.server, "x", Json::object());
    ASSERT_FALSE(called.ok()) << row.server;
    EXPECT_EQ(called.error(), row.error);
    const auto after = status_of(row.server);
    if (*row.state == '\0') {
      EXPECT_EQ(after.message, before.message) << row.error;
      EXPECT_EQ(after.state, before.state) << row.error;
    } else {
      EXPECT_EQ(after.state, row.state) << row.error;
      EXPECT_FALSE(after.active);
      EXPECT_EQ(after.tool_count, 0u);
      // For a disabled entry the recorded message differs from the returned error; for a
      // configuration fault the two are the same. Wrapping one side in std::string makes the
      // comparison look at the characters and not at pointers.
      EXPECT_EQ(after.message, row.state == std::string("inactive")
                                   ? std::string("Server is disabled. Enable it before calling tools.")
                                   : std::string(row.error));
    }
  }
}

TEST_F(McpToolsStore, AutoApproveLetsAPromptCallThrough) {
  store(kFaultyServers);
  permissions("prompt");
  auto_approve();
  const auto called = mcp_tool_call(app, checks, "t-nocmd", "x", Json::object());
  ASSERT_FALSE(called.ok());
  // Getting the configuration fault instead of the "Ask first" refusal shows that the call went
  // past the permission check.
  EXPECT_EQ(called.error(), "MCP server 'No Command' has no command configured");
}

TEST(McpCallTimeout, TestBuildsReadTheShortenedBound) {
  {
    testing::EnvGuard guard;
    guard.set("VELKOR_TEST_MCP_CALL_TIMEOUT_S", "3");
#ifdef VELKOR_TEST_HOOKS
    // Only builds with the test hooks take the limit from the variable; in the others the same
    // setting has no effect and the constant applies.
    EXPECT_EQ(mcp_call_timeout(), std::chrono::seconds(3));
#else
    EXPECT_EQ(mcp_call_timeout(), kMcpCallTimeout);
#endif
  }
  // Zero, negative and non-numeric values fall back to 120 seconds, and "3s" is rejected whole
  // instead of being read as 3. This holds with or without the hooks, so no #ifdef is needed.
  for (const char* bad : {"0", "-2", "abc", "3s", ""}) {
    testing::EnvGuard guard;
    guard.set("VELKOR_TEST_MCP_CALL_TIMEOUT_S", bad);
    EXPECT_EQ(mcp_call_timeout(), std::chrono::seconds(120)) << bad;
  }
}

}  // namespace
}  // namespace velkor::mcp
