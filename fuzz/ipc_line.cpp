// One IPC line as a local client sends it: the socket's line reader, then the host's command dispatch
// over an in-memory shell; every answer and event must be one JSON line, and no command may abort.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ipc/ipc_wire.h"
#include "router/router.h"
#include "shell/ipc_commands.h"
#include "support/fuzz_support.h"
#include "support/ipc_host.h"

namespace {

using velkor::Json;
namespace fz = velkor::fuzz;

// Commands left out, with why; their line still goes through the reader. Everything else runs.
bool refused_command(std::string_view command) {
  static const std::set<std::string_view> kRefused = {
      "console_start",                     // starts a shell
      "byok_secret_set",                   // the keychain, over the session bus
      "byok_secret_get",                   //
      "byok_secret_delete",                //
      "browser_mcp_start",                 // starts a browser
      "browser_mcp_call",                  //
      "browser_profile_pick_import",       // opens a file picker
      "desktop_restart_as_administrator",  // starts the host again
      "screen_control_cursor_set_active",  // follows the real pointer
      "updater_check",                     // the network
      "updater_download",                  //
      "updater_download_and_install",      //
  };
  return kRefused.count(command) != 0;
}

// Router methods left out: they open programs or web pages, reach the network or the keychain, act
// on the desktop, end the host, or (test builds) sleep and abort on purpose.
bool refused_method(std::string_view method, const Json& payload) {
  for (std::string_view prefix : {"auth.", "test.", "permissions.system."}) {
    if (method.starts_with(prefix)) return true;
  }
  static const std::set<std::string_view> kRefused = {
      "artifact.open",           "artifact.reveal",     "byok.fetch",          "mcp.config.open",
      "mcp.server.start",        "mcp.server.auth",     "mcp.oauth.callback",  "mcp.tool.call",
      "mcp.tools.list",          "desktop.act",         "desktop.transaction", "worker.input.takeover",
      "worker.screen.subscribe", "app.acknowledgeQuit",
  };
  if (kRefused.count(method) != 0) return true;
  if (method == "worker.tool.call") {
    // The permissions document denies the groups that start programs or act; these two tools have
    // no group: one fetches, the other (test builds) sleeps or aborts on purpose.
    const Json* tool = velkor::json_member(payload, "toolName");
    if (tool != nullptr && tool->is_string()) {
      const auto& name = tool->get_ref<const std::string&>();
      if (name == "fetch" || name.starts_with("test.")) return true;
    }
  }
  return false;
}

// Paths stay under the fuzz folder: a text that climbs ("..") or starts at the root or the home
// folder anywhere else keeps the line from running. Relative paths land in the working folder.
bool names_outside_path(const std::string& text, const std::string& root) {
  if (text.find("..") != std::string::npos) return true;
  if (text.starts_with("~")) return true;
  return text.starts_with("/") && !text.starts_with(root);
}

bool reaches_outside(const Json& value, const std::string& root) {
  if (value.is_string()) return names_outside_path(value.get_ref<const std::string&>(), root);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (names_outside_path(it.key(), root) || reaches_outside(it.value(), root)) return true;
    }
  }
  if (value.is_array()) {
    for (const Json& item : value) {
      if (reaches_outside(item, root)) return true;
    }
  }
  return false;
}

// Ids that come back exactly as sent: no floating point, no text that is not UTF-8, nothing nested.
bool id_writes_unchanged(const Json& id) {
  if (id.is_null() || id.is_boolean() || id.is_number_integer()) return true;
  if (!id.is_string()) return false;
  try {
    static_cast<void>(id.dump());
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// A reply as the socket writes it: one JSON line, a reply, with exactly one of "ok" and "error",
// carrying the call's id.
void check_reply(std::string_view id_json, const std::string& key, const Json& value) {
  const std::string line = velkor::ipc::ipc_reply_line(id_json, key, value);
  const Json id = Json::parse(id_json, nullptr, false);
  fz::check(!id.is_discarded(), "a reply id that is not JSON", line);
  const Json reply = fz::check_one_json_line(line, "a reply");
  const Json* type = velkor::json_member(reply, "type");
  fz::check(type != nullptr && *type == "reply", "a reply without its type", line);
  fz::check((velkor::json_member(reply, "ok") != nullptr) != (velkor::json_member(reply, "error") != nullptr),
            "a reply without exactly one of ok and error", line);
  if (id_writes_unchanged(id)) {
    const Json* back = velkor::json_member(reply, "id");
    fz::check(back != nullptr && *back == id, "a reply carries another id", line);
  }
}

// A handler that threw is caught at the boundary and answered as an abort: a fault all the same.
void check_not_aborted(const std::string& command, const std::string& key, const Json& value) {
  if (key != "error" || !value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  const bool aborted = text.starts_with(command + " task panicked") ||
                       (text.starts_with("task ") && text.find(" panicked") != std::string::npos) ||
                       (text.starts_with("Worker tool ") &&
                        text.ends_with(" crashed unexpectedly and was aborted to keep the desktop app stable."));
  fz::check(!aborted, "a command aborted", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (64u << 10)) return 0;
  const fz::FuzzHost& host = fz::fuzz_host();
  // The reader takes what comes before the first line feed as one message.
  std::string_view line = fz::as_text(data, size);
  if (const size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);

  auto read = velkor::ipc::read_ipc_line(line);
  if (read.kind == velkor::ipc::IpcLine::Kind::kRefused) {
    // Refused under the message's own id, so its caller still finds the answer.
    check_reply(read.id, "error", Json(read.error));
    return 0;
  }
  // Shell actions are the socket shell's own (windows, tray, hand-overs); only their reading is
  // exercised here.
  if (read.kind != velkor::ipc::IpcLine::Kind::kInvoke) return 0;
  if (refused_command(read.command)) return 0;
  const std::string root = host.root.native() + "/";
  if (reaches_outside(read.args, root)) return 0;
  if (read.command == "desktop_invoke") {
    const Json* request = velkor::json_member(read.args, "request");
    if (request != nullptr) {
      auto method = velkor::router::read_desktop_invoke_request(*request);
      if (method.ok() && refused_method(method->command, method->payload)) return 0;
    }
  }

  // Documents of earlier inputs are gone: each line meets the same host. Programs, the desktop's
  // input and the processes of others stay out of reach through the denied groups.
  static const Json kPermissions = [] {
    Json p = fz::permissions_all("denied");
    p["filesystem"] = "granted";
    p["screenshot"] = "granted";
    p["clipboard"] = "granted";
    p["screenStream"] = "prompt";
    return p;
  }();
  host.reset(kPermissions);
  const fz::InWorkingFolder inside(host);

  auto reply = std::make_shared<fz::RecordedReply>();
  velkor::app::IpcCall call;
  call.command = read.command;
  call.args = std::move(read.args);
  call.reply = reply;
  call.window_label = "main";
  const bool handled = velkor::shell::invoke_handler(*host.app, call);
  if (!handled) call.reply->reject("Command " + call.command + " not found");
  call.reply.reset();
  fz::check(reply->wait(30), "a command never answered", line);
  check_reply(read.id, reply->key(), reply->value());
  check_not_aborted(read.command, reply->key(), reply->value());
  return 0;
}
