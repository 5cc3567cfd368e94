/*
 * Walks a folder tree depth first through descriptors, following no links, and gathers the
 * relative path of each folder holding a .git entry, parents before children.
 */
#include "worker/git_nested_repositories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/unique_fd.h"

namespace velkor::worker {

namespace fs = std::filesystem;

// One budget serves the whole recursion: with 3 left, a folder with empty subfolders a, b and c
// spends it on itself and two of them; the third answers false, which ends the walk with `found`
// incomplete.
bool find_repositories(int fd, const fs::path& relative, std::vector<fs::path>& found, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  // Opened anew because closedir closes it, while `fd` is still needed to open the children.
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return true;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return true;
  }
  std::vector<std::string> children;
  bool repository = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // An entry of any type counts, as linked worktrees and submodules have a .git file; it is
    // never entered.
    if (name == ".git") {
      repository = true;
      continue;
    }
    bool folder = entry->d_type == DT_DIR;
    // Some file systems report no type, so the entry itself is asked, a link not followed.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) children.emplace_back(name);
  }
  ::closedir(dir);
  if (repository) found.push_back(relative);
  for (const auto& child : children) {
    // O_NOFOLLOW refuses a folder swapped for a link since the listing.
    const os::UniqueFd child_fd(
        ::openat(fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child_fd.valid()) continue;
    if (!find_repositories(child_fd.get(), relative / child, found, budget)) return false;
  }
  return true;
}

}  // namespace velkor::worker
