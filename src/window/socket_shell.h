// What both window shells share around the IPC socket server they carry (ipc_server.h): the server
// itself, the socket's shell actions carried out against the owning shell's windows and tray, the
// handlers of later launches and deep links, events to the socket's clients, and the exit.
// Thread-safety: members may be called from any thread; the shell actions run on the server's loop
// thread, and the later-launch and deep-link handlers on the main thread.
//
// The shell actions ({"type":"shell","id":ID,"action":A,...}, what a person does to windows/tray):
//   "state"                  -> {"windows": [...], "tray": null | {"id","tooltip","menu": [...]}},
//                               menu rows in order, {"id","text","enabled"} or {"separator": true}
//   "close-window" {"label"} -> what a window manager's close runs: the window-event handler, then
//                               the window is destroyed unless the handler prevented the close
//   "tray-click" {"item"}    -> the tray's click handler with that item id, when the menu holds
//                               an enabled item with it (answered before the handler runs, so a
//                               quit still answers)
//   "scheme-request" {"url"} -> {"status", "headers": [[name, value], ...], "body"} from the
//                               handler registered for the URL's scheme
//   "second-instance" {"argv", "cwd"}
//                            -> what a later launch sends before it ends: its argument list (a
//                               list of texts, program path first) and its working folder (a text,
//                               may be absent); the second-instance handler runs with them on the
//                               main thread, then the action answers null
//   "deep-link" {"urls"}     -> the deep-link handler with the list of texts, on the main thread,
//                               then null
// What the first four do is the owning shell's (its state_snapshot, request_window_close,
// click_tray_item and serve_scheme_request). Unknown labels and ids do nothing and answer null. A
// field of the wrong type gets an error answer, and the action does nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/window_shell.h"
#include "ipc/ipc_server.h"

namespace velkor::window {

// One window's row of the "state" answer: label, visible, focused, focusable,
// ignoreCursorEvents, position {x, y} and size {width, height}.
Json state_window_json(const app::WindowState& window);

class SocketShell : public app::WindowShell, private ipc::IpcShellActions {
 public:
  ~SocketShell() override;

  const std::filesystem::path& socket_path() const { return server_->socket_path(); }

  // To every socket client (IpcServer::emit and its kin); a shell with windows of its own sends
  // to them too.
  void emit(const std::string& event, const Json& payload) override;
  void emit_each(const std::string& event, const std::vector<Json>& payloads) override;
  void emit_text(const std::string& event, const std::string& payload_json) override;
  void emit_when_listened(const std::string& event, const Json& payload) final;
  void set_second_instance_handler(app::SecondInstanceHandler handler) final;
  void set_deep_link_handler(app::DeepLinkHandler handler) final;
  // IpcServer::exit_process.
  [[noreturn]] void exit(int code) final;

 protected:
  SocketShell() = default;

  // Opens the socket (IpcServer::open, with its failures), its actions acting on this shell.
  Result<void> open_server(ipc::IpcServer::Options options);
  ipc::IpcServer& server() const { return *server_; }
  // Ends the server and lets it go. The owning shell's destructor calls it before anything else:
  // the server's threads call back into the windows and tray the shell holds.
  void close_server();

  // The socket's shell actions against the owning shell's windows and tray, on the loop thread.
  virtual Json state_snapshot() const = 0;
  // A window manager's close of the window; a label no window has does nothing.
  virtual void request_window_close(const std::string& label) = 0;
  // A click on the tray menu's item; a disabled or unknown item does nothing.
  virtual void click_tray_item(const std::string& item_id) = 0;
  // A load of an address of a registered scheme, as a window's view would make it.
  virtual Result<app::SchemeResponse> serve_scheme_request(const app::SchemeRequest& request) = 0;

 private:
  void shell_action(const Json& message, std::shared_ptr<app::IpcReply> reply) override;

  mutable std::mutex handlers_mu_;
  app::SecondInstanceHandler second_instance_handler_;  // guarded by handlers_mu_
  app::DeepLinkHandler deep_link_handler_;              // guarded by handlers_mu_
  std::unique_ptr<ipc::IpcServer> server_;
};

}  // namespace velkor::window
