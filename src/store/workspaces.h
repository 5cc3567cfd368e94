// Workspaces: the list document "workspaces.json" (one record per workspace, compact), the slug
// made from a workspace's name, and the two documents a working folder keeps for the front end,
// ".velkor/state.json" and ".velkor/skills.json".
// Thread-safety: any thread. A command that reads, changes and writes "workspaces.json" holds
// `PathLock lock(*workspaces_path(app))` across all three; the lock order for commands that
// change several documents is the one in store/boards.h ("workspaces.json" first). The
// per-folder documents are replaced whole by rename and take no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::string_view kWorkspacesFileName = "workspaces.json";
inline constexpr std::string_view kFolderStateFileName = "state.json";
inline constexpr std::string_view kFolderSkillsFileName = "skills.json";

// "workspaces.json" in the runtime folder (the folder is created, the file is not).
Result<std::filesystem::path> workspaces_path(const app::App& app);

// The list as the commands see it: a missing or blank document gets [] written, a damaged one is
// set aside and replaced by [], and a stored value that is not an array reads as [].
Result<Json> read_workspace_list(const app::App& app);
// Replaces "workspaces.json" by the list, compact.
Result<void> write_workspace_list(const app::App& app, const Json& list);

// The URL-friendly name of a workspace: the name in Unicode lower case (full mappings), every
// character that is neither alphabetic (the Alphabetic property) nor a number (Nd, Nl, No)
// replaced by one "-" each (no collapsing), hyphens at both ends removed. Letters and digits of
// every script stay; a name made only of symbols gives "".
std::string workspace_slug(std::string_view name);

// The ten-key record of a new workspace; the three time fields are `now_seconds` (decimal text).
Json new_workspace_record(const std::string& id, const std::string& name, const std::string& slug,
                          const std::optional<std::string>& local_root, const std::string& now_seconds);

// "{cwd}/.velkor/{file_name}". An empty cwd is the process's current folder.
std::filesystem::path folder_document_path(std::string_view cwd, std::string_view file_name);
// Writes the value (any JSON, null included) compact, creating ".velkor" and its missing parents
// with mode 0700 (existing folders keep theirs); a folder that cannot be made fails with
// "Failed to create .velkor: {reason}".
Result<void> save_folder_document(std::string_view cwd, std::string_view file_name, const Json& value);
// The stored value, nullopt when there is none (no file, a blank one); creates nothing.
// The first save or load of a folder's documents in a process removes the temporary files that
// killed writes of "state.json" and "skills.json" left in its ".velkor" (nothing else there).
Result<std::optional<Json>> load_folder_document(std::string_view cwd, std::string_view file_name);

}  // namespace velkor::store
