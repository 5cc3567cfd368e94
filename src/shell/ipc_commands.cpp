#include "shell/ipc_commands.h"

#include <array>
#include <string>

#include "common/lazy_library.h"
#include "ipc/ipc_args.h"
#include "router/router.h"
#include "shell/call_answers.h"
#include "shell/command_bodies.h"

namespace velkor::shell {
namespace {

enum class Runs { Main, Task, Blocking };

// Main-thread bodies answer before the handler returns; task bodies run on the task pool and
// answer when their work is done. A blocking body is called on the main thread only to hand the
// whole call, its arguments unread, to a blocking-pool thread, which reads them, does the work and
// sends the answer itself: one hand-off between threads per call.
using Body = void (*)(app::App& app, app::IpcCall& call);

struct Command {
  std::string_view name;
  Runs runs;
  Body body;  // nullptr while the command is not part of this build: it stays unregistered
};

// Runs a body; a library it needed that cannot be loaded fails this one call with the text that
// names the library and its package, and the host goes on serving.
void run_body(Body body, app::App& app, app::IpcCall& call) {
  try {
    body(app, call);
  } catch (const LibraryUnavailable& e) {
    if (call.reply) call.reply->reject(e.what());
  }
}

}  // namespace

// Hands the router call to a blocking-pool thread, which reads its request, runs it and answers;
// a job that aborted answers with the run time's description instead of taking the host down.
void desktop_invoke_command(app::App& app, app::IpcCall& call) {
  auto reply = call.reply;
  answer_from_blocking_job(
      app, std::move(reply),
      [&app, call = std::move(call)]() mutable -> Result<Json> {
        auto request =
            ipc::take_required_arg<router::DesktopInvokeRequest>(call, "request", router::read_desktop_invoke_request);
        if (!request.ok()) return err(std::move(request).error());
        return router::desktop_invoke_sync(app, std::move(request).value());
      },
      "desktop_invoke task panicked: ");
}

namespace {

constexpr std::array<Command, 28> kCommands = {{
    {"desktop_invoke", Runs::Blocking, desktop_invoke_command},
    {"desktop_bootstrap", Runs::Main, desktop_bootstrap_command},
    {"console_start", Runs::Main, console_start_command},
    {"console_write", Runs::Main, console_write_command},
    {"console_stop", Runs::Main, console_stop_command},
    {"console_resize", Runs::Main, console_resize_command},
    {"console_list", Runs::Main, console_list_command},
    {"byok_secret_set", Runs::Main, byok_secret_set_command},
    {"byok_secret_get", Runs::Main, byok_secret_get_command},
    {"byok_secret_delete", Runs::Main, byok_secret_delete_command},
    {"browser_mcp_start", Runs::Main, browser_mcp_start_command},
    {"browser_mcp_stop", Runs::Main, browser_mcp_stop_command},
    {"browser_mcp_status", Runs::Main, browser_mcp_status_command},
    {"browser_mcp_call", Runs::Task, browser_mcp_call_command},
    {"browser_profile_export", Runs::Task, browser_profile_export_command},
    {"browser_profile_import", Runs::Task, browser_profile_import_command},
    {"browser_profile_pick_import", Runs::Task, browser_profile_pick_import_command},
    {"browser_profile_reset", Runs::Task, browser_profile_reset_command},
    {"desktop_list_windows", Runs::Main, desktop_list_windows_command},
    {"desktop_capture_screen", Runs::Main, desktop_capture_screen_command},
    {"desktop_get_focus_window", Runs::Main, desktop_get_focus_window_command},
    {"desktop_input_policy_get", Runs::Task, desktop_input_policy_get_command},
    {"desktop_input_policy_set", Runs::Task, desktop_input_policy_set_command},
    {"screen_control_cursor_set_active", Runs::Main, screen_control_cursor_set_active_command},
    {"desktop_restart_as_administrator", Runs::Main, desktop_restart_as_administrator_command},
    {"updater_check", Runs::Task, updater_check_command},
    {"updater_download", Runs::Task, updater_download_command},
    {"updater_download_and_install", Runs::Task, updater_download_and_install_command},
}};

}  // namespace

bool invoke_handler(app::App& app, app::IpcCall& call) {
  for (const auto& c : kCommands) {
    if (c.name != call.command) continue;
    if (c.body == nullptr) return false;
    if (c.runs == Runs::Main && !app.shell().on_main_thread()) {
      // Read on another of the socket's threads: the body still runs on the main thread, after
      // those of the connection's earlier calls carried there.
      app.shell().run_on_main_thread(
          [&app, body = c.body, call = std::move(call)]() mutable { run_body(body, app, call); });
    } else if (c.runs != Runs::Task) {
      run_body(c.body, app, call);
    } else {
      app.runtime().spawn([&app, body = c.body, call = std::move(call)]() mutable { run_body(body, app, call); });
    }
    return true;
  }
  return false;
}

std::vector<std::string_view> ipc_command_names() {
  std::vector<std::string_view> out;
  for (const auto& c : kCommands) out.push_back(c.name);
  return out;
}

}  // namespace velkor::shell
