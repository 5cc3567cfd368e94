/*
 * Sends MCP tool calls through execute_worker_tool_safely and compares the answers in full. The
 * fixture lays out a temporary folder with an active session for worker w1 and one server whose
 * command is blank; run makes the call as that worker, and error_of turns the outcome into one
 * string to compare. The last test adds a permissions file, whose refusal has to come before the
 * blank command is reported.
 */
#include "worker/mcp_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "os/async_runtime.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/executor.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

// The MCP worker tools through the executor, on entries that fail before any server starts.
class McpWorkerTools : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // The shell is built from tmp's path and members are initialised in declaration order, so tmp
  // has to stay above.
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  fs::path runtime = tmp / "runtime";

  void SetUp() override {
    fs::create_directories(tmp / "ws");
    const Json session = {{"workerId", "w1"},
                          {"managerId", "m1"},
                          {"boardId", "b1"},
                          {"status", "active"},
                          {"workspaceRoot", (tmp / "ws").string()}};
    testing::put(runtime / "worker-sessions" / "w1.json", session.dump());
    testing::put(runtime / "mcp.json", R"({"mcpServers": {"wt-nocmd": {"name": "Blank", "command": ""}}})");
  }
  Result<Json> run(const std::string& tool, const Json& args) {
    return execute_worker_tool_safely(app, "w1", tool, args);
  }
  std::string error_of(const std::string& tool, const Json& args) {
    const auto r = run(tool, args);
    // A call that succeeds by surprise shows its payload in the mismatch instead of reading an
    // error that is not there.
    return r.ok() ? "ok: " + r->dump() : r.error();
  }
};

TEST_F(McpWorkerTools, ArgumentKeysAndTheirTexts) {
  const std::string no_command = "MCP server 'Blank' has no command configured";
  // In row five 5 and 1 are not strings, so server_id and tool_name are used and the call gets as
  // far as the blank command. In row six both spellings are strings and serverId wins. The last
  // row keeps its leading space, so no server matches.
  const std::pair<const char*, std::string> cases[] = {
      {R"({})", "Missing serverId"},
      {R"({"serverId": 5, "toolName": "t"})", "Missing serverId"},
      {R"({"serverId": "wt-nocmd"})", "Missing toolName"},
      {R"({"serverId": "wt-nocmd", "toolName": null, "tool_name": 3})", "Missing toolName"},
      {R"({"serverId": 5, "server_id": "wt-nocmd", "toolName": 1, "tool_name": "t"})", no_command},
      {R"({"serverId": "wt-nocmd", "server_id": "other", "toolName": "t"})", no_command},
      {R"({"serverId": " wt-nocmd", "toolName": "t"})", "Unknown MCP server ' wt-nocmd'"},
  };
  for (const char* tool : {"mcp.call", "mcp_tool_call"}) {
    for (const auto& [args, text] : cases) EXPECT_EQ(error_of(tool, Json::parse(args)), text) << tool << " " << args;
  }
}

TEST_F(McpWorkerTools, ListAnswersTheClientsObjectUnchanged) {
  // A server without a command does not fail the list; its reason lands in errors beside an empty
  // tools array.
  const auto listed = run("mcp.list", Json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, Json::parse(R"({"errors": ["Blank: Local stdio server is missing command."], "tools": []})"));
}

TEST_F(McpWorkerTools, TheExecutorsGateRefusesEveryMcpToolAlike) {
  const std::pair<const char*, const char*> states[] = {
      {"prompt", "MCP servers is set to Ask first. Grant the permission in Settings before retrying."},
      {"denied", "MCP servers is denied in desktop permissions."},
  };
  for (const auto& [state, text] : states) {
    // One app serves both rounds, so the second passes only if the rewritten file takes effect.
    testing::put(runtime / "permissions.json", std::string(R"({"mcpServers": ")") + state + "\"}");
    for (const char* tool : {"mcp.list", "mcp.call", "mcp_tool_call"}) {
      EXPECT_EQ(error_of(tool, Json{{"serverId", "wt-nocmd"}, {"toolName", "t"}}), text) << tool << " " << state;
    }
  }
}

}  // namespace
}  // namespace velkor::worker
