#include "worker/worker_documents.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"
#include "store/documents.h"
#include "store/file_id.h"
#include "store/host_helpers.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

Result<fs::path> document_path(const app::App& app, std::string_view folder, std::string_view id,
                               std::string_view member) {
  TRY_VOID(store::check_file_id(id, member));
  TRY(fs::path dir, store::nested_dir(app, folder));
  return dir / (std::string(id) + ".json");
}

// The worker logs this process wrote, each as the compact text of its entries (oldest first) with
// the stamp of the file written. While a log file keeps that stamp, the next entry is added to
// these texts and the file written from them, instead of reading, parsing and serialising the
// whole log again; a log another program replaced or changed has another stamp and is read from
// disk. Bounded in bytes: the logs used longest ago are dropped first (and read again if needed).
struct KnownLog {
  store::FileStamp stamp;
  std::deque<std::string> entries;
  std::deque<std::string> ids;  // each entry's "id", empty where it has none
  std::size_t bytes = 0;
  std::uint64_t last_use = 0;
};

constexpr std::size_t kKnownLogsMaxBytes = std::size_t{64} << 20;

std::mutex KNOWN_LOGS_MUTEX;
std::unordered_map<std::string, KnownLog> KNOWN_LOGS;
std::size_t KNOWN_LOGS_BYTES = 0;
std::uint64_t KNOWN_LOGS_CLOCK = 0;

// Takes the known texts of the log at `path` out of the table when the file still has their
// stamp; the caller holds the log's PathLock and puts them back after its write.
std::optional<KnownLog> take_known_log(const fs::path& path, const std::optional<store::FileStamp>& stamp) {
  const std::lock_guard lock(KNOWN_LOGS_MUTEX);
  const auto it = KNOWN_LOGS.find(path.native());
  if (it == KNOWN_LOGS.end()) return std::nullopt;
  std::optional<KnownLog> out;
  if (stamp && it->second.stamp == *stamp) out = std::move(it->second);
  KNOWN_LOGS_BYTES -= it->second.bytes;
  KNOWN_LOGS.erase(it);
  return out;
}

