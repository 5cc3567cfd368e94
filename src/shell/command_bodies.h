// Bodies of the IPC commands, grouped by the file that holds them. Main-thread bodies answer
// before they return; task bodies run on the task pool.
#pragma once

#include "app/app.h"
#include "app/window_shell.h"

namespace velkor::shell {

// main thread
void desktop_bootstrap_command(app::App& app, app::IpcCall& call);
// These bodies do their work on the main thread itself, so a slow step in one of them holds up the
// windows and the other calls waiting for that thread.
void console_start_command(app::App& app, app::IpcCall& call);
void console_write_command(app::App& app, app::IpcCall& call);
void console_stop_command(app::App& app, app::IpcCall& call);
void console_resize_command(app::App& app, app::IpcCall& call);
void console_list_command(app::App& app, app::IpcCall& call);
// The three keychain bodies take the application handle only to fit the signature that the command
// table stores; they don't use it.
void byok_secret_set_command(app::App& app, app::IpcCall& call);
void byok_secret_get_command(app::App& app, app::IpcCall& call);
void byok_secret_delete_command(app::App& app, app::IpcCall& call);
// Start, stop and status only read their arguments on the main thread. Once those are accepted,
// the answer comes later from a blocking-pool thread, so a return from the body does not mean the
// call is answered.
void browser_mcp_start_command(app::App& app, app::IpcCall& call);
void browser_mcp_stop_command(app::App& app, app::IpcCall& call);
void browser_mcp_status_command(app::App& app, app::IpcCall& call);
void desktop_list_windows_command(app::App& app, app::IpcCall& call);
void desktop_capture_screen_command(app::App& app, app::IpcCall& call);
// Rejects each call with a fixed text.
void desktop_get_focus_window_command(app::App& app, app::IpcCall& call);
void screen_control_cursor_set_active_command(app::App& app, app::IpcCall& call);
void desktop_restart_as_administrator_command(app::App& app, app::IpcCall& call);

// task
void desktop_invoke_command(app::App& app, app::IpcCall& call);
// The call lives in the closure that invoke_handler spawns, so this reference must not be kept
// past the body; work that outlasts it needs its own copy of the reply pointer.
void browser_mcp_call_command(app::App& app, app::IpcCall& call);
void browser_profile_export_command(app::App& app, app::IpcCall& call);
void browser_profile_import_command(app::App& app, app::IpcCall& call);
void browser_profile_pick_import_command(app::App& app, app::IpcCall& call);
void browser_profile_reset_command(app::App& app, app::IpcCall& call);
void desktop_input_policy_get_command(app::App& app, app::IpcCall& call);
void desktop_input_policy_set_command(app::App& app, app::IpcCall& call);
void updater_check_command(app::App& app, app::IpcCall& call);
void updater_download_command(app::App& app, app::IpcCall& call);
void updater_download_and_install_command(app::App& app, app::IpcCall& call);

}  // namespace velkor::shell
