#include "worker/executor.h"

#include <array>
#include <exception>
#include <filesystem>
#include <span>

#include "common/lazy_library.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop/desktop_runtime.h"
#include "desktop/screen_capture.h"
#include "desktop/zizudi_commands.h"
#include "desktop/zizudi_compat.h"
#include "store/host_helpers.h"
#include "worker/browser_tools.h"
#include "worker/containment.h"
#include "worker/desktop_input_tools.h"
#include "worker/document_tool.h"
#include "worker/fetch_tool.h"
#include "worker/file_tools.h"
#include "worker/git_tools.h"
#include "worker/mcp_tools.h"
#include "worker/patch_tool.h"
#include "worker/permission_gate.h"
#include "worker/process_tools.h"
#include "worker/search_tools.h"
#include "worker/terminal_tools.h"
#include "worker/tool_args.h"
#include "worker/worker_documents.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;
using enum PathPrecheck;

// The ZizuDI tools answer what the router's command of the same name answers.
Result<Json> desktop_runtime_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                  const Json& args, const Json&) {
  return desktop::desktop_runtime_worker_tool(app, worker_id, tool_name, args);
}

// One screenshot of the primary monitor, with its size.
Result<Json> capture_screen_tool(app::App& app, const std::string&, const std::string&, const Json&, const Json&) {
  TRY(desktop::Base64Screenshot shot,
      desktop::capture_screen_base64(app.state().get<desktop::DesktopRuntime>().platform()));
  const std::string size = std::to_string(shot.width) + "x" + std::to_string(shot.height);
  return Json{{"ok", true},
              {"output", "Screenshot captured (" + size + ")"},
              {"screenshotBase64", std::move(shot.base64)},
              {"screenshotHeight", shot.height},
              {"screenshotWidth", shot.width}};
}

// The tool table, one block per tool family. A family's handlers are filled into its own block
// when they are built; until then a slot is nullptr and the name answers "Unsupported worker
// tool", after the frame's checks, like a name the table does not know.

// One row per tool, so the table reads as one.
// clang-format off
// Reading, writing, listing, moving and deleting files.
constexpr WorkerToolEntry kFileTools[] = {
    {"fs.read", kExistingPath, false, fs_read_tool},
    {"fs.list", kListingPath, false, fs_list_tool},
    {"fs.write", kNewFile, false, write_file_tool},
    {"fs.edit", kExistingPath, false, fs_edit_tool},
    {"read_file", kExistingPath, false, read_file_tool},
    {"list_directory", kListingPath, false, list_directory_tool},
    {"write_file", kNewFile, false, write_file_tool},
    {"edit_file", kExistingPath, false, edit_file_tool},
    {"move_path", kMove, false, move_path_tool},
    {"delete_path", kExistingPath, false, delete_path_tool},
};

// Unified patches.
constexpr WorkerToolEntry kPatchTools[] = {
    {"patch.apply", kWorkingFolder, false, patch_apply_tool},
};

// Content and name search.
constexpr WorkerToolEntry kSearchTools[] = {
    {"fs.grep", kExistingPath, false, fs_grep_tool},
    {"grep_text", kExistingPath, false, fs_grep_tool},
    {"fs.search", kExistingPath, false, fs_search_tool},
    {"search_files", kExistingPath, false, search_files_tool},
};

// Git and the process list.
constexpr WorkerToolEntry kGitProcessTools[] = {
    {"git_status", kWorkingFolder, false, git_status_tool},
    {"git_diff", kWorkingFolder, false, git_diff_tool},
    {"git_command", kWorkingFolder, false, git_command_tool},
    {"list_processes", kNone, false, list_processes_tool},
    {"kill_process", kNone, false, kill_process_tool},
};

// Web fetch.
constexpr WorkerToolEntry kFetchTools[] = {
    {"fetch", kNone, false, fetch_tool},
};

// Screen capture and the older pointer and keyboard tools. Every one that synthesises input on
// the live desktop needs the worker's live-input switch, "drag" as much as a click.
constexpr WorkerToolEntry kDesktopInputTools[] = {
    {"capture_screen", kNone, false, capture_screen_tool},
    {"move_mouse", kNone, true, move_mouse_tool},
    {"mouse_click", kNone, true, mouse_click_tool},
    {"type_text", kNone, true, type_text_tool},
    {"press_keys", kNone, true, press_keys_tool},
    {"drag", kNone, true, drag_tool},
};

