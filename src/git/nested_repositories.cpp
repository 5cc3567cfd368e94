#include "git/nested_repositories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/beneath.h"
#include "os/unique_fd.h"

namespace velkor::git {

namespace fs = std::filesystem;

bool find_repositories(int fd, const fs::path& relative, std::vector<fs::path>& found, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  std::vector<std::string> children;
  bool repository = false;
  for (auto& entry : os::list_folder(fd)) {
    if (entry.name == ".git") {
      repository = true;
    } else if (entry.kind == S_IFDIR) {
      children.push_back(std::move(entry.name));
    }
  }
  if (repository) found.push_back(relative);
  for (const auto& child : children) {
    const os::UniqueFd child_fd(
        ::openat(fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child_fd.valid()) continue;
    if (!find_repositories(child_fd.get(), relative / child, found, budget)) return false;
  }
  return true;
}

}  // namespace velkor::git
