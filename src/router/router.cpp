/*
 * Turns a desktop invoke request into one handler call and passes back that handler's result. A
 * raw JSON value is first read into a command name and a payload; the name is then looked up in a
 * constant table through an index grouped by length, and the handler found runs on the calling
 * thread. Handlers come in two forms, one borrowing the payload and one taking it over, and the
 * dispatch tells them apart by which pointer of the table entry is set. The name listing and the
 * availability check read the same table, so they follow it without upkeep of their own.
 */
#include "router/router.h"

#include <array>
#include <utility>

#include "ipc/ipc_args.h"
#include "router/handlers.h"

namespace velkor::router {
namespace {

struct Entry {
  // The handler's signature alone picks the constructor: a function reading `const Json&` lands in
  // `handler`, one taking `Json` by value in `taking`. The table rows therefore look the same for
  // both forms.
  constexpr Entry(std::string_view n, Handler h) : name(n), handler(h) {}
  constexpr Entry(std::string_view n, TakingHandler t) : name(n), taking(t) {}
  std::string_view name;
  // At most one of the two; neither while the command's handler is not part of this build.
  Handler handler = nullptr;
  TakingHandler taking = nullptr;
};

// The full command surface. A name whose handler is not built yet stays listed, so it answers
// the same "Unsupported desktop command" text as any unknown name.
constexpr std::array<Entry, 92> kCommands = {{
    {"worker.start", worker_start},
    {"worker.stop", worker_stop},
    {"worker.guardrails.update", worker_guardrails_update},
    {"worker.input.takeover", worker_input_takeover},
    {"worker.screen.subscribe", worker_screen_subscribe},
    {"worker.tool.call", worker_tool_call},
    {"worker.logs", worker_logs},
    {"worker.approval.resolve", worker_approval_resolve},
    {"agent.getLogs", agent_get_logs},
    {"agent.listActive", agent_list_active},
    {"agent.loadState", agent_load_state},
    {"agent.saveState", agent_save_state},
    {"board.archive", board_archive},
    {"board.create", board_create},
    {"board.delete", board_delete},
    {"board.deleteLocal", board_delete},
    {"board.list", board_list},
    {"board.load", board_load},
    {"board.rename", board_rename},
    {"board.saveLayout", board_save_layout},
    {"board.updateRunState", board_update_run_state},
    {"workspace.archive", workspace_archive},
    {"workspace.create", workspace_create},
    {"workspace.delete", workspace_delete},
    {"workspace.list", workspace_list},
    {"workspace.listDir", workspace_list_dir},
    {"workspace.loadSkills", workspace_load_skills},
    {"workspace.loadState", workspace_load_state},
    {"workspace.open", workspace_open},
    {"workspace.readDataUrl", workspace_read_data_url},
    {"workspace.readFile", workspace_read_file},
    {"workspace.remove", workspace_delete},
    {"workspace.rename", workspace_rename},
    {"workspace.saveScheduledTask", workspace_save_scheduled_task},
    {"workspace.saveSkills", workspace_save_skills},
    {"workspace.saveState", workspace_save_state},
    {"settings.read", settings_read},
    {"settings.write", settings_write},
    {"scheduledTasks.list", scheduled_tasks_list},
    {"scheduledTasks.saveAll", scheduled_tasks_save_all},
    {"skills.deleteFile", skills_delete_file},
    {"skills.getDir", skills_get_dir},
    {"skills.listFiles", skills_list_files},
    {"skills.readFile", skills_read_file},
    {"skills.writeFile", skills_write_file},
    {"memory.deleteEntry", memory_delete_entry},
    {"memory.loadBank", memory_load_bank},
    {"memory.saveEntries", memory_save_entries},
    {"system.arch", system_arch},
    {"system.getHostname", system_get_hostname},
    {"system.getPlatform", system_get_platform},
    {"system.listDir", system_list_dir},
    {"system.readDataUrl", system_read_data_url},
    {"system.readFile", system_read_file},
    {"system.roots", system_roots},
    {"artifact.open", artifact_open},
    {"artifact.reveal", artifact_reveal},
    {"auth.exchangeCode", auth_exchange_code},
    {"auth.signOut", auth_sign_out},
    {"auth.startEmbeddedLogin", auth_start_embedded_login},
    {"auth.updateSessionToken", auth_update_session_token},
    {"mcp.config.open", mcp_config_open},
    {"mcp.oauth.callback", mcp_oauth_callback},
    {"mcp.server.auth", mcp_server_auth},
    {"mcp.server.start", mcp_server_start},
    {"mcp.servers.list", mcp_servers_list},
    {"mcp.servers.status", mcp_servers_status},
    {"mcp.servers.update", mcp_servers_update},
    {"mcp.tool.call", mcp_tool_call},
    {"mcp.tools.list", mcp_tools_list},
    {"byok.fetch", byok_fetch},
    {"permissions.list", permissions_list},
    {"permissions.system.openAccessibilitySettings", permissions_system_open_accessibility_settings},
    {"permissions.system.openScreenRecordingSettings", permissions_system_open_screen_recording_settings},
    {"permissions.system.requestAccessibility", permissions_system_request_accessibility},
    {"permissions.system.requestScreenRecording", permissions_system_request_screen_recording},
    {"permissions.system.status", permissions_system_status},
    {"permissions.update", permissions_update},
    {"desktop.act", zizudi_command<"desktop.act">},
    {"desktop.capabilities", zizudi_command<"desktop.capabilities">},
    {"desktop.captureScreen", desktop_capture_screen},
    {"desktop.crop", zizudi_command<"desktop.crop">},
    {"desktop.getFocusWindow", desktop_get_focus_window},
    {"desktop.inspect", zizudi_command<"desktop.inspect">},
    {"desktop.listWindows", desktop_list_windows},
    {"desktop.live.health", zizudi_command<"desktop.live.health">},
    {"desktop.observe", zizudi_command<"desktop.observe">},
    {"desktop.query", zizudi_command<"desktop.query">},
    {"desktop.transaction", zizudi_command<"desktop.transaction">},
    {"desktop.watch", zizudi_command<"desktop.watch">},
    {"tray.updateStatus", tray_update_status},
    {"app.acknowledgeQuit", app_acknowledge_quit},
}};

// These bounds must match the shortest and longest names in kCommands: "board.list" has 10
// characters, "permissions.system.openScreenRecordingSettings" has 46. A new name outside them
// needs them widened: a shorter one would never be found, and a longer one would index past the
// end of by_length.
constexpr size_t kMinNameLength = 10;
constexpr size_t kMaxNameLength = 46;

// Names grouped by length, so a lookup costs one length test and a few whole-name comparisons.
struct LengthIndex {
  // Indexed by the length itself, hence the + 1: length 46 needs slot 46. The pointers stay valid
  // because kCommands lives as long as the program.
  std::array<std::vector<const Entry*>, kMaxNameLength + 1> by_length;
  LengthIndex() {
    for (const auto& e : kCommands) by_length[e.name.size()].push_back(&e);
  }
};

// Returns the entry whose name matches exactly, case included, or null. An entry may come back
// with neither pointer set, so callers must test the pointers too.
const Entry* find_entry(std::string_view name) {
  // Also keeps the index access below in range. "test.fail", with 9 characters, leaves here and
  // can only be answered by the test hook.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  // Built once, by the first lookup that passes the length test; the language makes that
  // initialisation safe when several threads arrive together, and afterwards the index is only
  // read.
  static const LengthIndex index;
  for (const Entry* e : index.by_length[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

}  // namespace

// Takes the value by copy or move so that the payload can be moved out of it. Keys other than
// "command" and "payload" are ignored in the object form, and a missing payload stays null in both
// forms.
Result<DesktopInvokeRequest> read_desktop_invoke_request(Json value) {
  DesktopInvokeRequest request;
  if (value.is_object()) {
    const Json* command = json_member(value, "command");
    if (command == nullptr) return err("missing field `command`");
    if (!command->is_string()) return err(ipc::invalid_type_reason(*command, "a string"));
    request.command = command->get<std::string>();
    // Found through a mutable iterator, since moving from a const pointer would copy the payload
    // after all.
    if (const auto payload = value.find("payload"); payload != value.end()) request.payload = std::move(*payload);
    return request;
  }
  if (value.is_array()) {
    if (value.empty()) return err("invalid length 0, expected struct DesktopInvokeRequest with 2 elements");
    // The length is judged before the element types, so [1, 2, 3] reports "invalid length 3" and
    // not the wrong type of its first element.
    if (value.size() > 2)
      return err("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    if (!value[0].is_string()) return err(ipc::invalid_type_reason(value[0], "a string"));
    request.command = value[0].get<std::string>();
    if (value.size() == 2) request.payload = std::move(value[1]);
    return request;
  }
  return err(ipc::invalid_type_reason(value, "struct DesktopInvokeRequest"));
}

// Owns the request for the whole call, so a handler that borrows the payload can read it until it
// returns.
Result<Json> desktop_invoke_sync(app::App& app, DesktopInvokeRequest request) {
  Handler handler = nullptr;
  if (const Entry* e = find_entry(request.command)) {
    // The payload is given away here, so this branch must return at once: nothing after it may
    // read request.payload.
    if (e->taking != nullptr) return e->taking(app, std::move(request.payload));
    handler = e->handler;
  }
#ifdef VELKOR_TEST_HOOKS
  // Asked only when the table gave no handler, so a test command cannot replace a working one.
  if (handler == nullptr) handler = test_command(request.command);
#endif
  if (handler == nullptr) return err("Unsupported desktop command: " + request.command);
  return handler(app, request.payload);
}

// Lists names whose handler is absent as well; command_available tells those apart. The views
// point into the table's string literals and never expire.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& e : kCommands) out.push_back(e.name);
  return out;
}

// Looks at the table alone, so a test command answers false even in a build where
// desktop_invoke_sync would run it.
bool command_available(std::string_view name) {
  const Entry* e = find_entry(name);
  return e != nullptr && (e->handler != nullptr || e->taking != nullptr);
}

}  // namespace velkor::router
