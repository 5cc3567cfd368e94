#include "store/memory_bank.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/text.h"
#include "policy/guardrails.h"
#include "store/documents.h"
#include "store/path_lock.h"

namespace velkor::store {
namespace {

// The merge key: the text id trimmed, or nothing for an entry that cannot be matched.
std::optional<std::string> entry_key(const Json& entry) {
  const Json* id = json_member(entry, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode(id->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Sorting and writing without taking the path again, for callers that already hold the lock.
Result<std::vector<Json>> write_sorted(const fs::path& path, std::vector<Json> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Json& a, const Json& b) { return memory_updated_at(a) > memory_updated_at(b); });
  TRY_VOID(write_json_compact(path, Json(entries)));
  return entries;
}

Result<std::vector<Json>> read_at(const fs::path& path) {
  TRY(std::optional<Json> stored, read_json(path));
  std::vector<Json> entries;
  if (stored && stored->is_array()) {
    entries.reserve(stored->size());
    for (Json& entry : *stored) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

Result<fs::path> memory_bank_path(const app::App& app) {
  auto base = app.app_data_dir();
  if (!base.ok()) {
    base = app.app_local_data_dir();
    if (!base.ok()) return err("Failed to resolve app data dir: " + base.error());
  }
  const fs::path dir = std::move(base).value() / kMemoryBankFolder;
  // The bank holds what agents remember about the user's work: private like the runtime tree.
  if (auto made = make_private_dirs(dir); !made.ok()) return err("Failed to create memory bank dir: " + made.error());
  // The first use of the bank by this process: what a killed write left half-done goes.
  remove_stale_temp_files_once(dir, 0);
  return dir / kMemoryBankFileName;
}

std::int64_t memory_updated_at(const Json& entry) {
  const Json* value = json_member(entry, "updatedAt");
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) {
    const auto raw = value->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return raw > kMax ? 0 : static_cast<std::int64_t>(raw);
  }
  return value->get<std::int64_t>();
}

Result<std::vector<Json>> read_memory_bank(const app::App& app) {
  TRY(const fs::path path, memory_bank_path(app));
  return read_at(path);
}

Result<std::vector<Json>> write_memory_bank(const app::App& app, std::vector<Json> entries) {
  TRY(const fs::path path, memory_bank_path(app));
  // Waits for a merge in progress, which would otherwise rename its older view over this one.
  const PathLock lock(path);
  return write_sorted(path, std::move(entries));
}

Result<std::vector<Json>> merge_memory_bank(const app::App& app, const std::vector<Json>& incoming) {
  TRY(const fs::path path, memory_bank_path(app));
  const PathLock lock(path);
  TRY(std::vector<Json> stored, read_at(path));

  // Kept entries in the order their keys were first seen, so equal timestamps come out the same
  // way on every run.
  std::vector<Json> kept;
  std::unordered_map<std::string, std::size_t> slot_of;
  const auto walk = [&](Json entry) {
    auto key = entry_key(entry);
    if (!key) return;
    const auto [it, inserted] = slot_of.try_emplace(std::move(*key), kept.size());
    if (inserted) {
      kept.push_back(std::move(entry));
    } else if (memory_updated_at(entry) >= memory_updated_at(kept[it->second])) {
      kept[it->second] = std::move(entry);
    }
  };
  for (Json& entry : stored) walk(std::move(entry));
  for (const Json& entry : incoming) walk(entry);

  return write_sorted(path, std::move(kept));
}

Result<std::vector<Json>> delete_memory_bank_entry(const app::App& app, std::string_view memory_id) {
  TRY(const fs::path path, memory_bank_path(app));
  const PathLock lock(path);
  TRY(std::vector<Json> stored, read_at(path));
  std::erase_if(stored, [&](const Json& entry) {
    const Json* id = json_member(entry, "id");
    return id != nullptr && id->is_string() && trim_unicode(id->get_ref<const std::string&>()) == memory_id;
  });
  return write_sorted(path, std::move(stored));
}

Result<std::vector<Json>> screen_memory_bank(const app::App& app) {
  TRY(const fs::path path, memory_bank_path(app));
  const PathLock lock(path);
  TRY(std::vector<Json> stored, read_at(path));
  std::vector<Json> screened;
  screened.reserve(stored.size());
  for (Json& entry : stored) screened.push_back(quarantine_memory_entry(std::move(entry)));
  // The marks are kept for the next reader when the write works; the caller gets them either way.
  (void)write_sorted(path, screened);
  return screened;
}

Json quarantine_memory_entry(Json entry) {
  const Json* status = json_member(entry, "status");
  if (status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "quarantined") {
    return entry;
  }
  const Json* content = json_member(entry, "content");
  const std::string_view text =
      content != nullptr && content->is_string() ? std::string_view(content->get_ref<const std::string&>()) : "";
  std::optional<std::string> reason = policy::dangerous_command_reason(text);
  if (!reason) reason = policy::prompt_injection_directive_reason(text);
  if (!reason || !entry.is_object()) return entry;

  Json prior = status != nullptr ? *status : Json("active");
  entry["priorStatus"] = std::move(prior);
  entry["status"] = "quarantined";
  entry["quarantineReason"] = std::move(*reason);
  return entry;
}

}  // namespace velkor::store
