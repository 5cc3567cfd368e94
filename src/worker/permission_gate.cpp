/*
 * Decides whether a privileged action may run, by judging its permission group against the stored
 * state. For a worker tool, ensure_worker_tool_permission finds the group in a fixed table and
 * hands its key and label to require_permission_not_denied, which asks for global auto-approve
 * first and for the group's own state second. No answer is kept between calls, so two checks in a
 * row can differ.
 */
#include "worker/permission_gate.h"

#include <string>

#include "common/json.h"
#include "store/permissions.h"
#include "store/settings.h"

namespace velkor::worker {
namespace {

// The views point at string literals, so a group key taken from an entry stays valid for the whole
// run of the program.
struct ToolGroup {
  std::string_view tool;
  std::string_view group_key;
};

// Every worker tool name that needs a permission, with its group. Names not listed here (for
// example "fetch", "desktop.capabilities") run without a check.
constexpr ToolGroup kToolGroups[] = {
    {"fs.read", "filesystem"},
    {"fs.list", "filesystem"},
    {"fs.edit", "filesystem"},
    {"fs.grep", "filesystem"},
    {"fs.write", "filesystem"},
    {"fs.search", "filesystem"},
    {"read_file", "filesystem"},
    {"edit_file", "filesystem"},
    {"move_path", "filesystem"},
    {"grep_text", "filesystem"},
    {"write_file", "filesystem"},
    {"patch.apply", "filesystem"},
    {"delete_path", "filesystem"},
    {"search_files", "filesystem"},
    {"list_directory", "filesystem"},
    {"artifact.create_document", "filesystem"},
    {"run_command", "shell"},
    {"run_terminal_command", "shell"},
    {"terminal.run", "shell"},
    {"terminal.cancel", "shell"},
    {"console.start", "shell"},
    {"console.write", "shell"},
    {"console.stop", "shell"},
    {"console.list", "shell"},
    {"console.resize", "shell"},
    {"git_diff", "git"},
    {"git_status", "git"},
    {"git_command", "git"},
    {"kill_process", "processControl"},
    {"list_processes", "processControl"},
    {"capture_screen", "screenshot"},
    {"desktop.crop", "screenshot"},
    {"desktop.query", "screenshot"},
    {"desktop.watch", "screenshot"},
    {"desktop.observe", "screenshot"},
    {"desktop.inspect", "screenshot"},
    {"desktop.capture", "screenshot"},
    {"computer.vision", "screenshot"},
    {"type_text", "desktopInput"},
    {"move_mouse", "desktopInput"},
    {"press_keys", "desktopInput"},
    {"mouse_click", "desktopInput"},
    {"drag", "desktopInput"},
    {"desktop.act", "desktopInput"},
    {"desktop.input", "desktopInput"},
    {"desktop.transaction", "desktopInput"},
    {"scroll", "desktopInput"},
    {"mcp.list", "mcpServers"},
    {"mcp.call", "mcpServers"},
    {"mcp_tool_call", "mcpServers"},
    {"browser_mcp_call", "browserAutomation"},
    {"browser_mcp_cancel", "browserAutomation"},
    {"browser_mcp_list_tools", "browserAutomation"},
    {"browser.call", "browserAutomation"},
};

std::string with_label(std::string_view label, std::string_view rest) {
  std::string text(label);
  text += rest;
  return text;
}

}  // namespace

// Compares names in table order and answers with the first match: "patch.apply" gives
// "filesystem", while "Patch.Apply" gives an empty view, which ensure_worker_tool_permission takes
// as leave to run. A new tool that needs a permission must therefore get its own row in
// kToolGroups.
std::string_view worker_tool_permission_group(std::string_view tool_name) {
  for (const auto& entry : kToolGroups) {
    if (entry.tool == tool_name) return entry.group_key;
  }
  return {};
}

bool global_auto_approve_enabled(const app::App& app) {
  const auto settings = store::read_settings(app);
  if (!settings.ok()) return false;
  const Json* value = json_member(*settings, "globalAutoApprove");
  // The type is tested before the value is read: the string "true" or the number 1 leaves
  // auto-approve off, and the group's own state then decides.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Result<void> require_permission_not_denied(const app::App& app, std::string_view group_key, std::string_view label) {
  // With auto-approve on, the permissions document is not read at all, so even a group stored as
  // "denied" passes.
  if (global_auto_approve_enabled(app)) return ok();
  // A damaged document reads as all "denied" here, so damage never lets a tool through.
  TRY(const Json permissions, store::read_permissions(app));
  const Json* state = json_member(permissions, group_key);
  if (state != nullptr && state->is_string()) {
    const auto& text = state->get_ref<const std::string&>();
    if (text == store::kPermissionGranted) return ok();
    if (text == store::kPermissionDenied) return err(with_label(label, " is denied in desktop permissions."));
    if (text == store::kPermissionPrompt) {
      return err(with_label(label, " is set to Ask first. Grant the permission in Settings before retrying."));
    }
  }
  return err(with_label(label, " is not configured with a valid desktop permission state."));
}

Result<void> ensure_worker_tool_permission(const app::App& app, std::string_view tool_name) {
  const std::string_view group_key = worker_tool_permission_group(tool_name);
  if (group_key.empty()) return ok();
  const store::PermissionGroup* group = store::find_permission_group(group_key);
  // The label is read straight from the lookup's result, so each group key in kToolGroups has to
  // be one that store::find_permission_group knows.
  return require_permission_not_denied(app, group_key, group->label);
}

}  // namespace velkor::worker
