// Finding the repositories inside a workspace's repository, which git goes into and runs in under
// their own configuration. Thread-safety: stateless; any thread.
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

// The repositories git goes into from the work tree whose top is held by `top_fd` (a folder holding
// a ".git" folder, or a ".git" file naming its git folder), as paths from that top: git goes into
// another repository only as a submodule, at a submodule entry (gitlink) of the index or a path
// ".gitmodules" gives one, and only where one is checked out there (its folder holds a ".git").
// So the index is read, in bounded memory, as git reads it (formats.h), and ".gitmodules" as git's
// configuration, and those folders answered, opened beneath the top without a link. Where they
// cannot tell them all (a split index, an index git would not read, a ".gitmodules" git would read
// from the index alone or that is not read here), the whole work tree is searched instead
// (find_repositories, and its errors). None without an index or a ".gitmodules".
Result<std::vector<std::filesystem::path>> submodule_repositories(int top_fd);

}  // namespace velkor::git
