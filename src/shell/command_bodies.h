// Bodies of the IPC commands, grouped by the file that holds them. Main-thread bodies answer
// before they return; task bodies run on the task pool.
#pragma once

#include "app/app.h"
#include "app/window_shell.h"

namespace velkor::shell {

// main thread
void desktop_bootstrap_command(platform::App& app, platform::IpcCall& call);
void console_start_command(platform::App& app, platform::IpcCall& call);
void console_write_command(platform::App& app, platform::IpcCall& call);
void console_stop_command(platform::App& app, platform::IpcCall& call);
void console_resize_command(platform::App& app, platform::IpcCall& call);
void console_list_command(platform::App& app, platform::IpcCall& call);
void byok_secret_set_command(platform::App& app, platform::IpcCall& call);
void byok_secret_get_command(platform::App& app, platform::IpcCall& call);
void byok_secret_delete_command(platform::App& app, platform::IpcCall& call);
void browser_mcp_start_command(platform::App& app, platform::IpcCall& call);
void browser_mcp_stop_command(platform::App& app, platform::IpcCall& call);
void browser_mcp_status_command(platform::App& app, platform::IpcCall& call);
void desktop_list_windows_command(platform::App& app, platform::IpcCall& call);
void desktop_capture_screen_command(platform::App& app, platform::IpcCall& call);
void desktop_get_focus_window_command(platform::App& app, platform::IpcCall& call);
void screen_control_cursor_set_active_command(platform::App& app, platform::IpcCall& call);
void desktop_restart_as_administrator_command(platform::App& app, platform::IpcCall& call);

// task
void desktop_invoke_command(platform::App& app, platform::IpcCall& call);
void browser_mcp_call_command(platform::App& app, platform::IpcCall& call);
void browser_profile_export_command(platform::App& app, platform::IpcCall& call);
void browser_profile_import_command(platform::App& app, platform::IpcCall& call);
void browser_profile_pick_import_command(platform::App& app, platform::IpcCall& call);
void browser_profile_reset_command(platform::App& app, platform::IpcCall& call);
void desktop_input_policy_get_command(platform::App& app, platform::IpcCall& call);
void desktop_input_policy_set_command(platform::App& app, platform::IpcCall& call);
void updater_check_command(platform::App& app, platform::IpcCall& call);
void updater_download_command(platform::App& app, platform::IpcCall& call);
void updater_download_and_install_command(platform::App& app, platform::IpcCall& call);

}  // namespace velkor::shell
