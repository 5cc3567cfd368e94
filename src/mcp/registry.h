// The configured MCP servers as normalised records: every stored entry of "mcp.json" turned into
// an McpServerConfig with defaults, limits and transport inference applied, the listing form the
// front end shows, lookup by id, and opening the file for hand edits. Nothing is cached: each call
// reads "mcp.json" again, so a hand edit applies to the next operation.
// Thread-safety: any thread; the only write (building a missing "mcp.json" from the settings)
// holds the document's path lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::mcp {

inline constexpr const char* kTransportStdio = "stdio";
inline constexpr const char* kTransportStreamableHttp = "streamable-http";

inline constexpr std::uint64_t kDefaultTimeoutMs = 20000;
inline constexpr std::uint64_t kMinTimeoutMs = 2000;
inline constexpr std::uint64_t kMaxTimeoutMs = 120000;

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// How requests to a server authenticate. `mode` is "none", "bearer", "header", "oauth" or
// "clerk_oauth".
struct McpAuthConfig {
  std::string mode = "none";
  std::optional<std::string> token;
  std::optional<std::string> header_name;
  // Without the "oauth_" prefixes; may be present and empty.
  std::optional<std::string> provider;
  std::optional<std::string> oauth_authorize_url;
};

// One normalised server entry. Records from the store carry a timeout within
// kMinTimeoutMs..kMaxTimeoutMs and a provider family of "microsoft", "google" or "custom";
// records built in code may carry their own values.
struct McpServerConfig {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string transport = kTransportStdio;  // kTransportStdio or kTransportStreamableHttp
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  TextPairs env;  // ascending byte order of the names
  std::optional<std::string> url;
  TextPairs headers;  // ascending byte order of the names
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  McpAuthConfig auth;
  std::optional<std::string> preset_id;
  std::optional<std::string> provider_family;
  std::vector<std::string> required_scopes;
  std::vector<std::string> mutating_tool_prefixes;
  Json raw = Json::object();  // the stored entry, unchanged
};

// The servers map of "mcp.json". A missing or blank file, or one holding JSON that is not an
// object, is (re)built from the settings document's "mcpServers" first. Errors: those of the
// runtime folder, of reading "mcp.json" ("Failed to read ..." / "Failed to parse ...", the file
// then left as it is), of reading the settings document and of writing "mcp.json".
Result<Json> read_mcp_servers_value(const app::App& app);

// The records of a servers map, entries that are not objects skipped, sorted by name
// (see mcp_sort_servers). Never fails.
std::vector<McpServerConfig> mcp_server_configs_from_map(const Json& servers);

// One record from one map member; `key` is the member's key, the id when the entry has none.
McpServerConfig mcp_server_config_from_entry(std::string_view key, const Json& entry);

// Stable sort by the lower-cased name (Unicode lower case, compared byte by byte).
void mcp_sort_servers(std::vector<McpServerConfig>& servers);

// The records of "mcp.json", sorted; errors of read_mcp_servers_value only.
Result<std::vector<McpServerConfig>> parse_mcp_server_configs(const app::App& app);

// The first record (in sorted order) whose id is exactly `id`.
// Error: "Unknown MCP server '{id}'", or the parser's.
Result<McpServerConfig> mcp_find_server(const app::App& app, std::string_view id);

// The form the front end lists: the stored entry with the normalised fields set over it and
// "auth" reduced to its five public members, so stored secrets such as refresh tokens and client
// secrets never leave the host this way.
Json mcp_listed_server(const McpServerConfig& server);

// Makes sure "mcp.json" exists, then opens it with the desktop's default application.
// Answers {"ok": true, "path": path}; errors of the read and "Failed to open {path}: {cause}".
Result<Json> mcp_open_config(const app::App& app);

// The new servers map carried by an update payload {"servers": map or {"mcpServers": map}}; a
// missing "servers" means {}. Error: "mcp.servers.update expects an object or an object with
// mcpServers." when "servers" is there but not an object.
Result<Json> mcp_servers_update_map(const Json& payload);

}  // namespace velkor::mcp
