/*
 * Loads, reshapes and saves one JSON document of tasks. Reading passes whatever was parsed through
 * normalize, so the upsert edits a known shape, while a plain write stores its argument unchanged.
 * Both writing paths meet at the path lock.
 */
#include "store/scheduled_tasks.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "store/documents.h"
#include "store/path_lock.h"

namespace velkor::store {
namespace {

Result<fs::path> scheduled_tasks_path(const app::App& app) {
  TRY(fs::path runtime, runtime_dir(app));
  return runtime / kScheduledTasksFileName;
}

Json normalize(std::optional<Json> stored) {
  if (stored && stored->is_object()) {
    Json doc = std::move(*stored);
    const Json* tasks = json_member(doc, "tasks");
    if (tasks == nullptr || !tasks->is_array()) doc["tasks"] = Json::array();
    doc["version"] = 1;
    return doc;
  }
  if (stored && stored->is_array()) return Json{{"version", 1}, {"tasks", std::move(*stored)}};
  return Json{{"version", 1}, {"tasks", Json::array()}};
}

}  // namespace

Result<Json> read_scheduled_tasks_document(const app::App& app) {
  TRY(const fs::path path, scheduled_tasks_path(app));
  TRY(std::optional<Json> stored, read_json(path));
  return normalize(std::move(stored));
}

Result<void> write_scheduled_tasks_document(const app::App& app, const Json& document) {
  TRY(const fs::path path, scheduled_tasks_path(app));
  // Waits for an upsert in progress, which would otherwise write its older view over this one.
  const PathLock lock(path);
  return write_json_compact(path, document);
}

Result<Json> upsert_scheduled_task_document(const app::App& app, const Json& task) {
  TRY(const fs::path path, scheduled_tasks_path(app));
  // Taken before the read, so no other writer's change falls between it and the write. The lock is
  // recursive per thread: write_scheduled_tasks_document takes it again below.
  const PathLock lock(path);
  TRY(Json doc, read_scheduled_tasks_document(app));

  // normalize has made this an array, which the loop and push_back rely on.
  Json& tasks = doc["tasks"];
  const Json* id = json_member(task, "id");
  bool replaced = false;
  // A task with {"id": 7} is never matched, so storing it twice leaves two entries.
  if (id != nullptr && id->is_string()) {
    for (Json& stored : tasks) {
      const Json* stored_id = json_member(stored, "id");
      if (stored_id != nullptr && stored_id->is_string() && *stored_id == *id) {
        // Swapped whole, not merged: {"id": "a"} stored over {"id": "a", "x": 1} drops "x".
        stored = task;
        replaced = true;
        break;
      }
    }
  }
  if (!replaced) tasks.push_back(task);

  TRY_VOID(write_scheduled_tasks_document(app, doc));
  return Json{{"ok", true}};
}

}  // namespace velkor::store
