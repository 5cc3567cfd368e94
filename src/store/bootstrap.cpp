/*
 * Gathers the stored documents into one object for the front end. bootstrap_payload reads the
 * settings first, because they name the board whose snapshot and events are loaded after the
 * lists. Each document is read on its own with no lock across them, so a write made meanwhile may
 * show in one member and not in another. desktop_bootstrap emits the finished object and returns
 * it as well.
 */
#include "store/bootstrap.h"

#include "common/text.h"
#include "store/documents.h"
#include "store/file_id.h"
#include "store/permissions.h"
#include "store/settings.h"

namespace velkor::store {
namespace {

Json plugin(const char* id, const char* name, const char* description, const char* scope, bool enabled,
            std::initializer_list<const char*> permissions) {
  // Filled one by one so that the member is an array even for a single permission: {"git"} becomes
  // ["git"].
  Json perms = Json::array();
  for (const char* p : permissions) perms.push_back(p);
  return {{"id", id},
          {"name", name},
          {"description", description},
          {"scope", scope},
          {"enabledByDefault", enabled},
          {"permissions", perms}};
}

Json automation(const char* id, const char* name, const char* schedule, const char* status, const char* target) {
  return {{"id", id},         {"name", name},    {"scheduleLabel", schedule}, {"workspaceId", "workspace-core"},
          {"status", status}, {"target", target}};
}

// A board document read with `read_json`; `absent` stands in for a missing or blank file.
Result<Json> board_document(const app::App& app, const char* folder, std::string_view board_id, Json absent) {
  TRY_VOID(check_file_id(board_id, "boardId"));
  TRY(auto dir, nested_dir(app, folder));
  TRY(auto value, read_json(dir / (std::string(board_id) + ".json")));
  // Only a missing or blank file counts as absent. A file holding the text null has a value, so it
  // comes back as null even where `absent` is [].
  return value ? std::move(*value) : std::move(absent);
}

// The board named by "lastOpenedBoardId": a string that is not blank, trimmed. An id that could
// not be a file name names no board, so a bad stored value never blocks the start of the app.
std::optional<std::string> last_opened_board(const Json& settings) {
  const Json* id = json_member(settings, "lastOpenedBoardId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  // Trimmed before the check, and the trimmed text is what names the files: " b1 " opens the
  // documents of "b1".
  std::string trimmed(trim_unicode(id->get_ref<const std::string&>()));
  if (trimmed.empty() || !check_file_id(trimmed, "boardId").ok()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Used only while "plugins.json" is missing, blank or damaged. read_or_default then writes the
// list to disk, so a later change here does not reach a folder that already has the file.
Json plugins_default() {
  return Json::array({
      plugin("plugin-shell", "Shell access", "Run local commands through the supervised runtime.", "local", true,
             {"shell", "workspace"}),
      plugin("plugin-git", "Git lane", "Branch, diff, and review artifacts inside the board.", "local", true, {"git"}),
      plugin("plugin-remote", "Remote worker", "Handoff bounded jobs to the cloud worker queue.", "cloud", false,
             {"network"}),
  });
}

Json automations_default() {
  return Json::array({
      automation("automation-release-digest", "Release digest", "Weekdays at 9:00 AM", "ACTIVE",
                 "board-command-launch"),
      automation("automation-approval-sweep", "Approval sweep", "Every 4 hours", "PAUSED", "board-release-ops"),
  });
}

Result<Json> snapshot_for_board(const app::App& app, std::string_view board_id) {
  return board_document(app, "snapshots", board_id, nullptr);
}

Result<Json> events_for_board(const app::App& app, std::string_view board_id) {
  return board_document(app, "events", board_id, Json::array());
}

// The lists read with read_or_default are reset when damaged. The session, snapshot and events go
// through read_json instead, so one of them that cannot be read or parsed fails the whole payload.
Result<Json> bootstrap_payload(const app::App& app) {
  TRY(Json settings, read_settings(app));
  TRY(Json permissions, read_permissions(app));
  TRY(Json workspaces, read_or_default(app, "workspaces.json", Json::array()));
  TRY(Json boards, read_or_default(app, "boards.json", Json::array()));
  TRY(Json plugins, read_or_default(app, "plugins.json", plugins_default()));
  TRY(Json automations, read_or_default(app, "automations.json", automations_default()));
  TRY(auto session_file, session_path(app));
  TRY(auto session, read_json(session_file));

  // These values stand when no board was last opened, and they match what a board without files
  // gives.
  Json snapshot = nullptr;
  Json events = Json::array();
  if (const auto board = last_opened_board(settings)) {
    TRY(snapshot, snapshot_for_board(app, *board));
    TRY(events, events_for_board(app, *board));
  }

  // The presence of a session document is the whole test; its content is not looked at. A blank
  // "session.json" therefore gives "needs_auth" with a null session.
  const bool signed_in = session.has_value();
  return Json{{"state", signed_in ? "ready" : "needs_auth"},
              {"session", signed_in ? std::move(*session) : Json(nullptr)},
              {"settings", std::move(settings)},
              {"permissions", std::move(permissions)},
              {"workspaces", std::move(workspaces)},
              {"boards", std::move(boards)},
              {"snapshot", std::move(snapshot)},
              {"events", std::move(events)},
              {"plugins", std::move(plugins)},
              {"automations", std::move(automations)},
              {"fatalError", nullptr}};
}

Result<Json> desktop_bootstrap(const app::App& app) {
  TRY(Json payload, bootstrap_payload(app));
  // Reached only with a complete payload, so a failed build sends no event.
  app.emit("desktop.app.bootstrapped", payload);
  return payload;
}

}  // namespace velkor::store
