// IPC commands that run at once on the main thread.
#include "console/console_commands.h"
#include "platform/ipc_args.h"
#include "shell/command_bodies.h"
#include "store/bootstrap.h"
#include "store/keychain_secrets.h"

namespace velkor::shell {
namespace {

void answer(platform::IpcCall& call, const Result<Json>& result) {
  if (result.ok()) {
    call.reply->resolve(result.value());
  } else {
    call.reply->reject(result.error());
  }
}

void answer_null(platform::IpcCall& call, const Result<void>& result) {
  if (result.ok()) {
    call.reply->resolve(nullptr);
  } else {
    call.reply->reject(result.error());
  }
}

// Reads one argument into `out`; on a refusal answers the call and returns false.
template <class T>
bool read_arg(platform::IpcCall& call, Result<T> r, T& out) {
  if (!r.ok()) {
    call.reply->reject(r.error());
    return false;
  }
  out = std::move(r).value();
  return true;
}

}  // namespace

void desktop_bootstrap_command(platform::App& app, platform::IpcCall& call) {
  answer(call, store::desktop_bootstrap(app));
}

void console_start_command(platform::App& app, platform::IpcCall& call) {
  std::string board;
  std::optional<std::string> cwd, shell, title, command, owner;
  if (!read_arg(call, platform::arg_text(call, "boardId"), board) ||
      !read_arg(call, platform::arg_opt_text(call, "cwd"), cwd) ||
      !read_arg(call, platform::arg_opt_text(call, "shell"), shell) ||
      !read_arg(call, platform::arg_opt_text(call, "title"), title) ||
      !read_arg(call, platform::arg_opt_text(call, "command"), command) ||
      !read_arg(call, platform::arg_opt_text(call, "ownerAgentId"), owner)) {
    return;
  }
  answer(call, console::console_start(app, board, cwd, shell, title, command, owner));
}

void console_write_command(platform::App& app, platform::IpcCall& call) {
  std::string board, data;
  std::optional<std::string> session;
  if (!read_arg(call, platform::arg_text(call, "boardId"), board) ||
      !read_arg(call, platform::arg_opt_text(call, "sessionId"), session) ||
      !read_arg(call, platform::arg_text(call, "data"), data)) {
    return;
  }
  answer_null(call, console::console_write(app, board, session, data));
}

void console_stop_command(platform::App& app, platform::IpcCall& call) {
  std::string board;
  std::optional<std::string> session, signal;
  if (!read_arg(call, platform::arg_text(call, "boardId"), board) ||
      !read_arg(call, platform::arg_opt_text(call, "sessionId"), session) ||
      !read_arg(call, platform::arg_opt_text(call, "signal"), signal)) {
    return;
  }
  answer_null(call, console::console_stop(app, board, session, signal));
}

void console_resize_command(platform::App& app, platform::IpcCall& call) {
  std::string board, session;
  std::uint16_t cols = 0, rows = 0;
  if (!read_arg(call, platform::arg_text(call, "boardId"), board) ||
      !read_arg(call, platform::arg_text(call, "sessionId"), session) ||
      !read_arg(call, platform::arg_u16(call, "cols"), cols) ||
      !read_arg(call, platform::arg_u16(call, "rows"), rows)) {
    return;
  }
  answer_null(call, console::console_resize(app, board, session, cols, rows));
}

void console_list_command(platform::App& app, platform::IpcCall& call) {
  std::optional<std::string> board;
  if (!read_arg(call, platform::arg_opt_text(call, "boardId"), board)) return;
  answer(call, console::console_list(app, board));
}

// The keychain commands take no application handle: the credential store is the user's, not the host's.
void byok_secret_set_command(platform::App&, platform::IpcCall& call) {
  std::string service, account, secret;
  if (!read_arg(call, platform::arg_text(call, "service"), service) ||
      !read_arg(call, platform::arg_text(call, "account"), account) ||
      !read_arg(call, platform::arg_text(call, "secret"), secret)) {
    return;
  }
  answer_null(call, store::byok_secret_set(service, account, secret));
}

void byok_secret_get_command(platform::App&, platform::IpcCall& call) {
  std::string service, account;
  if (!read_arg(call, platform::arg_text(call, "service"), service) ||
      !read_arg(call, platform::arg_text(call, "account"), account)) {
    return;
  }
  auto secret = store::byok_secret_get(service, account);
  if (!secret.ok()) {
    call.reply->reject(secret.error());
  } else if (secret.value()) {
    call.reply->resolve(Json(*secret.value()));
  } else {
    call.reply->resolve(nullptr);
  }
}

void byok_secret_delete_command(platform::App&, platform::IpcCall& call) {
  std::string service, account;
  if (!read_arg(call, platform::arg_text(call, "service"), service) ||
      !read_arg(call, platform::arg_text(call, "account"), account)) {
    return;
  }
  answer_null(call, store::byok_secret_delete(service, account));
}

}  // namespace velkor::shell
