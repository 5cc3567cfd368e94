/*
 * Checks how stored JSON entries become McpServerConfig records, how a map of them is filtered and
 * sorted, and how the store file is created, rebuilt, read or refused. The table tests push JSON
 * text through the parser, flatten the record with describe() and compare only the fields a row
 * names. The file tests derive from McpStoreFiles, which gives each test its own temporary folder
 * and application. They put mcp.json or settings.json in place first, call the store functions,
 * then read the files back to see what was changed and what was left alone.
 */
#include "mcp/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/env_guard.h"
#include "support/fake_opener.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::mcp {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FakeShell;
using testing::TempDir;

// An absent text becomes JSON null, so it never compares equal to an empty one. The "prefix alone"
// row of the auth table depends on this: there the provider is "" and not null.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Pairs become an array of two-element arrays, not an object, so a comparison also covers their
// order and any repeated name. Starting from Json::array() makes an empty list compare equal to []
// and not to null.
Json pairs_json(const TextPairs& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back({name, value});
  return out;
}

// Every field of a record, so that one table row can state any subset of them.
Json describe(const McpServerConfig& c) {
  // A new record field has to be added here before a table row can check it. The keys use the
  // spelling of the stored JSON, and auth is nested, so a row that names auth is compared against
  // the whole object.
  return {
      {"id", c.id},
      {"name", c.name},
      {"enabled", c.enabled},
      {"transport", c.transport},
      {"command", c.command},
      {"args", c.args},
      {"cwd", optional_json(c.cwd)},
      {"env", pairs_json(c.env)},
      {"url", optional_json(c.url)},
      {"headers", pairs_json(c.headers)},
      {"timeoutMs", c.timeout_ms},
      {"auth",
       {{"mode", c.auth.mode},
        {"token", optional_json(c.auth.token)},
        {"headerName", optional_json(c.auth.header_name)},
        {"provider", optional_json(c.auth.provider)},
        {"oauthAuthorizeUrl", optional_json(c.auth.oauth_authorize_url)}}},
      {"presetId", optional_json(c.preset_id)},
      {"providerFamily", optional_json(c.provider_family)},
      {"requiredScopes", c.required_scopes},
      {"mutatingToolPrefixes", c.mutating_tool_prefixes},
  };
}

// Keeps the order of the input, so one comparison covers both which servers were kept and how they
// were sorted.
std::vector<std::string> ids_of(const std::vector<McpServerConfig>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.id);
  return out;
}

// The number 1 is dropped from args while the empty text stays, so the expected list is ["-y",
// ""]. With no id or name in the entry, both come from the key "fs".
TEST(McpServerEntry, MinimalStdioEntryGetsEveryDefault) {
  const Json entry = Json::parse(R"({"command": "npx", "args": ["-y", 1, ""]})");
  const auto c = mcp_server_config_from_entry("fs", entry);
  EXPECT_EQ(describe(c), Json::parse(R"({
    "id": "fs", "name": "fs", "enabled": true, "transport": "stdio", "command": "npx", "args": ["-y", ""],
    "cwd": null, "env": [], "url": null, "headers": [], "timeoutMs": 20000,
    "auth": {"mode": "none", "token": null, "headerName": null, "provider": null, "oauthAuthorizeUrl": null},
    "presetId": null, "providerFamily": null, "requiredScopes": [], "mutatingToolPrefixes": []
  })"));
  // The record keeps the entry as stored, including the number that was filtered out of args.
  EXPECT_EQ(c.raw, entry);
}

// The key is what the entry would be stored under in the map, and it matters when the entry has no
// usable id. Both entry and expected are JSON text.
struct EntryCase {
  const char* what;
  const char* key;
  const char* entry;
  const char* expected;  // the fields of describe() that this row is about
};

// Uses EXPECT and not ASSERT, so one run reports each differing field of each row. The row's text
// and the field name are added to the message because all rows fail on the same source line.
void check_entries(const std::vector<EntryCase>& cases) {
  for (const auto& row : cases) {
    const auto got = describe(mcp_server_config_from_entry(row.key, Json::parse(row.entry)));
    const Json expected = Json::parse(row.expected);
    // Only the keys of expected are visited, so a row says nothing about fields it leaves out.
    // Each key must be one that describe() writes, because looking it up in the const got cannot
    // add it.
    for (const auto& [field, value] : expected.items()) {
      EXPECT_EQ(got[field], value) << row.what << ": field " << field;
    }
  }
}