// Tools carried out by the desktop runtime. Every action reaches this desktop as real input, so
// the three that act need the worker's live-input switch like the older input tools.
constexpr WorkerToolEntry kDesktopRuntimeTools[] = {
    {"desktop.crop", kNone, false, desktop_runtime_tool},
    {"desktop.query", kNone, false, desktop_runtime_tool},
    {"desktop.watch", kNone, false, desktop_runtime_tool},
    {"desktop.observe", kNone, false, desktop_runtime_tool},
    {"desktop.inspect", kNone, false, desktop_runtime_tool},
    {"desktop.act", kNone, true, desktop_runtime_tool},
    {"desktop.transaction", kNone, true, desktop_runtime_tool},
    {"desktop.capabilities", kNone, false, desktop_runtime_tool},
};

// The desktop compatibility bridge. Its pointer and keyboard actions run the legacy tool of that
// name through this executor again, with every check of that tool.
Result<Json> desktop_compat_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                 const Json& args, const Json&) {
  return desktop::zizudi_compat_worker_tool(app, worker_id, tool_name, args, [&](std::string_view legacy) {
    return execute_worker_tool(app, worker_id, std::string(legacy), args);
  });
}

constexpr WorkerToolEntry kDesktopCompatTools[] = {
    {"desktop.capture", kNone, false, desktop_compat_tool},
    {"computer.vision", kNone, false, desktop_compat_tool},
    {"desktop.input", kNone, true, desktop_compat_tool},
};

// Bridges to the MCP client, browser automation and the document generator.
constexpr WorkerToolEntry kBridgeTools[] = {
    {"artifact.create_document", kNewFile, false, create_document_tool},
    {"mcp.list", kNone, false, mcp_list_tool},
    {"mcp.call", kNone, false, mcp_call_tool},
    {"mcp_tool_call", kNone, false, mcp_call_tool},
    {"browser_mcp_list_tools", kNone, false, browser_list_tools_tool},
    {"browser_mcp_call", kNone, false, browser_call_tool},
    {"browser_mcp_cancel", kNone, false, browser_cancel_tool},
};

// The persistent worker shell.
constexpr WorkerToolEntry kTerminalTools[] = {
    {"terminal.run", kWorkingFolder, false, terminal_run_tool},
};

// Console sessions and one-shot commands.
constexpr WorkerToolEntry kConsoleTools[] = {
    {"terminal.cancel", kNone, false, terminal_cancel_tool},
    {"console.start", kWorkingFolderWhenCwd, false, console_start_tool},
    {"console.write", kNone, false, console_write_tool},
    {"console.stop", kNone, false, console_stop_tool},
    {"console.list", kNone, false, console_list_tool},
    {"console.resize", kNone, false, console_resize_tool},
    {"run_command", kWorkingFolder, false, run_command_tool},
    {"run_terminal_command", kWorkingFolder, false, run_command_tool},
};
// clang-format on

constexpr std::array<std::span<const WorkerToolEntry>, 11> kToolFamilies = {{
    kFileTools,
    kPatchTools,
    kSearchTools,
    kGitProcessTools,
    kFetchTools,
    kDesktopInputTools,
    kDesktopRuntimeTools,
    kDesktopCompatTools,
    kBridgeTools,
    kTerminalTools,
    kConsoleTools,
}};

const WorkerToolEntry* find_tool_row(std::string_view name) {
  if (const WorkerToolEntry* row = find_worker_tool(name)) return row;
#ifdef VELKOR_TEST_HOOKS
  if (const WorkerToolEntry* row = find_test_worker_tool(name)) return row;
#endif
  return nullptr;
}

