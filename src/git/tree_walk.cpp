#include "git/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "os/unique_fd.h"

namespace velkor::git {

namespace {

// How many levels keep their folder open: deeper ones are closed and reopened through ".." of
// their child when the walk comes back, so a deep tree holds few descriptors.
constexpr std::size_t kOpenLevels = 64;

// A path shown in an error: a long one keeps its first and last parts.
constexpr std::size_t kShownPathBytes = 400;

std::string shown_path(const std::string& path) {
  if (path.size() <= kShownPathBytes) return path.empty() ? "." : path;
  const std::size_t half = kShownPathBytes / 2;
  std::size_t head = path.rfind('/', half);
  if (head == std::string::npos) head = 0;
  std::size_t tail = path.find('/', path.size() - half);
  if (tail == std::string::npos) tail = path.size();
  return path.substr(0, head) + "/.../" + path.substr(tail == path.size() ? tail : tail + 1);
}

Err failure_at(const std::string& path, int error) { return err(shown_path(path) + ": " + std::strerror(error)); }

// The names of the folders in the folder `fd` (links and other entries left out), or the errno of
// the listing's failure.
int list_child_folders(int fd, std::vector<std::string>& out) {
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return errno;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    const int code = errno;
    ::close(listed);
    return code;
  }
  int code = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      code = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) out.emplace_back(name);
  }
  ::closedir(dir);
  // Visited in name order: the last name is taken first.
  std::sort(out.begin(), out.end(), std::greater<>());
  return code;
}

struct Frame {
  os::UniqueFd owned;  // closed while the level is far above the walk
  int borrowed = -1;   // the top's descriptor, which the caller owns
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t path_size = 0;          // the length of its path in the walk's path
  std::vector<std::string> children;  // the folders still to visit, last first
  int fd() const { return borrowed >= 0 ? borrowed : owned.get(); }
};

}  // namespace

Result<void> walk_tree(int top_fd, const std::function<WalkNext(const WalkedFolder&)>& visit, std::size_t max_depth,
                       std::size_t max_folders, WalkUnsearchable unsearchable) {
  std::string path;
  struct stat top {};
  if (::fstat(top_fd, &top) != 0) return failure_at(path, errno);
  if (!S_ISDIR(top.st_mode)) return failure_at(path, ENOTDIR);
  std::size_t folders = 1;
  if (max_folders == 0) return err("the tree holds more than 0 folders");
  switch (visit(WalkedFolder{path, top_fd, top.st_dev, top.st_ino, 0})) {
    case WalkNext::kStop:
      return err("stopped");
    case WalkNext::kSkip:
      return {};
    case WalkNext::kDescend:
      break;
  }
  std::vector<Frame> frames;
  frames.push_back(Frame{os::UniqueFd(), top_fd, top.st_dev, top.st_ino, 0, {}});
  if (const int code = list_child_folders(top_fd, frames.back().children); code != 0) return failure_at(path, code);
  while (!frames.empty()) {
    Frame& at = frames.back();
    if (at.children.empty()) {
      // Back to the level above, reopened through ".." if it was closed, and known by identity.
      if (frames.size() >= 2 && frames[frames.size() - 2].fd() < 0) {
        Frame& above = frames[frames.size() - 2];
        above.owned = os::UniqueFd(::openat(at.fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!above.owned.valid() || ::fstat(above.owned.get(), &st) != 0 || st.st_dev != above.device ||
            st.st_ino != above.inode) {
          path.resize(above.path_size);
          return err(shown_path(path) + ": the folder was moved while the tree was walked");
        }
      }
      frames.pop_back();
      if (!frames.empty()) path.resize(frames.back().path_size);
      continue;
    }
    const std::string name = std::move(at.children.back());
    at.children.pop_back();
    const std::size_t depth = frames.size();
    path.resize(at.path_size);
    if (!path.empty()) path += '/';
    path += name;
    os::UniqueFd child(::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child.valid()) {
      // Gone, or no longer a folder, since the listing: nothing of it to visit.
      const int code = errno;
      if (code == ENOENT || code == ENOTDIR || code == ELOOP) continue;
      if (code == EACCES && unsearchable == WalkUnsearchable::kPassOver &&
          ::faccessat(at.fd(), name.c_str(), X_OK, AT_EACCESS) != 0) {
        continue;
      }
      return failure_at(path, code);
    }
    struct stat st {};
    if (::fstat(child.get(), &st) != 0) return failure_at(path, errno);
    if (!S_ISDIR(st.st_mode) || st.st_dev != top.st_dev) continue;  // another file system is not walked
    if (depth > max_depth) {
      return err("folders nest deeper than " + std::to_string(max_depth) + " levels at " + shown_path(path));
    }
    if (++folders > max_folders) return err("the tree holds more than " + std::to_string(max_folders) + " folders");
    const WalkNext next = visit(WalkedFolder{path, child.get(), st.st_dev, st.st_ino, depth});
    if (next == WalkNext::kStop) return err("stopped");
    if (next == WalkNext::kSkip) continue;
    Frame frame{std::move(child), -1, st.st_dev, st.st_ino, path.size(), {}};
    if (const int code = list_child_folders(frame.fd(), frame.children); code != 0) return failure_at(path, code);
    frames.push_back(std::move(frame));
    if (frames.size() > kOpenLevels + 1) frames[frames.size() - kOpenLevels - 1].owned.reset();
  }
  return {};
}

}  // namespace velkor::git
