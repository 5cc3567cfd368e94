/*
 * Checks how a server's runtime status is recorded, bounded and read back. Tests record a state
 * for an entry, read it with mcp_runtime_status_for_server and, where the outward form matters,
 * turn it into JSON. A read joins the recorded row, the name and family of the entry passed in
 * and, for a remote transport, the session table. The last test asks for the status of a whole
 * configuration file, where the answers are keyed by server id.
 */
#include "mcp/runtime_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/text.h"
#include "mcp/bounded_text.h"
#include "mcp/remote_sessions.h"
#include "os/async_runtime.h"
#include "store/host_helpers.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::mcp {
namespace {

// Ids are unique per test: the table lives for the whole process.
McpServerConfig entry(const std::string& id, const std::string& transport = kTransportStdio) {
  McpServerConfig server;
  server.id = id;
  server.name = id + " name";
  server.transport = transport;
  server.url = "https://example.invalid/mcp";
  return server;
}

// checkedAt is "now": within a few seconds of the test's own clock.
void expect_recent(const std::string& checked_at) {
  // Read after the status was made, so checkedAt can't be later than this. Both values are
  // unsigned, which is why the lower bound adds 5 to one side: a subtraction could wrap round.
  const auto now = std::stoull(store::unix_timestamp());
  const auto at = std::stoull(checked_at);
  EXPECT_LE(at, now);
  EXPECT_GE(at + 5, now);
}

TEST(McpRuntimeStatus, NothingRecordedReadsAsNotStarted) {
  auto server = entry("rs-fresh");
  server.preset_id = "gmail";
  const auto status = mcp_runtime_status_for_server(server);
  const Json value = mcp_runtime_status_to_value(status);
  expect_recent(value["checkedAt"]);
  // checkedAt is copied from the value itself, since its time was checked just above; the other
  // keys must match exactly. An unset family appears as null, the key is not left out.
  EXPECT_EQ(value, (Json{{"active", false},
                         {"checkedAt", value["checkedAt"]},
                         {"message", "Server has not been started yet."},
                         {"presetId", "gmail"},
                         {"providerFamily", nullptr},
                         {"serverId", "rs-fresh"},
                         {"serverName", "rs-fresh name"},
                         {"state", "inactive"},
                         {"toolCount", 0}}));
  // Position 0 is the opening brace, so 1 means that "active" is the first key.
  EXPECT_EQ(value.dump().find("\"active\""), 1u);  // keys in ascending byte order
}

TEST(McpRuntimeStatus, StoredStateFollowsTheRules) {
  struct Case {
    bool active;
    const char* state;
    const char* stored;
  };
  const Case cases[] = {
      {true, "error", "error"},      {false, "error", "error"},    {true, "inactive", "active"},
      {false, "active", "inactive"}, {true, "whatever", "active"}, {false, "Error", "inactive"},
  };
  // All rows reuse one id, so each record must replace the one before. The exact word "error" is
  // kept whatever the flag says; for other words the flag decides, so "whatever" with true gives
  // "active" and "Error" with false gives "inactive".
  for (const auto& row : cases) {
    const auto server = entry("rs-rules");
    mcp_record_runtime_status(server, row.active, row.state, 4, std::nullopt);
    const auto status = mcp_runtime_status_for_server(server);
    EXPECT_EQ(status.state, row.stored) << row.state << " " << row.active;
    EXPECT_EQ(status.active, row.active);
    EXPECT_EQ(status.tool_count, 4u);
    EXPECT_FALSE(status.message.has_value());
    expect_recent(status.checked_at);
  }
}

// Every status answer repeats the message: a failure that quoted megabytes of a server's output is
// kept cut, as valid UTF-8; a message of ordinary length is kept byte for byte.
TEST(McpRuntimeStatus, StoredMessagesAreBounded) {
  const std::string ordinary = "MCP tools/call failed: {\"code\":-32000,\"message\":\"Tool exploded\"}";
  const std::string huge = "Failed: " + std::string(1 << 20, 'x') + "\xC3\xA9";
  // Three letters and then three-byte characters, 60003 bytes in all: a cut at a fixed byte count
  // can land inside a character and has to move back.
  const std::string wide = std::string(3, 'a') + [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "\xE2\x82\xAC";  // euro signs, three bytes each
    return s;
  }();
  const struct {
    std::string message;
    std::string expected_start;
    bool cut;
  } cases[] = {
      {ordinary, ordinary, false},
      {huge, "Failed: xxxx", true},
      {wide, "aaa\xE2\x82\xAC", true},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte", false},
  };
  for (const auto& c : cases) {
    const auto server = entry("rs-bounded");
    mcp_record_runtime_status(server, false, kStateError, 0, c.message);
    const auto status = mcp_runtime_status_for_server(server);
    ASSERT_TRUE(status.message.has_value());
    const std::string& kept = *status.message;
    EXPECT_LE(kept.size(), kMaxMcpStatusMessageBytes);
    EXPECT_TRUE(utf8_valid(kept));
    EXPECT_TRUE(kept.starts_with(c.expected_start)) << kept.substr(0, 40);
    if (c.cut) {
      EXPECT_TRUE(kept.ends_with("\xE2\x80\xA6"));
      // The ellipsis takes three bytes and stepping back to a character boundary loses at most two
      // here, so a cut message still ends within 8 bytes of the limit.
      EXPECT_GT(kept.size(), kMaxMcpStatusMessageBytes - 8);
    } else {
      // For uncut rows expected_start is the whole text. The stray 0xFF byte is replaced by
      // U+FFFD, three bytes for one.
      EXPECT_EQ(kept, c.expected_start);
    }
  }
}

TEST(McpRuntimeStatus, ReadsShowTheEntrysCurrentIdentity) {
  auto server = entry("rs-rename");
  mcp_record_runtime_status(server, true, "active", 2, "Reachable. Discovered 2 tools.");
  // Changed after the record was made: name and family must come from the entry given to the read,
  // the message from the row stored under the id.
  server.name = "Renamed";
  server.provider_family = "google";
  const auto status = mcp_runtime_status_for_server(server);
  EXPECT_EQ(status.server_name, "Renamed");
  EXPECT_EQ(status.provider_family, "google");
  EXPECT_EQ(status.message, "Reachable. Discovered 2 tools.");
}

TEST(McpRuntimeStatus, ARemoteSessionReadsAsActive) {
  // Nothing recorded.
  const auto fresh = entry("rs-remote-fresh", kTransportStreamableHttp);
  mcp_remote_set_session_id(fresh, "sess");
  auto status = mcp_runtime_status_for_server(fresh);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.state, "active");
  EXPECT_EQ(status.message, "Remote MCP session is active.");
  EXPECT_EQ(status.tool_count, 0u);

