// Finding the repositories inside a workspace's repository (submodules, or any repository added as
// one), which git goes into and runs in under their own configuration. Thread-safety: stateless;
// any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace velkor::git {

// How many folders the search for repositories inside the workspace looks through at most.
constexpr std::size_t kMaxFoldersSearched = 100000;

// Folders that hold a ".git" entry (a repository's own folder, or a file naming one), beneath the
// tree held by `fd` (`relative` from the tree's top), the tree's top included; false when the
// search ran out of `budget` folders. Links are never followed, and no ".git" folder is entered.
bool find_repositories(int fd, const std::filesystem::path& relative, std::vector<std::filesystem::path>& found,
                       std::size_t& budget);

}  // namespace velkor::git
