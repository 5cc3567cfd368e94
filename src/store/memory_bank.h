// The agents' long-term memory: one compact JSON array "memories.json" in the "memory-bank" folder
// of the application data folder, kept sorted newest first, merged by entry id with the newer
// entry winning, and screened so that entries carrying dangerous commands or prompt-injection
// directives are marked quarantined (marked only: nothing is hidden or dropped for it).
// Thread-safety: any thread. Every read-change-write of the document holds its PathLock, so
// overlapping merges, deletes and screenings each see the others' results and lose nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::string_view kMemoryBankFolder = "memory-bank";
inline constexpr std::string_view kMemoryBankFileName = "memories.json";

// "memories.json" in the "memory-bank" folder of the application data folder (the local data
// folder when the data folder cannot be resolved). Creates the folder with its missing parents,
// mode 0700 each (existing folders keep theirs); one that cannot be made fails with
// "Failed to create memory bank dir: {reason}". The first call of a process removes what killed
// writes left in the folder (remove_stale_temp_files_once).
Result<std::filesystem::path> memory_bank_path(const app::App& app);

// The stored entries; an absent document or one that is not an array reads as none. Writes
// nothing.
Result<std::vector<Json>> read_memory_bank(const app::App& app);

// Sorts the entries newest first (stable) and replaces the document with them; answers the
// sorted list.
Result<std::vector<Json>> write_memory_bank(const app::App& app, std::vector<Json> entries);

// Merges the incoming entries into the stored ones by trimmed "id" (entries without a usable id
// are dropped; on equal "updatedAt" the later entry wins, incoming after stored) and writes the
// result; answers the list as written.
Result<std::vector<Json>> merge_memory_bank(const app::App& app, const std::vector<Json>& incoming);

// Removes every entry whose trimmed text "id" equals `memory_id` byte for byte (the given id is
// not trimmed) and writes the rest; answers the list as written.
Result<std::vector<Json>> delete_memory_bank_entry(const app::App& app, std::string_view memory_id);

// Reads the bank, screens every entry with quarantine_memory_entry and writes the screened list
// back, all under the document's lock. A failure of that write-back is ignored. Answers the
// screened entries in their stored order.
Result<std::vector<Json>> screen_memory_bank(const app::App& app);

// The entry marked quarantined when its "content" holds a dangerous command or a prompt-injection
// directive ("priorStatus" keeps the old "status", or "active"; "quarantineReason" says why);
// otherwise, or when it is already quarantined or not an object, the entry unchanged.
Json quarantine_memory_entry(Json entry);

// An entry's ordering value: "updatedAt" when it is an integer within the signed 64-bit range,
// else 0 (also for entries that are not objects).
std::int64_t memory_updated_at(const Json& entry);

}  // namespace velkor::store