void put_known_log(const fs::path& path, KnownLog log) {
  if (log.bytes > kKnownLogsMaxBytes) return;
  const std::lock_guard lock(KNOWN_LOGS_MUTEX);
  log.last_use = ++KNOWN_LOGS_CLOCK;
  while (KNOWN_LOGS_BYTES + log.bytes > kKnownLogsMaxBytes && !KNOWN_LOGS.empty()) {
    auto oldest = KNOWN_LOGS.begin();
    for (auto it = KNOWN_LOGS.begin(); it != KNOWN_LOGS.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    KNOWN_LOGS_BYTES -= oldest->second.bytes;
    KNOWN_LOGS.erase(oldest);
  }
  KNOWN_LOGS_BYTES += log.bytes;
  KNOWN_LOGS.insert_or_assign(path.native(), std::move(log));
}

#ifdef VELKOR_TEST_HOOKS
std::mutex LOG_MILLIS_MUTEX;
std::function<std::uint64_t()> LOG_MILLIS_FOR_TESTS;
#endif

std::string log_millis() {
#ifdef VELKOR_TEST_HOOKS
  {
    const std::lock_guard lock(LOG_MILLIS_MUTEX);
    if (LOG_MILLIS_FOR_TESTS) return std::to_string(LOG_MILLIS_FOR_TESTS());
  }
#endif
  return store::unix_millis_timestamp();
}

// The compact text of one new log entry, byte for byte what serialising it as a Json object
// would give (keys in ascending byte order), written member by member into one string. Text that
// is not UTF-8 fails as serialising it would.
Result<std::string> log_entry_text(std::string_view entry_id, std::string_view worker_id, WorkerLogLevel level,
                                   WorkerLogCategory category, std::string_view message,
                                   std::optional<std::string_view> detail) {
  const std::string created_at = store::unix_timestamp();
  if (!utf8_valid(worker_id) || !utf8_valid(message) || (detail && !utf8_valid(*detail))) {
    const Json entry{{"id", entry_id},
                     {"workerId", worker_id},
                     {"message", message},
                     {"detail", detail ? Json(*detail) : Json(nullptr)}};
    auto text = dump_compact(entry);
    return err("Failed to serialize JSON: " + (text.ok() ? std::string("invalid UTF-8") : text.error()));
  }
  std::string out;
  out.reserve(160 + 2 * worker_id.size() + message.size() + (detail ? detail->size() + detail->size() / 8 : 0));
  const auto add = [&out](std::string_view key, std::string_view text) {
    out += key;
    append_json_lossy(out, Json(text));
  };
  add("{\"category\":", log_category_text(category));
  add(",\"createdAt\":", created_at);
  if (detail) {
    add(",\"detail\":", *detail);
  } else {
    out += ",\"detail\":null";
  }
  add(",\"id\":", entry_id);
  add(",\"level\":", log_level_text(level));
  add(",\"message\":", message);
  add(",\"workerId\":", worker_id);
  out += '}';
  return out;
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

Result<fs::path> worker_session_path(const app::App& app, std::string_view worker_id) {
  return document_path(app, "worker-sessions", worker_id, "workerId");
}

Result<fs::path> worker_logs_path(const app::App& app, std::string_view worker_id) {
  return document_path(app, "worker-logs", worker_id, "workerId");
}

Result<fs::path> worker_approval_path(const app::App& app, std::string_view approval_id) {
  return document_path(app, "worker-approvals", approval_id, "approvalId");
}

Result<std::unique_ptr<store::PathLock>> lock_worker(const app::App& app, std::string_view worker_id) {
  TRY(fs::path path, worker_session_path(app, worker_id));
  return std::make_unique<store::PathLock>(path);
}

Result<Json> read_worker_session(const app::App& app, std::string_view worker_id) {
  TRY(fs::path path, worker_session_path(app, worker_id));
  TRY(std::optional<Json> stored, store::read_json(path));
  if (!stored) return err("Worker session " + std::string(worker_id) + " not found");
  return std::move(*stored);
}

Result<void> write_worker_session(const app::App& app, std::string_view worker_id, const Json& document,
                                  store::Flush flush) {
  TRY(fs::path path, worker_session_path(app, worker_id));
  {
    // The equality test and the write belong together: another writer between them would make
    // the skip (or the overwrite) wrong.
    const store::PathLock lock(path);
    TRY(std::optional<Json> stored, store::read_json(path));
    if (!stored || !json_same_document(*stored, document)) {
      TRY_VOID(store::write_json_compact(path, document, flush));
    }
  }
  // Sent even when nothing was rewritten: the front end takes each event as "this is current".
  app.emit(kWorkerUpdatedEvent, document);
  return ok();
}

std::string worker_log_entry_id(std::string_view worker_id, std::string_view millis,
                                const std::deque<std::string>& held_ids) {
  const std::string base = "log-" + std::string(worker_id) + "-" + std::string(millis);
  const auto held = [&held_ids](std::string_view id) {
    return std::find(held_ids.begin(), held_ids.end(), id) != held_ids.end();
  };
  if (!held(base)) return base;
  for (std::size_t n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!held(id)) return id;
  }
}

Result<void> append_worker_log(const app::App& app, std::string_view worker_id, WorkerLogLevel level,
                               WorkerLogCategory category, std::string_view message,
                               std::optional<std::string_view> detail) {
  TRY(fs::path path, worker_logs_path(app, worker_id));
  const store::PathLock lock(path);
  std::optional<KnownLog> known = take_known_log(path, store::file_stamp(path));
  if (!known) {
    TRY(store::StampedRead stored, store::read_json_stamped(path));
    // A log that is not an array is the front end's to repair; it is rewritten as it was.
    if (stored.value && !stored.value->is_array()) {
      return store::write_json_compact(path, *stored.value, store::Flush::kRenameOnly);
    }
    known.emplace();
    if (stored.value) {
      for (const Json& entry : *stored.value) {
        TRY(std::string text, dump_compact(entry));
        known->bytes += text.size();
        known->entries.push_back(std::move(text));
        const auto id = store::value_as_string(entry, "id");
        known->ids.push_back(id.value_or(""));
      }
    }
  }

  // Chosen under the log's lock and against the log as stored (entries of an earlier run of the
  // host, or written by another thread a moment ago, included), so two entries of one millisecond
  // never share an id.
  std::string entry_id = worker_log_entry_id(worker_id, log_millis(), known->ids);
  TRY(std::string entry, log_entry_text(entry_id, worker_id, level, category, message, detail));
  known->bytes += entry.size();
  known->entries.push_back(std::move(entry));
  known->ids.push_back(std::move(entry_id));
  while (known->entries.size() > kWorkerLogLimit) {
    known->bytes -= known->entries.front().size();
    known->entries.pop_front();
    known->ids.pop_front();
  }

  // The file is the array of the entries' texts, exactly the compact form of the whole log.
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * known->entries.size() + 1);
  pieces.emplace_back("[");
  for (const std::string& text : known->entries) {
    if (pieces.size() > 1) pieces.emplace_back(",");
    pieces.emplace_back(text);
  }
  pieces.emplace_back("]");
  TRY(known->stamp, store::write_atomic_stamped(path, pieces, store::Flush::kRenameOnly));
  put_known_log(path, std::move(*known));
  return ok();
}

#ifdef VELKOR_TEST_HOOKS
void set_worker_log_millis_for_tests(std::function<std::uint64_t()> millis) {
  const std::lock_guard lock(LOG_MILLIS_MUTEX);
  LOG_MILLIS_FOR_TESTS = std::move(millis);
}
#endif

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
