/*
 * Carries a shell's event output, later-launch handlers and socket actions over one IPC server.
 * Events and the exit go straight to server_, so open_server must have succeeded before them and
 * close_server not yet have run. In the other direction, shell_action checks a client's message,
 * then calls the owning shell's overrides or hands work to the main thread, and settles the reply
 * on each path. The two handlers are shared between their setters and shell_action under
 * handlers_mu_.
 */
#include "window/socket_shell.h"

#include <functional>
#include <optional>
#include <utility>

namespace velkor::window {

namespace {

// A list of texts, or nothing when the value is anything else.
std::optional<std::vector<std::string>> text_list(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& item : *value) {
    // One wrong item refuses the whole list: ["a", 1] gives nothing, not ["a"]. An empty array is
    // still a valid, empty list.
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

// The nested braces become JSON objects: a window at 10, 20 has "position" {"x": 10, "y": 20}.
Json state_window_json(const app::WindowState& w) {
  return {{"label", w.label},
          {"visible", w.visible},
          {"focused", w.focused},
          {"focusable", w.focusable},
          {"ignoreCursorEvents", w.ignore_cursor_events},
          {"position", {{"x", w.x}, {"y", w.y}}},
          {"size", {{"width", w.width}, {"height", w.height}}}};
}

// Does nothing more when the owning shell has already closed the server, since resetting an empty
// pointer is harmless.
SocketShell::~SocketShell() { close_server(); }

Result<void> SocketShell::open_server(ipc::IpcServer::Options options) {
  // The conversion to the private base IpcShellActions works only inside the class, so the shell
  // passes itself here.
  TRY(server_, ipc::IpcServer::open(std::move(options), *this, *this));
  return ok();
}

void SocketShell::close_server() { server_.reset(); }

void SocketShell::emit(const std::string& event, const Json& payload) { server_->emit(event, payload); }

void SocketShell::emit_each(const std::string& event, const std::vector<Json>& payloads) {
  server_->emit_each(event, payloads);
}

void SocketShell::emit_text(const std::string& event, const std::string& payload_json) {
  server_->emit_text(event, payload_json);
}

void SocketShell::emit_when_listened(const std::string& event, const Json& payload) {
  server_->emit_when_listened(event, payload);
}

void SocketShell::set_second_instance_handler(app::SecondInstanceHandler handler) {
  std::lock_guard lock(handlers_mu_);
  second_instance_handler_ = std::move(handler);
}

void SocketShell::set_deep_link_handler(app::DeepLinkHandler handler) {
  std::lock_guard lock(handlers_mu_);
  deep_link_handler_ = std::move(handler);
}

void SocketShell::exit(int code) { server_->exit_process(code); }

void SocketShell::shell_action(const Json& message, std::shared_ptr<app::IpcReply> reply) {
  const Json* action = json_member(message, "action");
  if (action == nullptr || !action->is_string()) {
    reply->reject("IPC shell message needs a string \"action\".");
    return;
  }
  const std::string name = action->get<std::string>();
  if (name == "state") {
    reply->resolve(state_snapshot());
    return;
  }
  // The one text field an action names, or a refusal saying which it needs.
  const auto text_field = [&](const char* key) -> std::optional<std::string> {
    const Json* value = json_member(message, key);
    // An empty text passes; only a missing or non-text field is refused. The refusal is sent here,
    // so callers just return on nothing.
    if (value != nullptr && value->is_string()) return value->get<std::string>();
    reply->reject("Shell action " + name + " needs a string \"" + key + "\".");
    return std::nullopt;
  };
  if (name == "close-window") {
    const auto label = text_field("label");
    if (!label) return;
    // Runs before the answer, so a client that has its null knows this call has returned.
    request_window_close(*label);
    reply->resolve(nullptr);
    return;
  }
  if (name == "tray-click") {
    // "item", not "id": the message's own "id" is the one its answer carries.
    const auto item_id = text_field("item");
    if (!item_id) return;
    // Answered first: the item may end the process, whose exit still delivers what is owed.
    reply->resolve(nullptr);
    click_tray_item(*item_id);
    return;
  }
  if (name == "scheme-request") {
    const auto url = text_field("url");
    if (!url) return;
    app::SchemeRequest request;
    request.url = *url;
    request.window_label = "main";
    // The handler sees the window label "main" whichever client sent the action.
    auto response = serve_scheme_request(request);
    if (!response.ok()) {
      reply->reject(response.error());
      return;
    }
    Json headers = Json::array();
    // Pairs in an array keep the order and can hold the same name twice, which an object could
    // not.
    for (const auto& [header, value] : response->headers) headers.push_back(Json::array({header, value}));
    reply->resolve({{"status", response->status}, {"headers", headers}, {"body", response->body}});
    return;
  }
  if (name == "second-instance" || name == "deep-link") {
    // The handler runs on the main thread and the answer follows it, so a later launch ends only
    // once the running one has done what the hand-over asks.
    std::function<void()> work;
    if (name == "second-instance") {
      auto argv = text_list(json_member(message, "argv"));
      if (!argv) {
        reply->reject("Shell action second-instance needs \"argv\" as a list of texts.");
        return;
      }
      const Json* cwd_member = json_member(message, "cwd");
      // An absent folder is allowed and reaches the handler as an empty text; a present one of
      // another type, such as 42, is refused.
      if (cwd_member != nullptr && !cwd_member->is_string()) {
        reply->reject("Shell action second-instance needs \"cwd\" as a text.");
        return;
      }
      std::string cwd = cwd_member != nullptr ? cwd_member->get<std::string>() : std::string();
      app::SecondInstanceHandler handler;
      {
        // Copied under the lock and called after it is released, so a handler may itself set a new
        // one without deadlock. The copy also fixes which handler runs, even if another is set
        // before the main thread gets to it.
        std::lock_guard lock(handlers_mu_);
        handler = second_instance_handler_;
      }
      // Owns its texts, because the message is only borrowed and the work may run after this call.
      // With no handler set it does nothing and the action still answers null.
      work = [handler, argv = std::move(*argv), cwd = std::move(cwd)] {
        if (handler) handler(argv, cwd);
      };
    } else {
      auto urls = text_list(json_member(message, "urls"));
      if (!urls) {
        reply->reject("Shell action deep-link needs \"urls\" as a list of texts.");
        return;
      }
      app::DeepLinkHandler handler;
      {
        std::lock_guard lock(handlers_mu_);
        handler = deep_link_handler_;
      }
      work = [handler, urls = std::move(*urls)] {
        if (handler) handler(urls);
      };
    }
    auto answered = [work = std::move(work), reply = std::move(reply)] {
      work();
      reply->resolve(nullptr);
    };
    // On the main thread the work is run in place; otherwise the reply travels with it and is
    // resolved there.
    if (on_main_thread()) {
      answered();
    } else {
      run_on_main_thread(std::move(answered));
    }
    return;
  }
  // Each known action returned above, so only an unmatched name gets here.
  reply->reject("Unknown shell action: " + name);
}

}  // namespace velkor::window
