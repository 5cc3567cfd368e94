// The front end's memory bank: load it screened, merge entries into it, delete one entry.
#include <vector>

#include "router/handlers.h"
#include "store/memory_bank.h"

namespace velkor::router {
namespace {

// Gives one result per entry, in the order received, so what the save merges is the quarantine
// step's output and never the caller's raw entry.
std::vector<Json> screened(const Json& entries) {
  std::vector<Json> out;
  out.reserve(entries.size());
  for (const Json& entry : entries) out.push_back(store::quarantine_memory_entry(entry));
  return out;
}

}  // namespace

Result<Json> memory_load_bank(app::App& app, const Json&) {
  TRY(std::vector<Json> entries, store::screen_memory_bank(app));
  return Json(std::move(entries));
}

// An empty array passes the check and still goes through the merge. The answer is the list the
// merge returns, not just the entries sent.
Result<Json> memory_save_entries(app::App& app, const Json& payload) {
  const Json* entries = json_member(payload, "entries");
  if (entries == nullptr || !entries->is_array()) return err("Missing memory entries.");
  TRY(std::vector<Json> merged, store::merge_memory_bank(app, screened(*entries)));
  return Json(std::move(merged));
}

// The type test has to come before get_ref, which throws when the value is not a string. The id is
// used exactly as sent, so an empty text passes.
Result<Json> memory_delete_entry(app::App& app, const Json& payload) {
  const Json* memory_id = json_member(payload, "memoryId");
  if (memory_id == nullptr || !memory_id->is_string()) return err("Missing memoryId.");
  TRY(std::vector<Json> rest, store::delete_memory_bank_entry(app, memory_id->get_ref<const std::string&>()));
  return Json(std::move(rest));
}

}  // namespace velkor::router
