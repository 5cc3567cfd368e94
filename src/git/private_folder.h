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

// Removes the private folders ("git-{random}") a killed host left in the runtime folder, with
// everything in them; never a layer's folder. At start-up only, when no call holds one.
void remove_left_private_folders(const std::filesystem::path& runtime);

}  // namespace velkor::git
