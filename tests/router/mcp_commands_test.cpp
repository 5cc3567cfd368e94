/*
 * Sends the mcp commands through the router and checks how they read the server store and their
 * payloads. A test writes runtime/mcp.json under the temporary folder first, or leaves it out to
 * get the answers for a fresh folder; the commands then work from that file. The tool call and
 * start cases end at a missing key, an unknown id or an empty command, so they do not need a
 * working server.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "router/router.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

namespace fs = std::filesystem;

class McpCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};

  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
  // Takes raw bytes so that broken JSON can be stored too. The stream is a temporary and closes at
  // the end of its statement, so the bytes are on disk before the next command reads them. A
  // second call replaces the whole file.
  void write_store(const std::string& bytes) {
    fs::create_directories(tmp.path() / "runtime");
    std::ofstream(tmp.path() / "runtime" / "mcp.json") << bytes;
  }
};

TEST_F(McpCommands, ListIsEmptyWithoutServers) {
  const auto listed = call("mcp.servers.list");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // A missing store is not an error, and the empty list is an object keyed by id, not an array.
  EXPECT_EQ(*listed, Json::object());
}

TEST_F(McpCommands, ListMapsIdsToListedServersAndIgnoresThePayload) {
  // Entry a has only a url and is listed with the transport streamable-http. Entry b keeps its
  // unknown key extra and gets a timeoutMs of 20000 that the store does not give.
  write_store(R"({"mcpServers": {"b": {"command": "x", "extra": [1]}, "a": {"url": "https://h/mcp"}}})");
  const auto listed = call("mcp.servers.list", Json{{"servers", 1}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)["a"]["transport"], "streamable-http");
  EXPECT_EQ((*listed)["b"]["extra"], Json::array({1}));
  EXPECT_EQ((*listed)["b"]["timeoutMs"], 20000);
}

// Entries are put into the answer under their id in name order, so the last one written stays. In
// the first store k2 (name "a") goes in before k1 (name "b"), and "b" remains although k2 is the
// later key.
TEST_F(McpCommands, OfTwoEntriesWithOneIdTheLaterSortedIsListed) {
  // Sorted by name, so key order and name order point at different entries.
  const std::pair<const char*, const char*> stores[] = {
      {R"({"k1": {"id": "same", "name": "b"}, "k2": {"id": "same", "name": "a"}})", "b"},
      {R"({"k1": {"id": "same", "name": "a"}, "k2": {"id": "same", "name": "b"}})", "b"},
      {R"({"k1": {"id": "same", "name": "X"}, "k2": {"id": "same", "name": "x"}})", "x"},
  };
  for (const auto& [store, name] : stores) {
    write_store(store);
    const auto listed = call("mcp.servers.list");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u) << store;
    EXPECT_EQ((*listed)["same"]["name"], name) << store;
  }
}

TEST_F(McpCommands, BrokenStoreIsTheCommandsError) {
  write_store("{");
  // Only the start is compared, as the rest of the message is the JSON parser's own wording.
  const std::string prefix = "Failed to parse " + (tmp.path() / "runtime" / "mcp.json").string() + ": ";
  for (const char* command : {"mcp.servers.list", "mcp.config.open"}) {
    const auto r = call(command);
    ASSERT_FALSE(r.ok()) << command;
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  }
}

}  // namespace
}  // namespace velkor::router

namespace velkor::router {
namespace {

TEST_F(McpCommands, ToolCallAndStartReadTheirKeysAsSent) {
  write_store(R"({"mcpServers": {"r-blank": {"name": "Blank", "command": ""}}})");
  // The rows follow the order of the checks: serverId, toolName, the lookup, then the command.
  // Only the camelCase keys are read. Empty strings count as present and reach the lookup, and
  // "r-blank " is not trimmed, so it matches no server. An args value of 3 brings no error of its
  // own before the command check.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "Missing serverId."},
      {R"({"serverId": 1, "toolName": "t"})", "Missing serverId."},
      {R"({"server_id": "r-blank", "toolName": "t"})", "Missing serverId."},
      {R"({"serverId": "r-blank"})", "Missing toolName."},
      {R"({"serverId": "r-blank", "tool_name": "t"})", "Missing toolName."},
      {R"({"serverId": "", "toolName": ""})", "Unknown MCP server ''"},
      {R"({"serverId": "r-blank ", "toolName": "t"})", "Unknown MCP server 'r-blank '"},
      {R"({"serverId": "r-blank", "toolName": "t", "args": 3})", "MCP server 'Blank' has no command configured"},
  };
  for (const auto& [payload, text] : cases) {
    const auto called = call("mcp.tool.call", Json::parse(payload));
    ASSERT_FALSE(called.ok()) << payload;
    EXPECT_EQ(called.error(), text) << payload;
  }
  // A null serverId counts as missing, like an absent one.
  for (const char* payload : {R"({})", R"({"serverId": null})", R"({"server_id": "r-blank"})"}) {
    const auto started = call("mcp.server.start", Json::parse(payload));
    ASSERT_FALSE(started.ok()) << payload;
    EXPECT_EQ(started.error(), "Missing serverId.");
  }
  // The empty command that makes a tool call fail is no error here: start succeeds and describes
  // the problem in its message.
  const auto started = call("mcp.server.start", Json{{"serverId", "r-blank"}});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["message"], "Local stdio server is missing command.");
}

TEST_F(McpCommands, StatusAndToolListingOfAFreshFolder) {
  const auto status = call("mcp.servers.status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, Json::object());
  const auto listed = call("mcp.tools.list");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The answer has a list of errors beside the tools, and both are there even when empty.
  EXPECT_EQ(*listed, Json::parse(R"({"errors": [], "tools": []})"));
}

}  // namespace
}  // namespace velkor::router
