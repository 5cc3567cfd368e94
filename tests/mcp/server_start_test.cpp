/*
 * Checks what starting a server answers when it doesn't get as far as a working connection, and
 * how a failed probe is recognised as a missing sign-in. The first tests call the text helpers
 * directly. The fixture tests write a configuration, and sometimes a permission state, to a
 * temporary folder and then call mcp_start_server. A fault in an entry comes back as a successful
 * result holding a status, while a refused permission or an unknown id is an error.
 */
#include "mcp/server_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mcp/remote_sessions.h"
#include "mcp/runtime_status.h"
#include "os/async_runtime.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/mcp_tools.h"

namespace velkor::mcp {
namespace {

TEST(McpProbeNeedsSignIn, Markers) {
  // Matching ignores case and needs no word boundary: "14013" counts because it contains "401".
  // The word "bearer" alone is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP 401 from server", true},
      {"status 14013", true},  // a plain substring search
      {"HTTP error 403", true},
      {"Unauthorized", true},
      {"FORBIDDEN", true},
      {"www-authenticate: Bearer error=\"invalid_token\"", true},
      {"JWT could not be decoded", true},
      {"Invalid Token supplied", true},
      {"No access token for this connection", true},
      {"connection refused", false},
      {"HTTP 500 Internal Server Error", false},
      {"bearer", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(mcp_probe_needs_sign_in(text, std::nullopt), expected) << text;
  }
}

TEST(McpProbeNeedsSignIn, HttpStatusCountsWhateverTheText) {
  // The text holds no marker here, so the result rests on the status number alone.
  EXPECT_TRUE(mcp_probe_needs_sign_in("Request failed", 401));
  EXPECT_TRUE(mcp_probe_needs_sign_in("Request failed", 403));
  EXPECT_FALSE(mcp_probe_needs_sign_in("Request failed", 404));
  EXPECT_FALSE(mcp_probe_needs_sign_in("Request failed", 500));
}

TEST(McpSignInMessage, ByStoredToken) {
  McpServerConfig server;
  EXPECT_EQ(mcp_sign_in_message(server),
            "Sign in needed: Browser authentication is required to access this connection.");
  server.auth.token = "t";
  EXPECT_EQ(mcp_sign_in_message(server),
            "Sign in needed: Token expired or rejected. Please sign in again with your browser.");
}

// Each test gets a new folder and app. The members depend on each other in this order: the app is
// built on the folder's path and the checks on the app.
class McpStartStore : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  McpPermissionChecks checks = worker::mcp_permission_checks(app);

  void SetUp() override {
    testing::put(tmp / "runtime" / "mcp.json", R"({"mcpServers": {
        "ss-off": {"name": "Off", "command": "/bin/true", "enabled": false},
        "ss-remote-off": {"name": "Remote Off", "url": "https://example.invalid/mcp", "enabled": false},
        "ss-nocmd": {"name": "No Command", "command": " "},
        "ss-nourl": {"name": "No Url", "transport": "streamable-http"}}})");
  }
  void permissions(const char* state) {
    // The state is pasted between quotes unescaped, so it must be a plain word: granted gives
    // {"mcpServers": "granted"}.
    testing::put(tmp / "runtime" / "permissions.json", std::string(R"({"mcpServers": ")") + state + "\"}");
  }
};

TEST_F(McpStartStore, ConfigurationFaultsAreStatusesNotErrors) {
  struct Case {
    const char* id;
    bool active;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {"ss-off", false, "inactive", "Server is disabled. Enable it before starting."},
      {"ss-nocmd", false, "error", "Local stdio server is missing command."},
      {"ss-nourl", false, "error", "Remote server is missing URL."},
  };
  for (const auto& row : cases) {
    // The result is ok although nothing was started; the reason is in the status. A command of one
    // space counts as missing.
    const auto started = mcp_start_server(app, checks, row.id);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ((*started)["active"], row.active) << row.id;
    EXPECT_EQ((*started)["state"], row.state) << row.id;
    EXPECT_EQ((*started)["message"], row.message) << row.id;
    EXPECT_EQ((*started)["toolCount"], 0) << row.id;
    EXPECT_EQ((*started)["serverId"], row.id);
  }
}

TEST_F(McpStartStore, ADisabledRemoteServerWithASessionReadsActive) {
  McpServerConfig server;
  server.id = "ss-remote-off";
  server.url = "https://example.invalid/mcp";
  // Set through a hand-built entry with the id and URL of the one in the file, so the start finds
  // this session.
  mcp_remote_set_session_id(server, "sess");
  const auto started = mcp_start_server(app, checks, "ss-remote-off");
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
  // session would stay behind.
  mcp_remote_clear_session_id(server);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["active"], true);
  EXPECT_EQ((*started)["state"], "active");
  EXPECT_EQ((*started)["message"], "Server is disabled. Enable it before starting.");
}

TEST_F(McpStartStore, RefusalsAndUnknownIdsAreErrorsAndRecordNothing) {
  const std::pair<const char*, const char*> refusals[] = {
      {"denied", "MCP servers is denied in desktop permissions."},
      {"prompt", "MCP servers is set to Ask first. Grant the permission in Settings before retrying."},
  };
  McpServerConfig off;
  off.id = "ss-nocmd";
  for (const auto& [state, text] : refusals) {
    permissions(state);
    // Another test may already have recorded a status for this id, so the message is compared with
    // the one before the call and not with a fixed text.
    const auto before = mcp_runtime_status_to_value(mcp_runtime_status_for_server(off));
    const auto started = mcp_start_server(app, checks, "ss-nocmd");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), text);
    const auto after = mcp_runtime_status_to_value(mcp_runtime_status_for_server(off));
    EXPECT_EQ(after["message"], before["message"]);
  }
  // Permission has to be granted for the call to reach the lookup. The leading space is kept, so
  // the id is unknown and is quoted as given.
  permissions("granted");
  const auto unknown = mcp_start_server(app, checks, " ss-nocmd");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown MCP server ' ss-nocmd'");
}

}  // namespace
}  // namespace velkor::mcp
