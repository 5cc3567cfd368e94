// A worker's documents in the runtime folder: its session ("worker-sessions/{id}.json"), its log
// ("worker-logs/{id}.json", the newest 300 entries) and the approval records
// ("worker-approvals/{id}.json"); the ownership check of callers that act on a session; and the
// per-worker lock.
//
// Thread-safety: any thread. The per-worker lock is the store's PathLock on the session path
// (`lock_worker`). Whoever reads a session, changes it and writes it back holds that lock across
// all three, so that a concurrent change of the same worker (a stop, a tool call's final write)
// is not silently undone. write_worker_session takes it again inside (PathLock is recursive per
// thread), and append_worker_log takes the lock of the log path for its own read-append-write.
// Lock order: worker lock, then the log lock, the permissions or settings locks; never the
// reverse. Hold it only for the document's read-change-write, never while a tool runs or while
// terminals, processes or browsers are released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "store/documents.h"
#include "store/path_lock.h"

namespace velkor::worker {

enum class WorkerLogLevel { kInfo, kWarn };
enum class WorkerLogCategory { kLifecycle, kTool, kApproval };

// "info", "warn"; "lifecycle", "tool", "approval".
std::string_view log_level_text(WorkerLogLevel level);
std::string_view log_category_text(WorkerLogCategory category);

// The log keeps only this many entries, the newest.
inline constexpr std::size_t kWorkerLogLimit = 300;

// The event that carries every session document written (or found already written) to the
// front end.
inline constexpr const char* kWorkerUpdatedEvent = "desktop.worker.updated";

// Paths of the three documents. The id must not name a file outside its folder ("Invalid
// workerId." / "Invalid approvalId.", checked before any folder is made); otherwise it is the
// file name unchanged. The folder is created on demand (its error passed on).
Result<std::filesystem::path> worker_session_path(const app::App& app, std::string_view worker_id);
Result<std::filesystem::path> worker_logs_path(const app::App& app, std::string_view worker_id);
Result<std::filesystem::path> worker_approval_path(const app::App& app, std::string_view approval_id);

// The per-worker lock, held until the returned object is destroyed (on the same thread).
[[nodiscard]] Result<std::unique_ptr<store::PathLock>> lock_worker(const app::App& app, std::string_view worker_id);

// The stored session, whatever JSON value it is. "Worker session {id} not found" when there is no
// document or only white space; read and parse failures are the store's texts.
Result<Json> read_worker_session(const app::App& app, std::string_view worker_id);

// Writes the session compactly unless the stored document already equals it (an integer never
// equals a number with a fraction), then emits
// kWorkerUpdatedEvent with the document in both cases. A failure to read the stored document or
// to write ends it with that error and no event. A tool call's heartbeat is written with
// store::Flush::kRenameOnly: it is rewritten on every call and means nothing after a power loss.
Result<void> write_worker_session(const app::App& app, std::string_view worker_id, const Json& document,
                                  store::Flush flush = store::Flush::kToDisk);

// The id of a new entry in a log that holds entries with `held_ids`, written at Unix millisecond
// `millis` (decimal text): "log-{worker}-{millis}", or when the log holds that one already (entries
// written in the same millisecond) the same with "-2", "-3", ... after it, the first the log does
// not hold.
std::string worker_log_entry_id(std::string_view worker_id, std::string_view millis,
                                const std::deque<std::string>& held_ids);

// Appends {"id", "workerId", "level", "category", "message", "detail" (text or null), "createdAt"
// (Unix seconds)}, its id worker_log_entry_id's against the log as stored, chosen under the log's
// lock (so unique within the log, whoever wrote it and when), and keeps the newest kWorkerLogLimit
// entries. A missing or blank log starts as an empty array; a stored value that is not an array
// is kept as it is and the entry is dropped (the value is still rewritten). The log is rewritten whole twice
// per tool call, so it is replaced atomically but not flushed to disk (store::Flush::kRenameOnly):
// a power loss may cost its latest entries, never a torn log.
Result<void> append_worker_log(const app::App& app, std::string_view worker_id, WorkerLogLevel level,
                               WorkerLogCategory category, std::string_view message,
                               std::optional<std::string_view> detail = std::nullopt);

#ifdef VELKOR_TEST_HOOKS
// The Unix millisecond new entries are written at, in place of the clock's (nullptr: the clock
// again), so that a test can write many entries in one millisecond.
void set_worker_log_millis_for_tests(std::function<std::uint64_t()> millis);
#endif

// Whether the caller (a router payload) may act on the session: for "managerId", then "boardId",
// a non-blank owner in the session must be matched exactly (both sides trimmed) by the payload,
// except that a payload without a manager passes when its trimmed "workerId" is the manager.
// Errors: "Worker session {key} mismatch: caller supplied {key} for a session owned by {owner}."
// and "Worker session ownership check failed: {key} is required (session owner: {owner})."
Result<void> verify_worker_ownership(const Json& payload, const Json& session);

// True when the session's "status" is a string equal to "stopped" in any ASCII case (untrimmed).
bool session_is_stopped(const Json& session);

}  // namespace velkor::worker
