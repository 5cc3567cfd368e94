/*
 * Lists the tools of configured MCP servers and runs single tool calls on them, over stdio or a
 * remote transport. A listing walks the enabled servers one by one, probes each, turns its raw
 * entries into descriptors and collects failures as text beside the tools, so one failing server
 * does not hide the others. A call passes the permission gate, looks up the server, sends one
 * request and reduces the reply to data, an ok flag and readable output. Both paths record
 * outcomes in the runtime status table, and a remote server is initialized before its request goes
 * out.
 */
#include "mcp/tools.h"

#include <utility>

#include "common/text.h"
#include "mcp/runtime_status.h"
#include "mcp/stdio_transport.h"
#include "store/permissions.h"

namespace velkor::mcp {
namespace {

constexpr const char* kListingDenied = "MCP servers permission is denied.";

struct PrefixGroup {
  std::string_view prefix;
  std::string_view group;
};

// Capability groups a tool that names none gets from its name's beginning (case-sensitive).
constexpr PrefixGroup kCapabilityGroups[] = {
    {"gmail.", "email"}, {"outlook.", "email"},    {"calendar.", "calendar"},
    {"drive.", "files"}, {"sharepoint.", "files"},
};

// Replaces invalid UTF-8 with U+FFFD; the default handler would throw, and this text comes from a
// server.
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

bool text_blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

std::string in_quotes(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted.append(text);
  quoted += '\'';
  return quoted;
}

bool listing_denied(const app::App& app, const McpPermissionChecks& checks) {
  // Checked first, so the stored permissions are not read when auto-approve is on. An empty
  // function counts as off.
  if (checks.global_auto_approve && checks.global_auto_approve()) return false;
  // Only "denied" stops a listing: an unreadable document, a missing member and "prompt" list.
  const auto permissions = store::read_permissions(app);
  if (!permissions.ok()) return false;
  const Json* state = json_member(*permissions, "mcpServers");
  return state != nullptr && state->is_string() && state->get_ref<const std::string&>() == store::kPermissionDenied;
}

Result<std::vector<Json>> probe(const app::App& app, const McpServerConfig& server) {
  if (mcp_is_remote_transport(server)) return mcp_tools_list_for_remote_server(app, server);
  return mcp_tools_list_for_stdio_server(server);
}

// The whole reply of one tools/call on the server, or the error text to record and return.
Result<Json> call_server(const app::App& app, const McpServerConfig& server, const std::string& tool_name,
                         const McpParams& params) {
  if (mcp_is_remote_transport(server)) {
    if (text_blank(server.url)) return err("MCP server " + in_quotes(server.name) + " has no URL configured");
    // A failed handshake returns here, so tools/call is not sent.
    TRY_VOID(mcp_remote_initialize(app, server));
    return mcp_remote_request_with_reinitialize(app, server, "call-1", "tools/call", params);
  }
  if (is_blank(server.command)) return err("MCP server " + in_quotes(server.name) + " has no command configured");
  const auto timeout = mcp_call_timeout();
  // Built up front because the exchange returns this text as its error when the bound passes, for
  // example "MCP server 'files' tool 'read' timed out after 120s".
  const std::string timeout_text = "MCP server " + in_quotes(server.name) + " tool " + in_quotes(tool_name) +
                                   " timed out after " + std::to_string(timeout.count()) + "s";
  return mcp_stdio_exchange(server, timeout, "call-1", "tools/call", params, timeout_text);
}

}  // namespace

std::string mcp_reachable_message(std::uint64_t tool_count) {
  return "Reachable. Discovered " + std::to_string(tool_count) + " tool" + (tool_count == 1 ? "" : "s") + ".";
}

std::optional<Json> mcp_tool_descriptor(const McpServerConfig& server, const Json& tool) {
  const Json* raw_name = json_member(tool, "name");
  if (raw_name == nullptr || !raw_name->is_string()) return std::nullopt;
  // Trimmed before any comparison, so " gmail.send " is listed as "gmail.send" and still matches
  // the "gmail." prefix below.
  const std::string name(trim_unicode(raw_name->get_ref<const std::string&>()));
  if (name.empty()) return std::nullopt;

  const Json* read_only = json_member(tool, "readOnly");
  const Json* stated_approval = json_member(tool, "requiresApproval");
  bool requires_approval = stated_approval != nullptr && stated_approval->is_boolean() && stated_approval->get<bool>();
  // A match can only raise the flag: with the prefix "drive.delete", the tool "drive.delete_file"
  // needs approval even if the server states false.
  for (const auto& prefix : server.mutating_tool_prefixes) {
    if (name.starts_with(prefix)) requires_approval = true;
  }

  std::string capability_group;
  // A stated text wins even when it is empty; the table is consulted only when the member is
  // missing or not a text. "calendar.create" then gets "calendar", while "Calendar.create" keeps
  // an empty group.
  if (const Json* stated = json_member(tool, "capabilityGroup"); stated != nullptr && stated->is_string()) {
    capability_group = stated->get<std::string>();
  } else {
    for (const auto& [prefix, group] : kCapabilityGroups) {
      if (name.starts_with(prefix)) {
        capability_group = group;
        break;
      }
    }
  }
  const Json* description = json_member(tool, "description");
  const Json* input_schema = json_member(tool, "inputSchema");
  return Json{
      {"capabilityGroup", capability_group},
      {"description", description != nullptr && description->is_string() ? *description : Json("")},
      {"inputSchema", input_schema != nullptr ? *input_schema : Json::object()},
      {"name", name},
      {"readOnly", read_only != nullptr && read_only->is_boolean() && read_only->get<bool>()},
      {"requiresApproval", requires_approval},
      {"serverId", server.id},
      {"serverName", server.name},
  };
}

std::vector<Json> mcp_tools_from_reply(const Json& reply) {
  const Json* result = json_member(reply, "result");
  const Json* tools = result != nullptr ? json_member(*result, "tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return {};
  // Copies the entries, so the vector stays valid after the reply is destroyed.
  return std::vector<Json>(tools->begin(), tools->end());
}

Result<Json> mcp_tools_list(const app::App& app, const McpPermissionChecks& checks) {
  // A denial is a successful result carrying an error line, returned before the registry is read.
  if (listing_denied(app, checks)) return Json{{"errors", Json::array({kListingDenied})}, {"tools", Json::array()}};
  TRY(const auto servers, parse_mcp_server_configs(app));
  Json errors = Json::array();
  Json tools = Json::array();
  for (const auto& server : servers) {
    if (!server.enabled) continue;
    std::optional<std::string> config_fault;
    if (mcp_is_remote_transport(server)) {
      if (text_blank(server.url)) config_fault = server.name + ": Remote server is missing URL.";
    } else if (is_blank(server.command)) {
      config_fault = server.name + ": Local stdio server is missing command.";
    }
    if (config_fault) {
      // Recorded before the push below, which moves the text away.
      mcp_record_runtime_status(server, false, kStateError, 0, *config_fault);
      errors.push_back(std::move(*config_fault));
      continue;
    }
    // Probes run in sequence, so their waits add up: three hung stdio servers can hold a listing
    // for about 66 seconds at 22 each.
    auto found = probe(app, server);
    if (!found.ok()) {
      mcp_record_runtime_status(server, false, kStateError, 0, found.error());
      errors.push_back(server.name + " (" + server.id + "): " + found.error());
      continue;
    }
    // The count covers the raw entries. If one of five has a blank name, the status says five
    // while four descriptors are added.
    mcp_record_runtime_status(server, true, kStateActive, found->size(), mcp_reachable_message(found->size()));
    for (const auto& entry : *found) {
      if (auto descriptor = mcp_tool_descriptor(server, entry)) tools.push_back(std::move(*descriptor));
    }
  }
  return Json{{"errors", std::move(errors)}, {"tools", std::move(tools)}};
}

Result<std::vector<Json>> mcp_tools_list_for_stdio_server(const McpServerConfig& server) {
  const std::string timeout_text = "MCP server " + in_quotes(server.name) + " timed out during tool discovery after " +
                                   std::to_string(kMcpDiscoveryTimeout.count()) + "s";
  TRY(const Json reply,
      mcp_stdio_exchange(server, kMcpDiscoveryTimeout, "tools-1", "tools/list", Json::object(), timeout_text));
  return mcp_tools_from_reply(reply);
}

Result<std::vector<Json>> mcp_tools_list_for_remote_server(const app::App& app, const McpServerConfig& server,
                                                           McpRemoteFailureInfo* failure) {
  // The same failure record goes to the handshake and the request, so the caller can learn the
  // HTTP status whichever of them failed.
  TRY_VOID(mcp_remote_initialize(app, server, failure));
  TRY(const Json reply,
      mcp_remote_request_with_reinitialize(app, server, "tools-1", "tools/list", Json::object(), failure));
  return mcp_tools_from_reply(reply);
}

std::chrono::seconds mcp_call_timeout() {
#ifdef VELKOR_TEST_HOOKS
  // Lets tests see a hung call end without waiting two minutes; release builds never read it.
  if (const auto seconds = positive_decimal_from_environment("VELKOR_TEST_MCP_CALL_TIMEOUT_S")) {
    return std::chrono::seconds(*seconds);
  }
#endif
  return kMcpCallTimeout;
}

Result<Json> mcp_tool_call(const app::App& app, const McpPermissionChecks& checks, std::string_view server_id,
                           const std::string& tool_name, const Json& arguments) {
  // The gate runs before the lookup, so a refused caller does not learn whether the server id
  // exists.
  TRY_VOID(checks.require_not_denied());
  TRY(const McpServerConfig server, mcp_find_server(app, server_id));
  if (!server.enabled) {
    mcp_record_runtime_status(server, false, kStateInactive, 0, "Server is disabled. Enable it before calling tools.");
    return err("MCP server " + in_quotes(server.name) + " is disabled");
  }
  // The arguments are written to the server where the caller holds them: a copy in a new object
  // would wait with the call as long as the server takes.
  auto reply = call_server(app, server, tool_name, McpParams::tool_call(arguments, tool_name));
  if (!reply.ok()) {
    mcp_record_runtime_status(server, false, kStateError, 0, reply.error());
    return err(std::move(reply).error());
  }
  // Stays null when the reply is not an object or has no "result"; otherwise the value is moved
  // out of the reply, which avoids copying a large result.
  Json result = nullptr;
  if (reply->is_object()) {
    if (const auto found = reply->find("result"); found != reply->end()) result = std::move(*found);
  }
  const Json* is_error = json_member(result, "isError");
  // Only a boolean true marks a failed tool; a missing isError or the text "true" leaves ok true.
  const bool tool_ok = !(is_error != nullptr && is_error->is_boolean() && is_error->get<bool>());
  mcp_record_runtime_status(server, true, kStateActive, 1,
                            "Tool call " + in_quotes(tool_name) + " completed successfully.");
  // Must come before the return, which moves result into the answer and leaves nothing to read.
  std::string output = mcp_result_output(result);
  return Json{{"data", std::move(result)}, {"ok", tool_ok}, {"output", std::move(output)}};
}

std::string mcp_result_output(const Json& result) {
  if (const Json* content = json_member(result, "content"); content != nullptr && content->is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& item : *content) {
      // Items without text, such as images, are skipped: ["a", {"type": "image"}, {"text": "b"}]
      // gives "a" and "b" on two lines.
      const Json* text = item.is_string() ? &item : json_member(item, "text");
      if (text == nullptr || !text->is_string()) continue;
      // Tracks whether an item was taken rather than whether joined is empty, so a leading empty
      // text keeps its line break and content holding only an empty text yields "" instead of
      // falling through to the later rules.
      if (any) joined += '\n';
      joined += text->get_ref<const std::string&>();
      any = true;
    }
    if (any) return joined;
  }
  if (const Json* text = json_member(result, "text"); text != nullptr && text->is_string())
    return text->get<std::string>();
  if (const Json* structured = json_member(result, "structuredContent"); structured != nullptr)
    return pretty(*structured);
  if (result.is_null()) return "MCP tool completed.";
  return pretty(result);
}

// The reference points into args or at the static empty object, so args must outlive its use;
// passing a temporary would leave it dangling.
const Json& delegated_tool_arguments(const Json& args) {
  static const Json kEmpty = Json::object();
  const Json* chosen = json_member(args, "arguments");
  if (chosen == nullptr) chosen = json_member(args, "args");
  return chosen != nullptr && chosen->is_object() ? *chosen : kEmpty;
}

}  // namespace velkor::mcp