  // A recorded error keeps its count and message; the table itself is not changed.
  const auto failed = entry("rs-remote-error", kTransportStreamableHttp);
  mcp_record_runtime_status(failed, false, "error", 0, "boom");
  mcp_remote_set_session_id(failed, "sess");
  status = mcp_runtime_status_for_server(failed);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.state, "active");
  EXPECT_EQ(status.message, "boom");
  // With the session gone the recorded error shows again, so the session only covers the row while
  // it exists.
  mcp_remote_clear_session_id(failed);
  EXPECT_EQ(mcp_runtime_status_for_server(failed).state, "error");

  // A stdio entry never consults the session table.
  const auto local = entry("rs-local");
  mcp_remote_set_session_id(local, "sess");
  EXPECT_EQ(mcp_runtime_status_for_server(local).state, "inactive");
}

TEST(McpServersStatus, EveryConfiguredServerOnceDisabledOnesToo) {
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  // Two keys share the id "rs-dup", so three entries give two answers and "Second" replaces
  // "First".
  testing::put(tmp / "runtime" / "mcp.json", R"({"mcpServers": {
      "a": {"id": "rs-dup", "name": "First", "command": "x"},
      "b": {"id": "rs-dup", "name": "Second", "command": "y"},
      "c": {"id": "rs-off", "enabled": false, "command": "z"}}})");
  const auto all = mcp_servers_status(app);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)["rs-dup"]["serverName"], "Second");
  EXPECT_EQ((*all)["rs-off"]["message"], "Server has not been started yet.");
  EXPECT_EQ((*all)["rs-off"]["state"], "inactive");

  // The same app must notice the new content, and a file that can't be parsed fails the whole call
  // instead of giving an empty list.
  testing::put(tmp / "runtime" / "mcp.json", "{broken");
  const auto broken = mcp_servers_status(app);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("Failed to parse"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace velkor::mcp
