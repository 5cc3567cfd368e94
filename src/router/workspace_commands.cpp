// Workspaces: the groups of boards the front end calls spaces, each perhaps tied to a folder on
// disk, and the two documents the front end keeps inside such a folder. Every change of
// "workspaces.json" and "boards.json" holds that document's lock from its read to its write;
// deleting a workspace holds both, in the order of store/boards.h (workspaces, then boards).
#include <map>

#include "common/text.h"
#include "router/handlers.h"
#include "store/boards.h"
#include "store/file_id.h"
#include "store/host_helpers.h"
#include "store/path_lock.h"
#include "store/record_ids.h"
#include "store/scheduled_tasks.h"
#include "store/workspaces.h"

namespace velkor::router {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// A trimmed string member that is not empty, else nothing.
std::optional<std::string> trimmed_non_empty(const Json& payload, std::string_view key) {
  const auto raw = store::value_as_string(payload, key);
  if (!raw) return std::nullopt;
  std::string text = trimmed(*raw);
  if (text.empty()) return std::nullopt;
  return text;
}

Result<std::string> workspace_id_arg(const Json& payload) {
  auto id = store::value_as_string(payload, "workspaceId");
  if (!id) return err("Missing workspaceId");
  return std::move(*id);
}

// Sets `key` and "updatedAt" in every record of the workspace and writes the whole list back,
// also when none matched.
Result<Json> update_workspace_records(app::App& app, const std::string& workspace_id, const char* key,
                                      const Json& value) {
  TRY(const auto path, store::workspaces_path(app));
  const store::PathLock lock(path);
  TRY(Json workspaces, store::read_workspace_list(app));
  const std::string now = store::unix_timestamp();
  for (Json& workspace : workspaces) {
    if (!store::record_has_id(workspace, workspace_id)) continue;
    workspace[key] = value;
    workspace["updatedAt"] = now;
  }
  TRY_VOID(store::write_workspace_list(app, workspaces));
  return Json{{"ok", true}};
}

Result<std::string> cwd_arg(const Json& payload) {
  auto cwd = store::value_as_string(payload, "cwd");
  if (!cwd) return err("Missing cwd.");
  return std::move(*cwd);
}

Result<Json> save_folder_document(const Json& payload, std::string_view key, const char* missing,
                                  std::string_view file_name) {
  TRY(const std::string cwd, cwd_arg(payload));
  const Json* value = json_member(payload, key);
  if (value == nullptr) return err(missing);
  TRY_VOID(store::save_folder_document(cwd, file_name, *value));
  return Json{{"ok", true}};
}

Result<Json> load_folder_document(const Json& payload, std::string_view file_name) {
  TRY(const std::string cwd, cwd_arg(payload));
  TRY(auto value, store::load_folder_document(cwd, file_name));
  return value ? std::move(*value) : Json(nullptr);
}

}  // namespace

Result<Json> workspace_create(app::App& app, const Json& payload) {
  const auto raw_name = store::value_as_string(payload, "name");
  if (!raw_name) return err("Missing workspace name");
  const std::string name = trimmed(*raw_name);
  if (name.empty()) return err("Workspace name cannot be empty");
  // A slug the front end chose is kept as given (trimmed only).
  const std::string slug = trimmed_non_empty(payload, "slug").value_or(store::workspace_slug(name));
  const std::optional<std::string> local_root = trimmed_non_empty(payload, "localRoot");

  TRY(const auto path, store::workspaces_path(app));
  const store::PathLock lock(path);
  TRY(Json workspaces, store::read_workspace_list(app));
  const std::string id = "ws-" + std::to_string(store::next_id_millis());
  Json record = store::new_workspace_record(id, name, slug, local_root, store::unix_timestamp());
  workspaces.push_back(record);
  TRY_VOID(store::write_workspace_list(app, workspaces));
  return record;
}