TEST(McpServerEntry, IdNameEnabledAndTexts) {
  check_entries({
      {"trimmed id and blank name", "k", R"({"id": " x ", "name": " \u00a0"})", R"({"id": "x", "name": "x"})"},
      {"blank id falls back to the key as stored", " k ", R"({"id": "  ", "name": " N "})",
       R"({"id": " k ", "name": "N"})"},
      {"id of the wrong type", "k", R"({"id": 7})", R"({"id": "k", "name": "k"})"},
      {"empty key without id", "", R"({})", R"({"id": "", "name": ""})"},
      {"enabled false", "k", R"({"enabled": false})", R"({"enabled": false})"},
      {"enabled as text", "k", R"({"enabled": "false"})", R"({"enabled": true})"},
      {"command trimmed", "k", R"({"command": "  npx \t"})", R"({"command": "npx"})"},
      {"blank command", "k", R"({"command": "   "})", R"({"command": ""})"},
      {"args not an array", "k", R"({"args": "a b"})", R"({"args": []})"},
      {"args kept as stored", "k", R"({"args": [" a ", null, ""]})", R"({"args": [" a ", ""]})"},
      {"cwd trimmed", "k", R"({"cwd": " /tmp "})", R"({"cwd": "/tmp"})"},
      {"blank cwd", "k", R"({"cwd": "  "})", R"({"cwd": null})"},
      {"env strings only, names sorted", "k", R"({"env": {"B": 2, "A": "1", "C": " x "}})",
       R"({"env": [["A", "1"], ["C", " x "]]})"},
      {"headers like env", "k", R"({"headers": {"X-Key": "v", "Y": null}})", R"({"headers": [["X-Key", "v"]]})"},
      {"env not an object", "k", R"({"env": [["A", "1"]]})", R"({"env": []})"},
      {"preset trimmed", "k", R"({"presetId": " gmail "})", R"({"presetId": "gmail"})"},
      {"scopes trimmed, blanks and non-texts dropped", "k", R"({"requiredScopes": [" mail.read ", "", " ", 3]})",
       R"({"requiredScopes": ["mail.read"]})"},
      {"mutating prefixes like scopes", "k", R"({"mutatingToolPrefixes": ["create_", " delete_ ", false]})",
       R"({"mutatingToolPrefixes": ["create_", "delete_"]})"},
  });
}

TEST(McpServerEntry, TimeoutIsClampedOrDefaulted) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 2000},
      {"1999", 2000},
      {"2000", 2000},
      {"30000", 30000},
      {"120000", 120000},
      {"120001", 120000},
      {"18446744073709551615", 120000},
      {"30000.5", 20000},
      {"30000.0", 20000},
      {"3e4", 20000},
      {"-5", 20000},
      {"\"30000\"", 20000},
      {"null", 20000},
      {"true", 20000},
  };
  for (const auto& [value, ms] : cases) {
    // The number is pasted in as text so that its spelling reaches the JSON parser; a C++ literal
    // would lose the difference between 30000 and 3e4.
    const Json entry = Json::parse(std::string(R"({"timeoutMs": )") + value + "}");
    EXPECT_EQ(mcp_server_config_from_entry("k", entry).timeout_ms, ms) << value;
  }
  // A missing member takes the same default as one of the wrong type.
  EXPECT_EQ(mcp_server_config_from_entry("k", Json::object()).timeout_ms, 20000u);
}

