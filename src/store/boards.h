// Boards: the list document "boards.json" (one record per board, compact), and each board's
// snapshot ("snapshots/{id}.json") and events ("events/{id}.json") documents, which the host
// stores as the front end sends them.
// Thread-safety: any thread. A command that reads, changes and writes "boards.json" holds
// `PathLock lock(*boards_path(app))` across all three, so concurrent creates, renames and deletes
// lose nothing. The per-board files are replaced whole by rename and take no lock.
//
// Lock order, wherever one command holds the locks of several documents at once:
// "workspaces.json", then "boards.json", then "settings.json" (whose own rule puts "mcp.json"
// after it). A thread holding a later lock never takes an earlier one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::string_view kBoardsFileName = "boards.json";
inline constexpr std::string_view kSnapshotsFolder = "snapshots";
inline constexpr std::string_view kEventsFolder = "events";

// "boards.json" in the runtime folder (the folder is created, the file is not).
Result<std::filesystem::path> boards_path(const app::App& app);

// The list as the commands see it: a missing or blank document gets [] written, a damaged one is
// set aside and replaced by [], and a stored value that is not an array reads as [].
Result<Json> read_board_list(const app::App& app);
// Replaces "boards.json" by the list, compact.
Result<void> write_board_list(const app::App& app, const Json& list);

// True when the element is an object whose "id" is a string equal to `id` byte for byte.
bool record_has_id(const Json& element, std::string_view id);
// True when the board's "workspaceId" is a string equal to `workspace_id` byte for byte.
bool board_in_workspace(const Json& board, std::string_view workspace_id);

// The ten-key record of a new board, created and last updated at `now_ms`.
Json new_board_record(const std::string& id, const std::string& workspace_id, const std::string& name,
                      const std::string& mission, std::uint64_t now_ms);
// The snapshot a new board starts with: empty canvas, revision 1, stamped with the record's
// "createdAt".
Json initial_board_snapshot(const Json& record);

// Replace the board's snapshot and events documents (compact), creating their folder. Board ids
// that would name a file outside the folder are refused with "Invalid boardId.".
Result<void> write_board_snapshot(const app::App& app, std::string_view board_id, const Json& snapshot);
Result<void> write_board_events(const app::App& app, std::string_view board_id, const Json& events);

// Removes the board's snapshot, its events and the agent state "agents/{agent_id}.json". The
// three folders are made first, and a failure to make one fails before anything is removed;
// a file that is missing or cannot be removed is passed over.
Result<void> remove_board_files(const app::App& app, std::string_view board_id, std::string_view agent_id);

}  // namespace velkor::store
