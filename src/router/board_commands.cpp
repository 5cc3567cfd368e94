// Boards: one session of a workspace each, with the canvas and event list the front end saves.
// Create, rename, archive, run state, list, load (which also marks the board as last opened),
// save its layout, delete. Every change of "boards.json" and of the settings holds that
// document's lock from its read to its write; see store/boards.h for the lock order.
#include "common/text.h"
#include "router/handlers.h"
#include "store/boards.h"
#include "store/bootstrap.h"
#include "store/documents.h"
#include "store/file_id.h"
#include "store/host_helpers.h"
#include "store/path_lock.h"
#include "store/record_ids.h"
#include "store/settings.h"

namespace velkor::router {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// Sets `key` and "updatedAt" in every record of the board (normally one; boards that share an id
// change together) and writes the whole list back, also when none matched.
Result<Json> update_board_records(app::App& app, const std::string& board_id, const char* key, const Json& value) {
  TRY(const auto path, store::boards_path(app));
  const store::PathLock lock(path);
  TRY(Json boards, store::read_board_list(app));
  const std::uint64_t now = store::unix_millis_number();
  for (Json& board : boards) {
    if (!store::record_has_id(board, board_id)) continue;
    board[key] = value;
    board["updatedAt"] = now;
  }
  TRY_VOID(store::write_board_list(app, boards));
  return Json{{"ok", true}};
}

Result<std::string> board_id_for_update(const Json& payload) {
  auto id = store::value_as_string(payload, "boardId");
  if (!id) return err("Missing boardId");
  return std::move(*id);
}

}  // namespace

Result<Json> board_create(app::App& app, const Json& payload) {
  auto workspace_id = store::value_as_string(payload, "workspaceId");
  if (!workspace_id) return err("Missing workspaceId");
  const auto raw_name = store::value_as_string(payload, "name");
  if (!raw_name) return err("Missing board name");
  const std::string name = trimmed(*raw_name);
  if (name.empty()) return err("Session name cannot be empty");
  const auto raw_mission = store::value_as_string(payload, "mission");
  const std::string mission = raw_mission ? trimmed(*raw_mission) : std::string();

  Json record;
  {
    TRY(const auto path, store::boards_path(app));
    const store::PathLock lock(path);
    TRY(Json boards, store::read_board_list(app));
    const std::string id = "board-" + std::to_string(store::next_id_millis());
    record = store::new_board_record(id, *workspace_id, name, mission, store::unix_millis_number());
    boards.push_back(record);
    TRY_VOID(store::write_board_list(app, boards));
  }
  TRY_VOID(store::write_board_snapshot(app, record.at("id").get_ref<const std::string&>(),
                                       store::initial_board_snapshot(record)));
  return record;
}

Result<Json> board_delete(app::App& app, const Json& payload) {
  const auto raw_board_id = store::value_as_string(payload, "boardId");
  const std::string board_id = raw_board_id ? trimmed(*raw_board_id) : std::string();
  if (board_id.empty()) return err("Missing board ID.");
  const auto raw_agent_id = store::value_as_string(payload, "agentId");
  std::string agent_id = raw_agent_id ? trimmed(*raw_agent_id) : std::string();
  if (agent_id.empty()) agent_id = board_id;
  TRY_VOID(store::check_file_id(board_id, "boardId"));
  TRY_VOID(store::check_file_id(agent_id, "agentId"));

  TRY_VOID(store::remove_board_files(app, board_id, agent_id));
  {
    TRY(const auto path, store::boards_path(app));
    const store::PathLock lock(path);
    TRY(Json boards, store::read_board_list(app));
    Json kept = Json::array();
    for (Json& board : boards) {
      if (!store::record_has_id(board, board_id)) kept.push_back(std::move(board));
    }
    if (kept.size() != boards.size()) TRY_VOID(store::write_board_list(app, kept));
  }
  TRY_VOID(store::change_settings(app, [&](Json& settings) {
    const Json* last = json_member(settings, "lastOpenedBoardId");
    if (last == nullptr || !last->is_string() || last->get_ref<const std::string&>() != board_id) return false;
    settings["lastOpenedBoardId"] = nullptr;
    return true;
  }));
  return Json{{"ok", true}};
}

Result<Json> board_load(app::App& app, const Json& payload) {
  const auto board_id = store::value_as_string(payload, "boardId");
  if (!board_id) return err("Missing board ID.");
  TRY_VOID(store::check_file_id(*board_id, "boardId"));
  // Read for its side effect only: a missing or damaged list is put right here, as anywhere else
  // the list is read. The board need not be in it.
  TRY_VOID(store::read_board_list(app));
  TRY(Json snapshot, store::snapshot_for_board(app, *board_id));
  TRY(Json events, store::events_for_board(app, *board_id));
  TRY(Json settings, store::change_settings(app, [&](Json& s) {
        s["lastOpenedBoardId"] = *board_id;
        return true;
      }));
  return Json{{"snapshot", std::move(snapshot)}, {"events", std::move(events)}, {"settings", std::move(settings)}};
}

Result<Json> board_update_run_state(app::App& app, const Json& payload) {
  TRY(const std::string board_id, board_id_for_update(payload));
  const auto run_state = store::value_as_string(payload, "runState");
  if (!run_state) return err("Missing runState");
  return update_board_records(app, board_id, "runState", *run_state);
}

Result<Json> board_rename(app::App& app, const Json& payload) {
  TRY(const std::string board_id, board_id_for_update(payload));
  const auto raw_name = store::value_as_string(payload, "name");
  if (!raw_name) return err("Missing name");
  const std::string name = trimmed(*raw_name);
  if (name.empty()) return err("Session name cannot be empty");
  return update_board_records(app, board_id, "name", name);
}

Result<Json> board_archive(app::App& app, const Json& payload) {
  TRY(const std::string board_id, board_id_for_update(payload));
  const bool archived = store::bool_arg(payload, {"archived"}).value_or(true);
  return update_board_records(app, board_id, "archived", archived);
}

Result<Json> board_save_layout(app::App& app, const Json& payload) {
  const Json* snapshot = json_member(payload, "snapshot");
  if (snapshot == nullptr) return err("Missing board snapshot.");
  const auto board_id = store::value_as_string(*snapshot, "boardId");
  if (!board_id) return err("Board snapshot missing boardId.");
  TRY_VOID(store::check_file_id(*board_id, "boardId"));
  const Json* sent_events = json_member(payload, "events");
  const Json events = sent_events != nullptr ? *sent_events : Json::array();

  // Both folders first: a folder that cannot be made must fail the command before either file
  // changes.
  TRY_VOID(store::nested_dir(app, store::kSnapshotsFolder));
  TRY_VOID(store::nested_dir(app, store::kEventsFolder));
  TRY_VOID(store::write_board_snapshot(app, *board_id, *snapshot));
  TRY_VOID(store::write_board_events(app, *board_id, events));
  app.emit("desktop.board.updated", *snapshot);
  return Json{{"ok", true}};
}

Result<Json> board_list(app::App& app, const Json& payload) {
  const auto workspace_id = store::value_as_string(payload, "workspaceId");
  const bool include_archived = store::bool_arg(payload, {"includeArchived"}).value_or(false);
  TRY(Json boards, store::read_board_list(app));
  Json listed = Json::array();
  for (Json& board : boards) {
    if (workspace_id && !store::board_in_workspace(board, *workspace_id)) continue;
    const Json* archived = json_member(board, "archived");
    if (!include_archived && archived != nullptr && archived->is_boolean() && archived->get<bool>()) continue;
    listed.push_back(std::move(board));
  }
  return listed;
}

}  // namespace velkor::router
