// Declarations of the router's command handlers, one group per file in this folder.
// Each handler runs on the caller's blocking-pool thread and keeps no state of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "router/router.h"

namespace velkor::router {

// system.* host facts
Result<Json> system_arch(app::App& app, const Json& payload);
Result<Json> system_get_hostname(app::App& app, const Json& payload);
Result<Json> system_get_platform(app::App& app, const Json& payload);

// agent.*
Result<Json> agent_get_logs(app::App& app, const Json& payload);
Result<Json> agent_list_active(app::App& app, const Json& payload);
Result<Json> agent_load_state(app::App& app, const Json& payload);
Result<Json> agent_save_state(app::App& app, const Json& payload);

// board.*
Result<Json> board_archive(app::App& app, const Json& payload);
Result<Json> board_create(app::App& app, const Json& payload);
Result<Json> board_delete(app::App& app, const Json& payload);  // also "board.deleteLocal"
Result<Json> board_list(app::App& app, const Json& payload);
Result<Json> board_load(app::App& app, const Json& payload);
Result<Json> board_rename(app::App& app, const Json& payload);
Result<Json> board_save_layout(app::App& app, const Json& payload);
Result<Json> board_update_run_state(app::App& app, const Json& payload);

// workspace.*
Result<Json> workspace_archive(app::App& app, const Json& payload);
Result<Json> workspace_create(app::App& app, const Json& payload);
Result<Json> workspace_delete(app::App& app, const Json& payload);  // also "workspace.remove"
Result<Json> workspace_list(app::App& app, const Json& payload);
Result<Json> workspace_load_skills(app::App& app, const Json& payload);
Result<Json> workspace_load_state(app::App& app, const Json& payload);
Result<Json> workspace_open(app::App& app, const Json& payload);
Result<Json> workspace_rename(app::App& app, const Json& payload);
Result<Json> workspace_save_scheduled_task(app::App& app, const Json& payload);
Result<Json> workspace_save_skills(app::App& app, const Json& payload);
Result<Json> workspace_save_state(app::App& app, const Json& payload);

// settings.*
Result<Json> settings_read(app::App& app, const Json& payload);
Result<Json> settings_write(app::App& app, const Json& payload);

// skills.*
Result<Json> skills_delete_file(app::App& app, const Json& payload);
Result<Json> skills_get_dir(app::App& app, const Json& payload);
Result<Json> skills_list_files(app::App& app, const Json& payload);
Result<Json> skills_read_file(app::App& app, const Json& payload);
Result<Json> skills_write_file(app::App& app, const Json& payload);

// memory.*
Result<Json> memory_delete_entry(app::App& app, const Json& payload);
Result<Json> memory_load_bank(app::App& app, const Json& payload);
Result<Json> memory_save_entries(app::App& app, const Json& payload);

// permissions.*
Result<Json> permissions_list(app::App& app, const Json& payload);
Result<Json> permissions_update(app::App& app, const Json& payload);

// scheduledTasks.*
Result<Json> scheduled_tasks_list(app::App& app, const Json& payload);
Result<Json> scheduled_tasks_save_all(app::App& app, const Json& payload);

// worker lifecycle
Result<Json> worker_start(app::App& app, const Json& payload);
Result<Json> worker_stop(app::App& app, const Json& payload);
Result<Json> worker_guardrails_update(app::App& app, const Json& payload);
Result<Json> worker_input_takeover(app::App& app, const Json& payload);
Result<Json> worker_screen_subscribe(app::App& app, const Json& payload);

// mcp.*
Result<Json> mcp_config_open(app::App& app, const Json& payload);
Result<Json> mcp_oauth_callback(app::App& app, const Json& payload);
Result<Json> mcp_server_auth(app::App& app, const Json& payload);
Result<Json> mcp_server_start(app::App& app, const Json& payload);
Result<Json> mcp_servers_list(app::App& app, const Json& payload);
Result<Json> mcp_servers_status(app::App& app, const Json& payload);
Result<Json> mcp_servers_update(app::App& app, const Json& payload);
Result<Json> mcp_tool_call(app::App& app, const Json& payload);
Result<Json> mcp_tools_list(app::App& app, const Json& payload);

// auth.*
Result<Json> auth_exchange_code(app::App& app, const Json& payload);
Result<Json> auth_sign_out(app::App& app, const Json& payload);
Result<Json> auth_start_embedded_login(app::App& app, const Json& payload);
Result<Json> auth_update_session_token(app::App& app, const Json& payload);

// worker tools
Result<Json> worker_tool_call(app::App& app, const Json& payload);
Result<Json> worker_logs(app::App& app, const Json& payload);
Result<Json> worker_approval_resolve(app::App& app, const Json& payload);

// file browser
Result<Json> system_roots(app::App& app, const Json& payload);
Result<Json> system_list_dir(app::App& app, const Json& payload);
Result<Json> system_read_file(app::App& app, const Json& payload);
Result<Json> system_read_data_url(app::App& app, const Json& payload);
Result<Json> workspace_list_dir(app::App& app, const Json& payload);
Result<Json> workspace_read_file(app::App& app, const Json& payload);
Result<Json> workspace_read_data_url(app::App& app, const Json& payload);
Result<Json> artifact_open(app::App& app, const Json& payload);
Result<Json> artifact_reveal(app::App& app, const Json& payload);

// byok.fetch: the bring-your-own-key relay
Result<Json> byok_fetch(app::App& app, const Json& payload);

// tray.*
Result<Json> tray_update_status(app::App& app, const Json& payload);

// permissions.system.* and desktop.*
Result<Json> permissions_system_status(app::App& app, const Json& payload);
Result<Json> permissions_system_request_accessibility(app::App& app, const Json& payload);
Result<Json> permissions_system_request_screen_recording(app::App& app, const Json& payload);
Result<Json> permissions_system_open_accessibility_settings(app::App& app, const Json& payload);
Result<Json> permissions_system_open_screen_recording_settings(app::App& app, const Json& payload);
Result<Json> desktop_get_focus_window(app::App& app, const Json& payload);
Result<Json> desktop_list_windows(app::App& app, const Json& payload);
Result<Json> desktop_capture_screen(app::App& app, const Json& payload);
// Hands a ZizuDI command to the desktop runtime by its name, with the payload (moved) as the request.
Result<Json> desktop_runtime_command(app::App& app, std::string_view name, Json payload);

// A command name fixed at compile time, so one handler template can serve several table rows.
template <std::size_t N>
struct FixedCommandName {
  constexpr FixedCommandName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// The handler of one ZizuDI row: its own name and the payload go to the desktop runtime unchanged,
// handed over rather than copied.
template <FixedCommandName Name>
Result<Json> zizudi_command(app::App& app, Json payload) {
  return desktop_runtime_command(app, Name.view(), std::move(payload));
}

// app.acknowledgeQuit: the front end's answer to the quit handshake (see quit_commands.h)
Result<Json> app_acknowledge_quit(app::App& app, const Json& payload);

#ifdef VELKOR_TEST_HOOKS
// Commands that exist only in test builds, to drive the frame itself.
Handler test_command(std::string_view name);
#endif

}  // namespace velkor::router
