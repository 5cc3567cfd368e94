// A stand-in for the discovery room's walk and git-folder test, for the test binary only, until
// their implementations land beside their headers. Removed then.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "git/git_folder.h"
#include "git/tree_walk.h"
#include "os/beneath.h"
#include "os/unique_fd.h"

namespace velkor::git {

namespace {
// Answers whether an open folder is a git folder, what a .git file points to, and which folders
// lie beneath a top, working from descriptors. The two git tests look at entry kinds without
// following links and take short texts through stand_in_read. walk_tree keeps its own stack of
// pending paths, opens each beneath the top and lets the visitor's answer decide between
// descending, skipping and ending the walk.
bool stand_in_has(int fd, const char* name, bool folder) {
  struct stat st {};
  if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return folder ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

std::string stand_in_read(int fd, const char* name) {
  const os::OpenedFd file = os::open_entry(fd, name, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return {};
  std::string text(4096, '\0');
  const ssize_t got = ::read(file.fd.get(), text.data(), text.size());
  // A failed read gives -1 and becomes an empty text, so callers see it as they see an empty file.
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
}  // namespace

bool is_git_folder(int folder_fd) {
  if (!stand_in_has(folder_fd, "HEAD", false)) return false;
  if (stand_in_has(folder_fd, "objects", true) && stand_in_has(folder_fd, "refs", true)) return true;
  const std::string common = stand_in_read(folder_fd, "commondir");
  if (common.empty()) return false;
  // A relative commondir is looked up from folder_fd, while an absolute one ignores it. O_PATH is
  // enough because the descriptor only serves later stat lookups.
  const os::UniqueFd other(::openat(folder_fd, common.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return other.valid() && stand_in_has(other.get(), "objects", true) && stand_in_has(other.get(), "refs", true);
}

std::optional<std::string> dot_git_file(int folder_fd) {
  struct stat st {};
  if (::fstatat(folder_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string text = stand_in_read(folder_fd, ".git");
  if (!text.starts_with("gitdir: ")) return std::nullopt;
  return text.substr(8);
}

Result<void> walk_tree(int top_fd, const std::function<WalkNext(const WalkedFolder&)>& visit, std::size_t max_depth,
                       std::size_t max_folders) {
  struct Pending {
    std::string path;
    std::size_t depth;
  };
  std::vector<Pending> stack = {{"", 0}};
  std::size_t seen = 0;
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    // The top has depth 0, so a max_depth of 1 admits its children, and a folder at depth 2 ends
    // the whole walk with an error instead of being left out.
    if (next.depth > max_depth) {
      return err("folders nest deeper than " + std::to_string(max_depth) + " levels at " + next.path);
    }
    if (++seen > max_folders) return err("the tree holds more than " + std::to_string(max_folders) + " folders");
    const os::OpenedFd opened = next.path.empty() ? os::open_beneath(top_fd, "", O_RDONLY | O_DIRECTORY)
                                                  : os::open_folder_beneath(top_fd, next.path);
    if (!opened.ok()) return err(next.path + ": " + os::beneath_error_text(opened.error));
    struct stat st {};
    ::fstat(opened.fd.get(), &st);
    const WalkNext said = visit({next.path, opened.fd.get(), st.st_dev, st.st_ino, next.depth});
    if (said == WalkNext::kStop) return err("stopped");
    if (said == WalkNext::kSkip) continue;
    const auto entries = os::list_folder(opened.fd.get());
    // Pushed in reverse so that the stack gives them back in listing order: for a and b, a and
    // everything beneath it is visited before b.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->kind != S_IFDIR) continue;
      stack.push_back({next.path.empty() ? it->name : next.path + "/" + it->name, next.depth + 1});
    }
  }
  return {};
}

}  // namespace velkor::git