Result<void> precheck_paths(const WorkerToolEntry& row, const Json& args, const Json& session) {
  switch (row.precheck) {
    case kNone:
      return ok();
    case kExistingPath: {
      TRY(const std::string path, required_text(args, "path", "Missing path"));
      TRY_VOID(ensure_existing_path_is_usable(session, path, "Requested path"));
      return ok();
    }
    case kListingPath:
      TRY_VOID(ensure_existing_path_is_usable(session, listing_path(args), "Requested path"));
      return ok();
    case kNewFile: {
      TRY(const std::string path, required_text(args, "path", "Missing path"));
      TRY(const fs::path resolved, resolve_worker_write_target(session, path));
      TRY_VOID(ensure_new_worker_path_parent_in_workspace(session, resolved));
      return ok();
    }
    case kMove: {
      // Both are read before either is checked, so a call missing both names "from" first.
      TRY(const std::string from, required_text(args, "from", "Missing from path"));
      TRY(const std::string to, required_text(args, "to", "Missing destination path"));
      TRY_VOID(ensure_existing_path_is_usable(session, from, "Source path"));
      TRY_VOID(ensure_target_path_is_usable(session, to));
      return ok();
    }
    case kWorkingFolderWhenCwd:
      if (json_member(args, "cwd") == nullptr) return ok();
      [[fallthrough]];
    case kWorkingFolder:
      TRY_VOID(resolve_session_cwd(session, args));
      return ok();
  }
  return ok();
}

Result<void> require_live_desktop_input(const Json& session) {
  const Json* allowed = json_member(session, "allowLiveDesktopInput");
  if (allowed != nullptr && allowed->is_boolean() && allowed->get<bool>()) return ok();
  return err("Desktop input is not enabled for this worker. Call worker.input.takeover first.");
}

std::string crash_text(const std::string& tool_name) {
  return "Worker tool " + tool_name + " crashed unexpectedly and was aborted to keep the desktop app stable.";
}

}  // namespace

Json worker_tool_result(bool ok, std::string output) { return Json{{"ok", ok}, {"output", std::move(output)}}; }

Json worker_tool_result(bool ok, std::string output, Json data) {
  return Json{{"data", std::move(data)}, {"ok", ok}, {"output", std::move(output)}};
}

std::vector<std::string_view> worker_tool_names() {
  std::vector<std::string_view> names;
  for (const auto family : kToolFamilies) {
    for (const auto& row : family) names.push_back(row.name);
  }
  return names;
}

const WorkerToolEntry* find_worker_tool(std::string_view name) {
  for (const auto family : kToolFamilies) {
    for (const auto& row : family) {
      if (row.name == name) return &row;
    }
  }
  return nullptr;
}

bool worker_tool_available(std::string_view name) {
  const WorkerToolEntry* row = find_worker_tool(name);
  return row != nullptr && row->handler != nullptr;
}

Result<CheckedWorkerToolCall> check_worker_tool_call(app::App& app, const std::string& worker_id,
                                                     const std::string& tool_name, const Json& args) {
  // The session comes first, so an unknown tool of an unknown worker reports the missing session.
  TRY(Json session, read_worker_session(app, worker_id));
  TRY_VOID(ensure_worker_tool_permission(app, tool_name));
  const WorkerToolEntry* row = find_tool_row(tool_name);
  if (row != nullptr) {
    TRY_VOID(precheck_paths(*row, args, session));
    if (row->live_input) TRY_VOID(require_live_desktop_input(session));
  }
  if (row == nullptr || row->handler == nullptr) return err("Unsupported worker tool: " + tool_name);
  return CheckedWorkerToolCall{row, std::move(session)};
}

Result<Json> execute_worker_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                 const Json& args) {
  TRY(const CheckedWorkerToolCall checked, check_worker_tool_call(app, worker_id, tool_name, args));
  return checked.row->handler(app, worker_id, tool_name, args, checked.session);
}

Result<Json> execute_worker_tool_safely(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                        const Json& args) {
  try {
    return execute_worker_tool(app, worker_id, tool_name, args);
  } catch (const LibraryUnavailable& e) {
    // Not a crash: the tool needs a library this machine cannot load, and says which.
    return err(e.what());
  } catch (const std::exception& e) {
    log_line("[worker] Tool " + tool_name + " aborted: " + e.what());
  } catch (...) {
    log_line("[worker] Tool " + tool_name + " aborted");
  }
  return err(crash_text(tool_name));
}

}  // namespace velkor::worker
