// The private folder of one contained git call: its HOME, TMPDIR and global configuration (the
// user's settings that name no program), made in the runtime folder and removed by the WorkerGit
// that holds it. Thread-safety: stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/result.h"

namespace velkor::git {

// The folder, and the names of the user's own aliases (to say why they do not run).
struct PrivateFolder {
  std::filesystem::path path;
  std::vector<std::string> home_aliases;
};

// Makes the folder with its configuration file: "Failed to create a private folder for git: {error}".
Result<PrivateFolder> make_private_folder(app::App& app);

// Removes the folder at `path` with everything in it, once nothing of the run is left to write
// there. Every entry is the host's (a run writes as the host's user), so a folder the run locked
// (mode 0) is given back its owner's permissions before it is emptied; a link is removed, never
// followed. However deep it goes, nothing is capped and nothing recurses: each folder of the top
// is emptied of all but its folders, which are moved up into the top under fresh names (a chain
// shortens by one level per move) before it is removed, with two folders open at most and nothing
// held per level. An error (the system's text) for what could not be removed; a path that is gone
// is no error.
Result<void> remove_private_folder(const std::filesystem::path& path);

// Removes the private folders ("git-{random}") a killed host left in the runtime folder, with
// everything in them; never a layer's folder. At start-up only, when no call holds one.
void remove_left_private_folders(const std::filesystem::path& runtime);

}  // namespace velkor::git