// Removes the workspace, then every board of it with the board's snapshot, events and agent
// state. Both lists are locked for the whole command, so a board created meanwhile is either
// seen and removed or written after the cascade, never lost by an overwrite.
Result<Json> workspace_delete(app::App& app, const Json& payload) {
  TRY(const std::string workspace_id, workspace_id_arg(payload));

  TRY(const auto workspaces_path, store::workspaces_path(app));
  const store::PathLock workspaces_lock(workspaces_path);
  TRY(Json workspaces, store::read_workspace_list(app));
  Json kept_workspaces = Json::array();
  for (Json& workspace : workspaces) {
    if (!store::record_has_id(workspace, workspace_id)) kept_workspaces.push_back(std::move(workspace));
  }
  TRY_VOID(store::write_workspace_list(app, kept_workspaces));

  TRY(const auto boards_path, store::boards_path(app));
  const store::PathLock boards_lock(boards_path);
  TRY(Json boards, store::read_board_list(app));
  Json kept_boards = Json::array();
  for (Json& board : boards) {
    if (!store::board_in_workspace(board, workspace_id)) {
      kept_boards.push_back(std::move(board));
      continue;
    }
    const Json* id = json_member(board, "id");
    if (id == nullptr || !id->is_string()) continue;
    const auto& board_id = id->get_ref<const std::string&>();
    // A stored id that could not be a file name names no files; its record still goes.
    if (!store::check_file_id(board_id, "boardId").ok()) continue;
    TRY_VOID(store::remove_board_files(app, board_id, board_id));
  }
  TRY_VOID(store::write_board_list(app, kept_boards));
  return Json{{"ok", true}};
}

Result<Json> workspace_rename(app::App& app, const Json& payload) {
  TRY(const std::string workspace_id, workspace_id_arg(payload));
  const auto raw_name = store::value_as_string(payload, "name");
  if (!raw_name) return err("Missing name");
  const std::string name = trimmed(*raw_name);
  if (name.empty()) return err("Workspace name cannot be empty");
  return update_workspace_records(app, workspace_id, "name", name);
}

Result<Json> workspace_archive(app::App& app, const Json& payload) {
  TRY(const std::string workspace_id, workspace_id_arg(payload));
  const bool archived = store::bool_arg(payload, {"archived"}).value_or(true);
  return update_workspace_records(app, workspace_id, "archived", archived);
}

// The stored "boardCount" is never kept up to date; the answer carries the live count of boards
// that are not archived.
Result<Json> workspace_list(app::App& app, const Json&) {
  TRY(Json workspaces, store::read_workspace_list(app));
  TRY(const Json boards, store::read_board_list(app));
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const Json& board : boards) {
    const Json* archived = json_member(board, "archived");
    if (archived != nullptr && archived->is_boolean() && archived->get<bool>()) continue;
    const Json* workspace_id = json_member(board, "workspaceId");
    if (workspace_id != nullptr && workspace_id->is_string()) ++counts[workspace_id->get<std::string>()];
  }
  for (Json& workspace : workspaces) {
    const Json* id = json_member(workspace, "id");
    if (id == nullptr || !id->is_string()) continue;
    const auto found = counts.find(id->get_ref<const std::string&>());
    workspace["boardCount"] = found != counts.end() ? found->second : 0;
  }
  return workspaces;
}

Result<Json> workspace_open(app::App& app, const Json& payload) {
  const auto workspace_id = store::value_as_string(payload, "workspaceId");
  if (!workspace_id) return err("Missing workspace ID.");
  TRY(Json boards, store::read_board_list(app));
  Json found = Json::array();
  for (Json& board : boards) {
    if (store::board_in_workspace(board, *workspace_id)) found.push_back(std::move(board));
  }
  return found;
}

Result<Json> workspace_save_state(app::App&, const Json& payload) {
  return save_folder_document(payload, "state", "Missing state.", store::kFolderStateFileName);
}

Result<Json> workspace_load_state(app::App&, const Json& payload) {
  return load_folder_document(payload, store::kFolderStateFileName);
}

Result<Json> workspace_save_skills(app::App&, const Json& payload) {
  return save_folder_document(payload, "skills", "Missing skills.", store::kFolderSkillsFileName);
}

Result<Json> workspace_load_skills(app::App&, const Json& payload) {
  return load_folder_document(payload, store::kFolderSkillsFileName);
}

Result<Json> workspace_save_scheduled_task(app::App& app, const Json& payload) {
  const Json* task = json_member(payload, "task");
  if (task == nullptr) return err("Missing task.");
  return store::upsert_scheduled_task_document(app, *task);
}

}  // namespace velkor::router
