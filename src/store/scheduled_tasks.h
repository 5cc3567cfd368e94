// The front end's scheduled tasks, kept in "scheduled_tasks.json" (compact). The host does not run
// or interpret schedules: it stores the document, gives it its outer shape {"version": 1,
// "tasks": [...]} when reading, and replaces or appends one task by its text "id".
// Thread-safety: any thread; writes and the upsert's read-change-write hold the document's path
// lock, so an upsert never drops a task written by another command in the meantime.
#pragma once

#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::string_view kScheduledTasksFileName = "scheduled_tasks.json";

// The stored document in its normal shape; writes nothing. An object keeps its other members, has
// "version" set to 1 and a "tasks" that is not an array replaced by []; a bare array becomes the
// "tasks" of a new object; no file, a blank one or any other value reads as
// {"tasks": [], "version": 1}. A document that cannot be parsed fails with the reader's error.
Result<Json> read_scheduled_tasks_document(const app::App& app);

// Replaces the whole document by `document` as given, whatever its shape.
Result<void> write_scheduled_tasks_document(const app::App& app, const Json& document);

// Replaces the first stored task whose "id" is the same text as the task's "id", or appends the
// task when there is none or the task has no text id; writes the normalised document back.
// Answers {"ok": true}.
Result<Json> upsert_scheduled_task_document(const app::App& app, const Json& task);

}  // namespace velkor::store
