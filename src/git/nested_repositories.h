// Finding the repositories inside a workspace's repository (submodules, or any repository added as
// one), which git goes into and runs in under their own configuration. Thread-safety: stateless;
// any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "common/result.h"

namespace velkor::git {

// Folders that hold a ".git" entry (a repository's own folder, or a file naming one), beneath the
// tree held by `fd`, as paths from its top ("" for the top itself), in the order of the walk.
// Links are never followed, and no ".git" folder is entered. The search is walk_tree's: an error,
// its text, when it cannot see every folder (deeper than its depth bound, more folders than its
// bound, a folder that cannot be read).
Result<std::vector<std::filesystem::path>> find_repositories(int fd);

}  // namespace velkor::git