// A recognised transport wins over whatever else the entry holds, after trimming but with case
// respected; "sse" and "http" both end as streamable-http. Otherwise a url without a command gives
// streamable-http, and the rest gives stdio. The upper-case SSE row includes a command on purpose:
// inference then yields stdio, whereas with a url alone a recognised and an ignored value would
// look the same.
TEST(McpServerEntry, TransportInference) {
  check_entries({
      {"url only", "k", R"({"url": " https://h/mcp "})", R"({"url": "https://h/mcp", "transport": "streamable-http"})"},
      {"url and command", "k", R"({"url": "https://h/mcp", "command": "x"})", R"({"transport": "stdio"})"},
      {"neither", "k", R"({})", R"({"url": null, "transport": "stdio"})"},
      {"blank url", "k", R"({"url": "  "})", R"({"url": null, "transport": "stdio"})"},
      {"sse overrides a command", "k", R"({"command": "x", "transport": "sse"})",
       R"({"transport": "streamable-http"})"},
      {"http overrides a command", "k", R"({"command": "x", "url": "https://h", "transport": "http"})",
       R"({"transport": "streamable-http"})"},
      {"streamable-http", "k", R"({"transport": "streamable-http"})", R"({"transport": "streamable-http"})"},
      {"stdio overrides a url", "k", R"({"url": "https://h", "transport": " stdio "})", R"({"transport": "stdio"})"},
      {"upper-case SSE is not a transport", "k", R"({"url": "https://h", "command": "x", "transport": "SSE"})",
       R"({"transport": "stdio"})"},
      {"unknown transport keeps the inference", "k", R"({"url": "https://h", "transport": "websocket"})",
       R"({"transport": "streamable-http"})"},
      {"transport of the wrong type", "k", R"({"url": "https://h", "transport": 1})",
       R"({"transport": "streamable-http"})"},
  });
}

TEST(McpServerEntry, ServerAddressRecoveredFromTheAuthorizeUrl) {
  check_entries({
      {"last segment MCP in capitals", "k", R"({"auth": {"oauthAuthorizeUrl": " https://h.example/v1/MCP "}})",
       R"({"url": "https://h.example/v1/MCP", "transport": "streamable-http", "auth": {"mode": "none",
          "token": null, "headerName": null, "provider": null, "oauthAuthorizeUrl": null}})"},
      {"with a command", "k", R"({"command": "x", "auth": {"oauthAuthorizeUrl": "https://h/mcp"}})",
       R"({"url": "https://h/mcp", "transport": "stdio"})"},
      {"mcp in the middle", "k", R"({"auth": {"oauthAuthorizeUrl": "https://h/mcp/authorize"}})",
       R"({"url": "https://h/mcp/authorize"})"},
      {"path without an mcp segment", "k", R"({"auth": {"oauthAuthorizeUrl": "https://h/oauth/authorize"}})",
       R"({"url": null, "transport": "stdio"})"},
      {"mcp only as a word part", "k", R"({"auth": {"oauthAuthorizeUrl": "https://h/mcpx"}})", R"({"url": null})"},
      {"mcp only in the query", "k", R"({"auth": {"oauthAuthorizeUrl": "https://h/a?next=/mcp"}})", R"({"url": null})"},
      {"dot segments resolved away", "k", R"({"auth": {"oauthAuthorizeUrl": "https://h/mcp/.."}})", R"({"url": null})"},
      {"not an absolute URL", "k", R"({"auth": {"oauthAuthorizeUrl": "h.example/mcp"}})",
       R"({"url": null, "transport": "stdio"})"},
      {"invalid host", "k", R"({"auth": {"oauthAuthorizeUrl": "https://a b/mcp"}})", R"({"url": null})"},
      {"an explicit url wins", "k", R"({"url": "https://real", "auth": {"oauthAuthorizeUrl": "https://h/mcp"}})",
       R"({"url": "https://real"})"},
  });
}

// The provider and authorize URL survive only with a preset and a google or microsoft family.
// Without these both become null and clerk_oauth falls back to none, while a mode such as oauth is
// kept. The "oauth_" prefix is removed repeatedly, so " oauth_oauth_microsoft " ends as
// "microsoft". An unrecognised mode becomes none but leaves the token in place, as the "Bearer"
// row shows.
TEST(McpServerEntry, AuthAndTheProviderRule) {
  const char* preset_google =
      R"({"presetId": "gmail", "providerFamily": "google", "auth": {"mode": "clerk_oauth",
          "provider": "oauth_google", "oauthAuthorizeUrl": "https://accounts.example/authorize"}})";
  check_entries({
      {"preset with a brokered family keeps provider and mode", "k", preset_google,
       R"({"auth": {"mode": "clerk_oauth", "token": null, "headerName": null, "provider": "google",
          "oauthAuthorizeUrl": "https://accounts.example/authorize"}, "providerFamily": "google"})"},
      {"no preset", "k",
       R"({"providerFamily": "google", "auth": {"mode": "clerk_oauth", "provider": "oauth_google",
          "oauthAuthorizeUrl": "https://accounts.example/authorize"}})",
       R"({"auth": {"mode": "none", "token": null, "headerName": null, "provider": null, "oauthAuthorizeUrl": null}})"},
      {"custom family", "k",
       R"({"presetId": "x", "providerFamily": "custom", "auth": {"mode": "clerk_oauth", "provider": "google"}})",
       R"({"auth": {"mode": "none", "token": null, "headerName": null, "provider": null, "oauthAuthorizeUrl": null},
          "providerFamily": "custom"})"},
      {"other modes survive the rule", "k", R"({"auth": {"mode": "oauth", "provider": "google"}})",
       R"({"auth": {"mode": "oauth", "token": null, "headerName": null, "provider": null, "oauthAuthorizeUrl": null}})"},
      {"microsoft preset, prefix twice", "k",
       R"({"presetId": "m", "providerFamily": " microsoft ", "auth": {"provider": " oauth_oauth_microsoft "}})",
       R"({"providerFamily": "microsoft", "auth": {"mode": "none", "token": null, "headerName": null,
          "provider": "microsoft", "oauthAuthorizeUrl": null}})"},
      {"prefix alone leaves an empty provider", "k",
       R"({"presetId": "m", "providerFamily": "google", "auth": {"provider": "oauth_"}})",
       R"({"auth": {"mode": "none", "token": null, "headerName": null, "provider": "", "oauthAuthorizeUrl": null}})"},
      {"family in capitals", "k", R"({"providerFamily": "Google"})", R"({"providerFamily": null})"},
      {"family for code-built records only", "k", R"({"providerFamily": "chrome-devtools"})",
       R"({"providerFamily": null})"},
      {"mode in capitals", "k", R"({"auth": {"mode": "Bearer", "token": "t"}})",
       R"({"auth": {"mode": "none", "token": "t", "headerName": null, "provider": null, "oauthAuthorizeUrl": null}})"},
      {"bearer trimmed", "k", R"({"auth": {"mode": " bearer ", "token": " t "}})",
       R"({"auth": {"mode": "bearer", "token": "t", "headerName": null, "provider": null, "oauthAuthorizeUrl": null}})"},
      {"header mode", "k", R"({"auth": {"mode": "header", "token": "t", "headerName": " X-Api-Key "}})",
       R"({"auth": {"mode": "header", "token": "t", "headerName": "X-Api-Key", "provider": null,
          "oauthAuthorizeUrl": null}})"},
      {"blank and mistyped members", "k", R"({"auth": {"mode": 1, "token": "  ", "headerName": 5}})",
       R"({"auth": {"mode": "none", "token": null, "headerName": null, "provider": null, "oauthAuthorizeUrl": null}})"},
      {"auth not an object", "k", R"({"auth": "bearer"})",
       R"({"auth": {"mode": "none", "token": null, "headerName": null, "provider": null, "oauthAuthorizeUrl": null}})"},
  });
}

