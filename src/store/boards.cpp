/*
 * Builds the paths, starting values and writes for the board list and for each board's own
 * documents. Per-board paths come from board_file, and every write goes out through
 * write_json_compact. A new board begins as a record from new_board_record, from which
 * initial_board_snapshot takes its ids and time.
 */
#include "store/boards.h"

#include <unistd.h>

#include <utility>

#include "store/agent_states.h"
#include "store/documents.h"
#include "store/file_id.h"

namespace velkor::store {
namespace {

// The check comes before nested_dir, so a refused id leaves no new folder behind. The id "b1" with
// the folder "events" gives "events/b1.json" under the runtime folder.
Result<fs::path> board_file(const app::App& app, std::string_view folder, std::string_view board_id) {
  TRY_VOID(check_file_id(board_id, "boardId"));
  TRY(fs::path dir, nested_dir(app, folder));
  return dir / (std::string(board_id) + ".json");
}

// A missing key or a value of another type compares unequal instead of failing: an "id" of 7 does
// not equal "7". The is_string test has to precede get_ref, which throws on a value that is not a
// string.
bool string_member_equals(const Json& element, std::string_view key, std::string_view expected) {
  const Json* value = json_member(element, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

Result<fs::path> boards_path(const app::App& app) {
  TRY(fs::path runtime, runtime_dir(app));
  return runtime / kBoardsFileName;
}

Result<Json> read_board_list(const app::App& app) {
  TRY(Json list, read_or_default(app, kBoardsFileName, Json::array()));
  // A stored value such as {} is not rewritten here; it stays on disk until the next
  // write_board_list.
  return list.is_array() ? std::move(list) : Json::array();
}

Result<void> write_board_list(const app::App& app, const Json& list) {
  TRY(const fs::path path, boards_path(app));
  return write_json_compact(path, list);
}

bool record_has_id(const Json& element, std::string_view id) { return string_member_equals(element, "id", id); }

bool board_in_workspace(const Json& board, std::string_view workspace_id) {
  return string_member_equals(board, "workspaceId", workspace_id);
}

Json new_board_record(const std::string& id, const std::string& workspace_id, const std::string& name,
                      const std::string& mission, std::uint64_t now_ms) {
  return Json{{"id", id},
              {"workspaceId", workspace_id},
              {"name", name},
              {"mission", mission},
              {"lastActivityAt", "Just now"},
              {"runState", "idle"},
              {"nodeCount", 0},
              {"archived", false},
              {"createdAt", now_ms},
              {"updatedAt", now_ms}};
}

// at() throws on a missing key, so the record must hold "id", "createdAt" and "workspaceId", as
// new_board_record's does. A record made at 5000 gives a snapshot whose "updatedAt" is 5000.
Json initial_board_snapshot(const Json& record) {
  const Json& id = record.at("id");
  return Json{{"boardId", id},
              {"consoleLog", ""},
              {"edges", Json::array()},
              {"id", id},
              {"nodes", Json::array()},
              {"notes", Json::array()},
              {"revision", 1},
              {"runStartMs", nullptr},
              {"terminalSessions", Json::array()},
              {"terminalTranscripts", Json::object()},
              {"todos", Json::array()},
              {"updatedAt", record.at("createdAt")},
              {"workspaceId", record.at("workspaceId")}};
}

Result<void> write_board_snapshot(const app::App& app, std::string_view board_id, const Json& snapshot) {
  TRY(const fs::path path, board_file(app, kSnapshotsFolder, board_id));
  return write_json_compact(path, snapshot);
}

Result<void> write_board_events(const app::App& app, std::string_view board_id, const Json& events) {
  TRY(const fs::path path, board_file(app, kEventsFolder, board_id));
  return write_json_compact(path, events);
}

// agent_state_path checks agent_id separately, so a refused one ends the call while the board's
// snapshot and events are still in place.
Result<void> remove_board_files(const app::App& app, std::string_view board_id, std::string_view agent_id) {
  TRY(const fs::path snapshot, board_file(app, kSnapshotsFolder, board_id));
  TRY(const fs::path events, board_file(app, kEventsFolder, board_id));
  TRY(const fs::path agent_state, agent_state_path(app, agent_id));
  // unlink, not remove: a folder that happens to carry one of these names is not the board's.
  for (const fs::path* file : {&snapshot, &events, &agent_state}) (void)::unlink(file->c_str());
  return ok();
}

}  // namespace velkor::store
