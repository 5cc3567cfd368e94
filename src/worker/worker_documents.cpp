#include "worker/worker_documents.h"

#include <string>
#include <utility>

#include "common/text.h"
#include "store/documents.h"
#include "store/file_id.h"
#include "store/host_helpers.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

Result<fs::path> document_path(const platform::App& app, std::string_view folder, std::string_view id,
                               std::string_view member) {
  TRY_VOID(store::check_file_id(id, member));
  TRY(fs::path dir, store::nested_dir(app, folder));
  return dir / (std::string(id) + ".json");
}

// A string member that holds more than white space, trimmed.
std::optional<std::string> trimmed_text(const Json& value, std::string_view key) {
  const auto text = store::value_as_string(value, key);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> verify_owner_key(const Json& payload, const Json& session, const std::string& key) {
  const auto owner = trimmed_text(session, key);
  if (!owner) return ok();
  if (const auto caller = trimmed_text(payload, key)) {
    if (*caller == *owner) return ok();
    return err("Worker session " + key + " mismatch: caller supplied " + key + " for a session owned by " + *owner +
               ".");
  }
  // A manager acting on its own behalf may name itself as the worker.
  if (key == "managerId") {
    if (const auto worker = store::value_as_string(payload, "workerId"); worker && trim_unicode(*worker) == *owner) {
      return ok();
    }
  }
  return err("Worker session ownership check failed: " + key + " is required (session owner: " + *owner + ").");
}

}  // namespace

std::string_view log_level_text(WorkerLogLevel level) { return level == WorkerLogLevel::kWarn ? "warn" : "info"; }

std::string_view log_category_text(WorkerLogCategory category) {
  switch (category) {
    case WorkerLogCategory::kTool:
      return "tool";
    case WorkerLogCategory::kApproval:
      return "approval";
    case WorkerLogCategory::kLifecycle:
      break;
  }
  return "lifecycle";
}

Result<fs::path> worker_session_path(const platform::App& app, std::string_view worker_id) {
  return document_path(app, "worker-sessions", worker_id, "workerId");
}

Result<fs::path> worker_logs_path(const platform::App& app, std::string_view worker_id) {
  return document_path(app, "worker-logs", worker_id, "workerId");
}

Result<fs::path> worker_approval_path(const platform::App& app, std::string_view approval_id) {
  return document_path(app, "worker-approvals", approval_id, "approvalId");
}

Result<std::unique_ptr<store::PathLock>> lock_worker(const platform::App& app, std::string_view worker_id) {
  TRY(fs::path path, worker_session_path(app, worker_id));
  return std::make_unique<store::PathLock>(path);
}

Result<Json> read_worker_session(const platform::App& app, std::string_view worker_id) {
  TRY(fs::path path, worker_session_path(app, worker_id));
  TRY(std::optional<Json> stored, store::read_json(path));
  if (!stored) return err("Worker session " + std::string(worker_id) + " not found");
  return std::move(*stored);
}

Result<void> write_worker_session(const platform::App& app, std::string_view worker_id, const Json& document) {
  TRY(fs::path path, worker_session_path(app, worker_id));
  {
    // The equality test and the write belong together: another writer between them would make
    // the skip (or the overwrite) wrong.
    const store::PathLock lock(path);
    TRY(std::optional<Json> stored, store::read_json(path));
    if (!stored || !json_same_document(*stored, document)) TRY_VOID(store::write_json_compact(path, document));
  }
  // Sent even when nothing was rewritten: the front end takes each event as "this is current".
  app.emit(kWorkerUpdatedEvent, document);
  return ok();
}

Result<void> append_worker_log(const platform::App& app, std::string_view worker_id, WorkerLogLevel level,
                               WorkerLogCategory category, std::string_view message,
                               std::optional<std::string_view> detail) {
  TRY(fs::path path, worker_logs_path(app, worker_id));
  const store::PathLock lock(path);
  TRY(std::optional<Json> stored, store::read_json(path));
  Json log = stored ? std::move(*stored) : Json::array();
  if (log.is_array()) {
    const std::string id(worker_id);
    log.push_back(Json{
        {"id", "log-" + id + "-" + store::unix_millis_timestamp()},
        {"workerId", id},
        {"level", log_level_text(level)},
        {"category", log_category_text(category)},
        {"message", message},
        {"detail", detail ? Json(*detail) : Json(nullptr)},
        {"createdAt", store::unix_timestamp()},
    });
    if (log.size() > kWorkerLogLimit) {
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kWorkerLogLimit));
    }
  }
  // A log that is not an array is the front end's to repair; it is rewritten as it was.
  return store::write_json_compact(path, log);
}

Result<void> verify_worker_ownership(const Json& payload, const Json& session) {
  TRY_VOID(verify_owner_key(payload, session, "managerId"));
  return verify_owner_key(payload, session, "boardId");
}

bool session_is_stopped(const Json& session) {
  const auto status = store::value_as_string(session, "status");
  if (!status || status->size() != 7) return false;
  static constexpr std::string_view kStopped = "stopped";
  for (size_t i = 0; i < kStopped.size(); ++i) {
    char c = (*status)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    if (c != kStopped[i]) return false;
  }
  return true;
}

}  // namespace velkor::worker
