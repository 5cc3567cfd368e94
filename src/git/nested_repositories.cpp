#include "git/nested_repositories.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "git/tree_walk.h"

namespace velkor::git {

namespace fs = std::filesystem;

Result<std::vector<fs::path>> find_repositories(int fd) {
  std::vector<fs::path> found;
  const auto visit = [&found](const WalkedFolder& folder) {
    if (folder.depth > 0 && fs::path(folder.path).filename() == ".git") return WalkNext::kSkip;
    struct stat st {};
    if (::fstatat(folder.fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) found.emplace_back(folder.path);
    return WalkNext::kDescend;
  };
  TRY_VOID(walk_tree(fd, visit));
  return found;
}

}  // namespace velkor::git
