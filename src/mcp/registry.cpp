#include "mcp/registry.h"

#include <algorithm>

#include "common/text.h"
#include "common/unicode_case.h"
#include "mcp/url_path.h"
#include "store/documents.h"
#include "store/mcp_store.h"
#include "store/opener.h"
#include "store/path_lock.h"
#include "store/settings.h"

namespace velkor::mcp {
namespace {

constexpr std::string_view kOauthPrefix = "oauth_";

// The member as trimmed text when it is a string with something besides white space in it.
std::optional<std::string> non_blank_text(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> string_elements(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Trimmed string elements, blank ones dropped.
std::vector<std::string> trimmed_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& element : string_elements(object, key)) {
    const std::string_view trimmed = trim_unicode(element);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// String members as they are stored; the object's own key order is ascending byte order.
TextPairs text_pairs(const Json& object, std::string_view key) {
  TextPairs out;
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [name, member] : value->items()) {
    if (member.is_string()) out.emplace_back(name, member.get<std::string>());
  }
  return out;
}

std::uint64_t timeout_ms(const Json& entry) {
  const Json* value = json_member(entry, "timeoutMs");
  if (value == nullptr) return kDefaultTimeoutMs;
  std::uint64_t ms = 0;
  if (value->is_number_unsigned()) {
    ms = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    ms = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    return kDefaultTimeoutMs;
  }
  return std::clamp(ms, kMinTimeoutMs, kMaxTimeoutMs);
}

McpAuthConfig auth_config(const Json& auth) {
  McpAuthConfig out;
  if (!auth.is_object()) return out;
  if (auto mode = non_blank_text(auth, "mode")) {
    if (*mode == "bearer" || *mode == "header" || *mode == "oauth" || *mode == "clerk_oauth") out.mode = *mode;
  }
  out.token = non_blank_text(auth, "token");
  out.header_name = non_blank_text(auth, "headerName");
  if (auto provider = non_blank_text(auth, "provider")) {
    std::string_view rest = *provider;
    while (rest.starts_with(kOauthPrefix)) rest.remove_prefix(kOauthPrefix.size());
    out.provider = std::string(rest);
  }
  out.oauth_authorize_url = non_blank_text(auth, "oauthAuthorizeUrl");
  return out;
}

// Some entries carry the server's own address in the authorize-URL field only; an absolute URL
// whose path names an MCP endpoint is then taken as the server address.
bool looks_like_mcp_endpoint(const std::string& url) {
  auto path = absolute_url_path(url);
  if (!path) return false;
  for (char& c : *path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return path->ends_with("/mcp") || path->find("/mcp/") != std::string::npos;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json pairs_object(const TextPairs& pairs) {
  Json out = Json::object();
  for (const auto& [name, value] : pairs) out[name] = value;
  return out;
}

}  // namespace

McpServerConfig mcp_server_config_from_entry(std::string_view key, const Json& entry) {
  McpServerConfig c;
  c.id = non_blank_text(entry, "id").value_or(std::string(key));
  c.name = non_blank_text(entry, "name").value_or(c.id);
  if (const Json* enabled = json_member(entry, "enabled"); enabled != nullptr && enabled->is_boolean()) {
    c.enabled = enabled->get<bool>();
  }
  if (const Json* command = json_member(entry, "command"); command != nullptr && command->is_string()) {
    c.command = std::string(trim_unicode(command->get_ref<const std::string&>()));
  }
  c.args = string_elements(entry, "args");
  c.cwd = non_blank_text(entry, "cwd");
  c.env = text_pairs(entry, "env");
  c.url = non_blank_text(entry, "url");
  c.headers = text_pairs(entry, "headers");
  c.timeout_ms = timeout_ms(entry);
  const Json* auth = json_member(entry, "auth");
  c.auth = auth_config(auth != nullptr ? *auth : Json());
  c.preset_id = non_blank_text(entry, "presetId");
  if (auto family = non_blank_text(entry, "providerFamily")) {
    if (*family == "microsoft" || *family == "google" || *family == "custom") c.provider_family = std::move(family);
  }
  c.required_scopes = trimmed_list(entry, "requiredScopes");
  c.mutating_tool_prefixes = trimmed_list(entry, "mutatingToolPrefixes");

  if (!c.url && c.auth.oauth_authorize_url && looks_like_mcp_endpoint(*c.auth.oauth_authorize_url)) {
    c.url = c.auth.oauth_authorize_url;
  }
  // A server with an address is remote unless a command is given to start it locally.
  c.transport = (c.url && c.command.empty()) ? kTransportStreamableHttp : kTransportStdio;
  if (auto transport = non_blank_text(entry, "transport")) {
    if (*transport == "stdio") {
      c.transport = kTransportStdio;
    } else if (*transport == "streamable-http" || *transport == "http" || *transport == "sse") {
      c.transport = kTransportStreamableHttp;
    }
  }

  // Provider sign-in through the backend exists only for the Microsoft and Google presets; any
  // other entry keeps neither a provider nor an authorize URL, and cannot ask for that sign-in.
  const bool brokered_preset = c.preset_id && (c.provider_family == "microsoft" || c.provider_family == "google");
  if (!brokered_preset) {
    c.auth.provider.reset();
    c.auth.oauth_authorize_url.reset();
    if (c.auth.mode == "clerk_oauth") c.auth.mode = "none";
  }
  c.raw = entry;
  return c;
}

void mcp_sort_servers(std::vector<McpServerConfig>& servers) {
  std::vector<std::pair<std::string, McpServerConfig>> keyed;
  keyed.reserve(servers.size());
  for (auto& server : servers) keyed.emplace_back(unicode_to_lower(server.name), std::move(server));
  // std::string compares bytes as unsigned values, which is UTF-8 code point order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  servers.clear();
  for (auto& [_, server] : keyed) servers.push_back(std::move(server));
}

std::vector<McpServerConfig> mcp_server_configs_from_map(const Json& servers) {
  std::vector<McpServerConfig> out;
  if (!servers.is_object()) return out;
  for (const auto& [key, entry] : servers.items()) {
    if (entry.is_object()) out.push_back(mcp_server_config_from_entry(key, entry));
  }
  mcp_sort_servers(out);
  return out;
}

Result<Json> read_mcp_servers_value(const app::App& app) {
  TRY(auto path, store::mcp_config_path(app));
  {
    TRY(auto stored, store::read_json(path));
    if (stored && stored->is_object()) return store::mcp_servers_from_document(*stored);
  }

  // Missing, blank or not an object: rebuild it from the settings document. The settings are
  // read before taking this file's lock, so the lock order stays settings -> mcp.json, the order
  // in which a settings save rewrites this file.
  TRY(Json settings, store::read_or_default(app, "settings.json", store::settings_default()));
  const Json* from_settings = json_member(settings, "mcpServers");
  Json servers = (from_settings != nullptr && from_settings->is_object()) ? *from_settings : Json::object();

  const store::PathLock lock(path);
  // Another command may have written the file meanwhile; its document wins over the rebuild.
  TRY(auto stored, store::read_json(path));
  if (stored && stored->is_object()) return store::mcp_servers_from_document(*stored);
  TRY_VOID(store::write_json(path, store::mcp_document_from_servers(servers)));
  return servers;
}

Result<std::vector<McpServerConfig>> parse_mcp_server_configs(const app::App& app) {
  TRY(Json servers, read_mcp_servers_value(app));
  return mcp_server_configs_from_map(servers);
}

Result<McpServerConfig> mcp_find_server(const app::App& app, std::string_view id) {
  TRY(auto servers, parse_mcp_server_configs(app));
  for (auto& server : servers) {
    if (server.id == id) return std::move(server);
  }
  return err("Unknown MCP server '" + std::string(id) + "'");
}

Json mcp_listed_server(const McpServerConfig& server) {
  Json out = server.raw.is_object() ? server.raw : Json::object();
  out["id"] = server.id;
  out["name"] = server.name;
  out["enabled"] = server.enabled;
  out["transport"] = server.transport;
  out["command"] = server.command;
  out["args"] = server.args;
  out["cwd"] = optional_text(server.cwd);
  out["env"] = pairs_object(server.env);
  out["url"] = optional_text(server.url);
  out["headers"] = pairs_object(server.headers);
  out["timeoutMs"] = server.timeout_ms;
  out["auth"] = Json{
      {"mode", server.auth.mode},
      {"token", optional_text(server.auth.token)},
      {"headerName", optional_text(server.auth.header_name)},
      {"provider", optional_text(server.auth.provider)},
      {"oauthAuthorizeUrl", optional_text(server.auth.oauth_authorize_url)},
  };
  return out;
}

Result<Json> mcp_open_config(const app::App& app) {
  // The file has to exist before an editor is pointed at it.
  TRY_VOID(read_mcp_servers_value(app));
  TRY(auto path, store::mcp_config_path(app));
  TRY_VOID(store::open_path(path.string()));
  return Json{{"ok", true}, {"path", path.string()}};
}

Result<Json> mcp_servers_update_map(const Json& payload) {
  const Json* servers = json_member(payload, "servers");
  if (servers == nullptr) return Json::object();
  if (!servers->is_object()) return err("mcp.servers.update expects an object or an object with mcpServers.");
  if (const Json* wrapped = json_member(*servers, "mcpServers"); wrapped != nullptr && wrapped->is_object()) {
    return *wrapped;
  }
  return *servers;
}

}  // namespace velkor::mcp