// An array counts as a non-object here and is skipped like text, numbers and null. An empty key is
// no reason to skip: its entry stays, with an empty id.
TEST(McpServerMap, SkipsEntriesThatAreNotObjects) {
  const auto servers =
      mcp_server_configs_from_map(Json::parse(R"({"t": "text", "n": 1, "z": null, "a": [], "ok": {}, "": {}})"));
  EXPECT_EQ(ids_of(servers), (std::vector<std::string>{"", "ok"}));
  // A top-level value that is not an object gives an empty list, not an error.
  EXPECT_TRUE(mcp_server_configs_from_map(Json::array()).empty());
}

// In the first case k2 and k3 both compare as "alpha", so they stay in key order ahead of "beta".
// In the omega case both names start with the same letter once lowered, so "a" against "b" decides
// and k2 leads. Without Unicode lowering, the capital's UTF-8 bytes CE A9 would sort before CF 89
// and put k1 first.
TEST(McpServerMap, SortsByLowerCasedNameKeepingKeyOrderForTies) {
  struct Case {
    const char* what;
    const char* map;
    std::vector<std::string> order;  // ids
  } cases[] = {
      {"ASCII case ties keep key order",
       R"({"k1": {"name": "beta"}, "k2": {"name": "alpha"}, "k3": {"name": "Alpha"}})",
       {"k2", "k3", "k1"}},
      {"a prefix sorts first", R"({"k1": {"name": "ab"}, "k2": {"name": "a"}})", {"k2", "k1"}},
      {"name falls back to the id", R"({"b": {}, "k": {"id": "a"}})", {"a", "b"}},
      // Lower-cased Greek capital omega (U+03A9) is omega, sorted with the small letters.
      {"Unicode lower case", R"({"k1": {"name": "\u03a9B"}, "k2": {"name": "\u03c9a"}})", {"k2", "k1"}},
      // Bytes, not collation: accented letters come after z.
      {"byte order", R"({"k1": {"name": "\u00c9mile"}, "k2": {"name": "zed"}})", {"k2", "k1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(mcp_server_configs_from_map(Json::parse(c.map))), c.order) << c.what;
}

// Normalised keys replace the stored ones, so a timeoutMs of 5 is listed as 2000 and env is an
// object again, without the number. Unknown keys such as custom pass through, and so do presetId,
// providerFamily, requiredScopes and mutatingToolPrefixes in their stored form. Auth is rebuilt
// from the record's own members and not merged, which leaves out refreshToken, expiresAt, clientId
// and clientSecret.
TEST(McpListedServer, NormalisedKeysOverTheStoredEntry) {
  const Json entry = Json::parse(R"({
    "name": " Mail ", "url": "https://h/mcp", "timeoutMs": 5, "custom": {"x": 1},
    "presetId": " p ", "providerFamily": "Google", "requiredScopes": [" a ", 5], "mutatingToolPrefixes": "x",
    "env": {"A": "1", "B": 2}, "headers": {"H": "v"}, "cwd": "  ",
    "auth": {"mode": "bearer", "token": "t", "refreshToken": "r", "expiresAt": 1, "clientId": "c", "clientSecret": "s"}
  })");
  const Json listed = mcp_listed_server(mcp_server_config_from_entry("mail", entry));
  EXPECT_EQ(listed, Json::parse(R"({
    "id": "mail", "name": "Mail", "enabled": true, "transport": "streamable-http", "command": "", "args": [],
    "cwd": null, "env": {"A": "1"}, "url": "https://h/mcp", "headers": {"H": "v"}, "timeoutMs": 2000,
    "auth": {"mode": "bearer", "token": "t", "headerName": null, "provider": null, "oauthAuthorizeUrl": null},
    "custom": {"x": 1}, "presetId": " p ", "providerFamily": "Google", "requiredScopes": [" a ", 5],
    "mutatingToolPrefixes": "x"
  })"));
}

// The inner mcpServers is unwrapped only if it is an object; with the value 5 it counts as an
// ordinary entry of a bare map. A missing servers member means an empty map, but one that is
// present and null is an error.
TEST(McpServersUpdateMap, PayloadForms) {
  struct Case {
    const char* payload;
    const char* map;  // nullptr: the command's error
  } cases[] = {
      {R"({"servers": {"mcpServers": {"a": {}}}})", R"({"a": {}})"},
      {R"({"servers": {"a": {}}})", R"({"a": {}})"},
      {R"({"servers": {"mcpServers": 5, "b": {}}})", R"({"mcpServers": 5, "b": {}})"},
      {R"({"servers": {}})", R"({})"},
      {R"({})", R"({})"},
      {R"(null)", R"({})"},
      {R"({"servers": []})", nullptr},
      {R"({"servers": null})", nullptr},
      {R"({"servers": "{}"})", nullptr},
  };
  for (const auto& c : cases) {
    const auto map = mcp_servers_update_map(Json::parse(c.payload));
    // The ASSERT in each branch stops the test before error() or the value is read from a result
    // in the other state.
    if (c.map == nullptr) {
      ASSERT_FALSE(map.ok()) << c.payload;
      EXPECT_EQ(map.error(), "mcp.servers.update expects an object or an object with mcpServers.");
    } else {
      ASSERT_TRUE(map.ok()) << c.payload;
      EXPECT_EQ(*map, Json::parse(c.map)) << c.payload;
    }
  }
}

// An application over a temporary folder; the runtime folder is <tmp>/runtime.
class McpStoreFiles : public ::testing::Test {
 protected:
  McpStoreFiles()
      : shell_(std::make_shared<FakeShell>(tmp_.path())), app_(shell_, std::make_shared<os::AsyncRuntime>()) {}

  fs::path runtime() const { return tmp_.path() / "runtime"; }
  fs::path mcp_json() const { return runtime() / "mcp.json"; }
  fs::path settings_json() const { return runtime() / "settings.json"; }

  // The parent folder is created first because an output stream cannot create it. Opening
  // truncates, so the loops below can write one document over another. The temporary stream closes
  // at the end of the statement, so the bytes are on file before the application reads them.
  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) { return testing::slurp(path); }

  // Declaration order matters: shell_ is built from the path of tmp_, and app_ from shell_.
  // Destruction runs in reverse, so the application is gone before its folder object.
  TempDir tmp_;
  std::shared_ptr<FakeShell> shell_;
  app::App app_;
};

TEST_F(McpStoreFiles, FreshFolderCreatesAnEmptyStore) {
  const auto servers = parse_mcp_server_configs(app_);
  ASSERT_TRUE(servers.ok()) << servers.error();
  EXPECT_TRUE(servers->empty());
  EXPECT_EQ(Json::parse(read(mcp_json())), Json::parse(R"({"mcpServers": {}})"));
  // The settings document is created with its defaults on the way.
  EXPECT_TRUE(Json::parse(read(settings_json())).contains("siteUrl"));
}

// Blank files and valid JSON that is not an object count as having no store, and the servers are
// copied from the settings. Text that fails to parse is treated differently; see
// BrokenStoreFailsEveryOperationAndStaysAsItIs.
TEST_F(McpStoreFiles, UnusableStoreIsRebuiltFromTheSettings) {
  const std::pair<const char*, const char*> stores[] = {
      {"missing", nullptr}, {"empty", ""},     {"blank", " \n\t "}, {"array", "[1, 2]"},
      {"number", "42"},     {"text", "\"x\""}, {"null", "null"},
  };
  for (const auto& [what, bytes] : stores) {
    // The previous pass has rebuilt the store, so it must go before a row that expects none.
    // Removing a file that does not exist is not an error.
    fs::remove(mcp_json());
    if (bytes != nullptr) write(mcp_json(), bytes);
    write(settings_json(), R"({"mcpServers": {"fs": {"command": "npx"}}})");
    const auto servers = parse_mcp_server_configs(app_);
    ASSERT_TRUE(servers.ok()) << what << ": " << servers.error();
    EXPECT_EQ(ids_of(*servers), std::vector<std::string>{"fs"}) << what;
    EXPECT_EQ(Json::parse(read(mcp_json())), Json::parse(R"({"mcpServers": {"fs": {"command": "npx"}}})")) << what;
  }
}

TEST_F(McpStoreFiles, SettingsWithoutAServersObjectGiveAnEmptyStore) {
  write(settings_json(), R"({"mcpServers": ["fs"]})");
  const auto value = read_mcp_servers_value(app_);
  ASSERT_TRUE(value.ok()) << value.error();
  // The call returns the inner map, while the file on disk holds it wrapped in mcpServers.
  EXPECT_EQ(*value, Json::object());
  EXPECT_EQ(Json::parse(read(mcp_json())), Json::parse(R"({"mcpServers": {}})"));
}

// An object under mcpServers makes its siblings irrelevant, so "ignored" is not listed. Otherwise
// the whole document is the map, and its non-object values are skipped.
TEST_F(McpStoreFiles, AcceptedDocumentFormsAreReadAndLeftAlone) {
  struct Case {
    const char* what;
    const char* bytes;
    std::vector<std::string> ids;
  } cases[] = {
      {"wrapped, compact", R"({"mcpServers":{}})", {}},
      {"wrapped", R"({"mcpServers": {"a": {}, "b": 1}, "ignored": {}})", {"a"}},
      {"bare map", R"({"fs": {"command": "npx"}, "web": {"url": "https://h/mcp"}})", {"fs", "web"}},
      {"non-object mcpServers is one more (skipped) entry", R"({"mcpServers": 5, "x": {}})", {"x"}},
  };
  for (const auto& c : cases) {
    write(mcp_json(), c.bytes);
    const auto servers = parse_mcp_server_configs(app_);
    ASSERT_TRUE(servers.ok()) << c.what << ": " << servers.error();
    EXPECT_EQ(ids_of(*servers), c.ids) << c.what;
    // Compares raw bytes, not parsed JSON, so even a rewrite that only changed the spacing would
    // fail.
    EXPECT_EQ(read(mcp_json()), c.bytes) << c.what;
  }
  // Nothing needed the settings document.
  EXPECT_FALSE(fs::exists(settings_json()));
}

// The text is cut off in the middle of a value. It must not be replaced from the settings, since
// that would discard whatever the file still holds.
TEST_F(McpStoreFiles, BrokenStoreFailsEveryOperationAndStaysAsItIs) {
  const std::string broken = R"({"mcpServers": {"a": )";
  write(mcp_json(), broken);
  const std::string prefix = "Failed to parse " + mcp_json().string() + ": ";
  // The calls run one after another on the same file, so a later one would also notice if an
  // earlier one had repaired or replaced it.
  const std::string errors[] = {
      read_mcp_servers_value(app_).error(),
      parse_mcp_server_configs(app_).error(),
      mcp_find_server(app_, "a").error(),
      mcp_open_config(app_).error(),
  };
  for (const auto& e : errors) {
    EXPECT_TRUE(e.starts_with(prefix)) << e;
    // The prefix alone is not enough; the parser's own message has to follow it.
    EXPECT_GT(e.size(), prefix.size()) << "the cause is missing: " << e;
  }
  EXPECT_EQ(read(mcp_json()), broken);
  EXPECT_FALSE(fs::exists(settings_json()));
}

TEST_F(McpStoreFiles, UnreadableStoreFails) {
  // A folder in place of the file makes reading fail even for a privileged user, whom permission
  // bits might not stop.
  fs::create_directories(mcp_json());
  const auto servers = parse_mcp_server_configs(app_);
  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error(), "Failed to read " + mcp_json().string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(mcp_json()));
}

TEST_F(McpStoreFiles, RuntimeFolderErrorsPassThrough) {
  // Set after app_ was built, which works because the application shares this shell object.
  shell_->fail_local_data_dir("no data folder");
  const std::string expected = "Failed to resolve local app data dir: no data folder";
  EXPECT_EQ(parse_mcp_server_configs(app_).error(), expected);
  EXPECT_EQ(mcp_find_server(app_, "a").error(), expected);
  EXPECT_EQ(mcp_open_config(app_).error(), expected);
}

// The id is compared exactly with the normalised one. The entry k3 is therefore found as "spaced"
// but not as " spaced ", and "k1" is unknown because that entry has an id of its own. For the
// repeated id, k2 wins since its name "a" sorts before "b".
TEST_F(McpStoreFiles, FindServerById) {
  write(mcp_json(), R"({"mcpServers": {
    "k1": {"id": "dup", "name": "b", "command": "second"},
    "k2": {"id": "dup", "name": "a", "command": "first"},
    "k3": {"id": " spaced ", "command": "s"}
  }})");
  const auto dup = mcp_find_server(app_, "dup");
  ASSERT_TRUE(dup.ok()) << dup.error();
  EXPECT_EQ(dup->command, "first");  // first in sorted order, not in key order
  const auto spaced = mcp_find_server(app_, "spaced");
  ASSERT_TRUE(spaced.ok()) << spaced.error();
  EXPECT_EQ(spaced->command, "s");

  for (const char* unknown : {"nope", " spaced ", "DUP", "k1", ""}) {
    const auto missing = mcp_find_server(app_, unknown);
    ASSERT_FALSE(missing.ok()) << unknown;
    EXPECT_EQ(missing.error(), std::string("Unknown MCP server '") + unknown + "'");
  }
}

using testing::FakeOpener;

TEST_F(McpStoreFiles, OpenConfigCreatesTheFileAndOpensIt) {
  // The fake opener is built from this guard, so the guard must be declared first and outlive it.
  EnvGuard env;
  FakeOpener opener(env);
  const auto opened = mcp_open_config(app_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, (Json{{"ok", true}, {"path", mcp_json().string()}}));
  EXPECT_EQ(Json::parse(read(mcp_json())), Json::parse(R"({"mcpServers": {}})"));
  // The path must arrive as a single argument, with nothing before or after it.
  EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{mcp_json().string()});
}

TEST_F(McpStoreFiles, OpenConfigReportsAMissingOpener) {
  EnvGuard env;
  TempDir empty;
  // PATH names a folder that exists but is empty, so no opener can be found there. The system's
  // text for a missing file then ends the error message.
  env.set("PATH", empty.path().string());
  const auto opened = mcp_open_config(app_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Failed to open " + mcp_json().string() + ": No such file or directory");
}

}  // namespace
}  // namespace velkor::mcp
