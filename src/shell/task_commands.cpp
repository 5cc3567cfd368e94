// IPC commands that run as tasks on the async run time: a browser tool call, the browser profile
// commands and the input policy. Browser work goes to the blocking pool; the policy's short work
// runs in the task itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/profiles.h"
#include "browser/tools.h"
#include "desktop/input_policy.h"
#include "ipc/ipc_args.h"
#include "shell/browser_gate.h"
#include "shell/call_answers.h"
#include "shell/command_bodies.h"

namespace velkor::shell {
namespace {

constexpr const char* kPanicked = "Panicked: ";

// A tool object that does not say whether it succeeded counts as a success; an "ok" it carries,
// false included, stands.
Json with_default_ok(Json result) {
  if (result.is_object() && !result.contains("ok")) result["ok"] = true;
  return result;
}

}  // namespace

void browser_mcp_call_command(app::App& app, app::IpcCall& call) {
  std::optional<std::string> session;
  std::string tool;
  Json args;
  if (!read_arg(call, ipc::arg_opt_text(call, "sessionId"), session) ||
      !read_arg(call, ipc::arg_text(call, "toolName"), tool) ||
      !read_arg(call, ipc::take_arg_value(call, "args"), args)) {
    return;
  }
  if (auto gate = browser_automation_gate(app)(); !gate.ok()) {
    call.reply->reject(gate.error());
    return;
  }
  answer_from_blocking_job(
      app, call,
      [session = std::move(session), tool = std::move(tool), args = std::move(args)] {
        return browser::execute_front_end_browser_tool(session, tool, args);
      },
      kPanicked, with_default_ok);
}

void browser_profile_export_command(app::App& app, app::IpcCall& call) {
  std::optional<std::string> session, name;
  if (!read_arg(call, ipc::arg_opt_text(call, "sessionId"), session) ||
      !read_arg(call, ipc::arg_opt_text(call, "profileName"), name)) {
    return;
  }
  answer_from_blocking_job(
      app, call,
      [&app, session = std::move(session), name = std::move(name)] {
        return browser::browser_profile_export_sync(app, browser_automation_gate(app), session, name);
      },
      kPanicked);
}

void browser_profile_import_command(app::App& app, app::IpcCall& call) {
  std::string source;
  std::optional<std::string> session;
  if (!read_arg(call, ipc::arg_text(call, "sourcePath"), source) ||
      !read_arg(call, ipc::arg_opt_text(call, "sessionId"), session)) {
    return;
  }
  answer_from_blocking_job(
      app, call,
      [&app, source = std::move(source), session = std::move(session)] {
        return browser::browser_profile_import_sync(app, browser_automation_gate(app), source, session);
      },
      kPanicked);
}

void browser_profile_reset_command(app::App& app, app::IpcCall& call) {
  std::optional<std::string> session;
  if (!read_arg(call, ipc::arg_opt_text(call, "sessionId"), session)) return;
  answer_from_blocking_job(
      app, call,
      [&app, session = std::move(session)] {
        return browser::browser_profile_reset_sync(app, browser_automation_gate(app), session);
      },
      kPanicked);
}

void browser_profile_pick_import_command(app::App& app, app::IpcCall& call) {
  answer_from_blocking_job(
      app, call, [] { return browser::pick_browser_profile_import(); }, kPanicked);
}

void desktop_input_policy_get_command(app::App&, app::IpcCall& call) {
  call.reply->resolve(desktop::get_desktop_input_policy().to_json());
}

void desktop_input_policy_set_command(app::App&, app::IpcCall& call) {
  std::optional<std::vector<std::string>> allow, deny;
  if (!read_arg(call, ipc::arg_opt_text_list(call, "allow"), allow) ||
      !read_arg(call, ipc::arg_opt_text_list(call, "deny"), deny)) {
    return;
  }
  // A list that was not given empties its set.
  desktop::set_desktop_input_policy(allow.value_or(std::vector<std::string>()),
                                    deny.value_or(std::vector<std::string>()));
  // Read back separately: the answer shows the policy as it stands, including a replacement that
  // ran in between.
  Json policy = desktop::get_desktop_input_policy().to_json();
  policy["ok"] = true;
  call.reply->resolve(policy);
}

}  // namespace velkor::shell
