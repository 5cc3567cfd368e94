// IPC commands that run at once on the main thread.
#include <cstdint>
#include <optional>
#include <string>

#include "browser/runtime_control.h"
#include "console/console_commands.h"
#include "desktop/desktop_control.h"
#include "ipc/ipc_args.h"
#include "shell/browser_gate.h"
#include "shell/call_answers.h"
#include "shell/command_bodies.h"
#include "store/bootstrap.h"
#include "store/keychain_secrets.h"

namespace velkor::shell {

void desktop_bootstrap_command(app::App& app, app::IpcCall& call) { answer(call, store::desktop_bootstrap(app)); }

// The || chain reads the arguments in order and stops at the first refusal. If "cwd" is refused,
// for example, read_arg has already rejected the call with that error, "shell" and the rest are
// never read, and no console starts. The bare return is therefore enough, and answering again
// there would be a second reply to the same call.
void console_start_command(app::App& app, app::IpcCall& call) {
  std::string board;
  console::ConsoleSessionOptions options;
  if (!read_arg(call, ipc::arg_text(call, "boardId"), board) ||
      !read_arg(call, ipc::arg_opt_text(call, "cwd"), options.cwd) ||
      !read_arg(call, ipc::arg_opt_text(call, "shell"), options.shell) ||
      !read_arg(call, ipc::arg_opt_text(call, "title"), options.title) ||
      !read_arg(call, ipc::arg_opt_text(call, "command"), options.command) ||
      !read_arg(call, ipc::arg_opt_text(call, "ownerAgentId"), options.owner_agent_id)) {
    return;
  }
  answer(call, console::console_start(app, board, options));
}

// The session may be left out, and its absence is passed on as an empty optional for console_write
// to resolve. read_arg deduces one type from both the reader's result and the local, so an
// optional argument needs a std::optional local and a required one a plain local.
void console_write_command(app::App& app, app::IpcCall& call) {
  std::string board, data;
  std::optional<std::string> session;
  if (!read_arg(call, ipc::arg_text(call, "boardId"), board) ||
      !read_arg(call, ipc::arg_opt_text(call, "sessionId"), session) ||
      !read_arg(call, ipc::arg_text(call, "data"), data)) {
    return;
  }
  answer_null(call, console::console_write(app, board, session, data));
}

// Both the session and the signal are optional and go on unchanged; no default is chosen here.
// Success carries no data, so the call resolves with null.
void console_stop_command(app::App& app, app::IpcCall& call) {
  std::string board;
  std::optional<std::string> session, signal;
  if (!read_arg(call, ipc::arg_text(call, "boardId"), board) ||
      !read_arg(call, ipc::arg_opt_text(call, "sessionId"), session) ||
      !read_arg(call, ipc::arg_opt_text(call, "signal"), signal)) {
    return;
  }
  answer_null(call, console::console_stop(app, board, session, signal));
}

// Unlike write and stop, a resize must name its session. The zeros in cols and rows are never used
// as a size: either read_arg overwrites both or the body returns before console_resize is reached.
void console_resize_command(app::App& app, app::IpcCall& call) {
  std::string board, session;
  std::uint16_t cols = 0, rows = 0;
  if (!read_arg(call, ipc::arg_text(call, "boardId"), board) ||
      !read_arg(call, ipc::arg_text(call, "sessionId"), session) || !read_arg(call, ipc::arg_u16(call, "cols"), cols) ||
      !read_arg(call, ipc::arg_u16(call, "rows"), rows)) {
    return;
  }
  answer_null(call, console::console_resize(app, board, session, cols, rows));
}

// An absent board is not an error here; it reaches console_list as an empty optional.
void console_list_command(app::App& app, app::IpcCall& call) {
  std::optional<std::string> board;
  if (!read_arg(call, ipc::arg_opt_text(call, "boardId"), board)) return;
  answer(call, console::console_list(app, board));
}

// The keychain commands take no application handle: the credential store is the user's, not the host's.
void byok_secret_set_command(app::App&, app::IpcCall& call) {
  std::string service, account, secret;
  if (!read_arg(call, ipc::arg_text(call, "service"), service) ||
      !read_arg(call, ipc::arg_text(call, "account"), account) ||
      !read_arg(call, ipc::arg_text(call, "secret"), secret)) {
    return;
  }
  answer_null(call, store::byok_secret_set(service, account, secret));
}

// Has three outcomes, so it answers by hand instead of through answer: an error rejects, a stored
// secret resolves as JSON text, and a missing one resolves with null. The caller can thus tell
// "nothing stored" from a failed lookup.
void byok_secret_get_command(app::App&, app::IpcCall& call) {
  std::string service, account;
  if (!read_arg(call, ipc::arg_text(call, "service"), service) ||
      !read_arg(call, ipc::arg_text(call, "account"), account)) {
    return;
  }
  auto secret = store::byok_secret_get(service, account);
  if (!secret.ok()) {
    call.reply->reject(secret.error());
  } else if (secret.value()) {
    // The branch tests whether a secret is present, not what it contains, so an empty stored text
    // still resolves as text and not as null.
    call.reply->resolve(Json(*secret.value()));
  } else {
    call.reply->resolve(nullptr);
  }
}

void byok_secret_delete_command(app::App&, app::IpcCall& call) {
  std::string service, account;
  if (!read_arg(call, ipc::arg_text(call, "service"), service) ||
      !read_arg(call, ipc::arg_text(call, "account"), account)) {
    return;
  }
  answer_null(call, store::byok_secret_delete(service, account));
}

// The browser runtime bodies read their arguments here and run on the blocking pool: a stop may
// wait for a whole start of the same id, and a status probes a bridge over loopback, which must
// not hold up the windows and every other IPC client.
constexpr const char* kBrowserPanicked = "Panicked: ";

// Only "mode" is required. The arguments are read before the hand-off because the job runs after
// this body may have returned: it owns the moved request, while the reply is shared through its
// pointer. The application is captured by reference and must outlive the job.
void browser_mcp_start_command(app::App& app, app::IpcCall& call) {
  browser::BrowserStartRequest request;
  if (!read_arg(call, ipc::arg_opt_text(call, "sessionId"), request.session_id) ||
      !read_arg(call, ipc::arg_text(call, "mode"), request.mode) ||
      !read_arg(call, ipc::arg_opt_text(call, "cdpEndpoint"), request.cdp_endpoint) ||
      !read_arg(call, ipc::arg_opt_text(call, "userDataDir"), request.user_data_dir) ||
      !read_arg(call, ipc::arg_opt_text(call, "profileDirectory"), request.profile_directory) ||
      !read_arg(call, ipc::arg_opt_bool(call, "autoConnect"), request.auto_connect) ||
      !read_arg(call, ipc::arg_opt_bool(call, "visible"), request.visible)) {
    return;
  }
  answer_from_blocking_job(
      app, call,
      [&app, request = std::move(request)] {
        // Building the gate checks nothing yet; the permission is read each time the gate is
        // called, on the thread that calls it.
        return browser::browser_mcp_start(app, browser_automation_gate(app), request);
      },
      kBrowserPanicked);
}

void browser_mcp_stop_command(app::App& app, app::IpcCall& call) {
  std::optional<std::string> session;
  if (!read_arg(call, ipc::arg_opt_text(call, "sessionId"), session)) return;
  // If the job does not complete, the call is rejected with the prefix followed by the run time's
  // description; an ordinary error from the stop is passed on without the prefix.
  answer_from_blocking_job(
      app, call, [&app, session = std::move(session)] { return browser::browser_mcp_stop(app, session); },
      kBrowserPanicked);
}

void browser_mcp_status_command(app::App& app, app::IpcCall& call) {
  std::optional<std::string> session;
  if (!read_arg(call, ipc::arg_opt_text(call, "sessionId"), session)) return;
  // The job captures just the session, since the status query needs no application handle.
  answer_from_blocking_job(
      app, call, [session = std::move(session)] { return browser::browser_mcp_status(session); }, kBrowserPanicked);
}

void desktop_list_windows_command(app::App& app, app::IpcCall& call) {
  answer(call, desktop::desktop_list_windows(app));
}

void desktop_capture_screen_command(app::App& app, app::IpcCall& call) {
  std::uint32_t monitor = 0;
  // The initial 0 is no fallback to the first monitor: a refused index ends the command before
  // anything is captured.
  if (!read_arg(call, ipc::arg_u32(call, "monitorIndex"), monitor)) return;
  answer(call, desktop::desktop_capture_screen(app, monitor));
}

// This command has no body on any desktop: the front end reads the frontmost application through
// the router's "desktop.getFocusWindow".
void desktop_get_focus_window_command(app::App&, app::IpcCall& call) {
  // Because the command has a body in the table, invoke_handler reports it as handled, and the
  // front end receives this text instead of the window shell's not-found rejection.
  call.reply->reject("desktop_get_focus_window is not yet implemented on Linux.");
}

void screen_control_cursor_set_active_command(app::App& app, app::IpcCall& call) {
  bool active = false;
  // A refused flag returns before the cursor is touched, so the initial false never switches it
  // off by accident.
  if (!read_arg(call, ipc::arg_bool(call, "active"), active)) return;
  answer(call, desktop::screen_control_cursor_set_active(app, active));
}

void desktop_restart_as_administrator_command(app::App& app, app::IpcCall& call) {
  answer(call, desktop::desktop_restart_as_administrator(app));
}

}  // namespace velkor::shell
