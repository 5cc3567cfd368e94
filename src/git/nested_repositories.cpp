#include "git/nested_repositories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "git/config_file.h"
#include "git/formats.h"
#include "git/git_folder.h"
#include "git/tree_walk.h"
#include "os/beneath.h"
#include "os/unique_fd.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The whole of a small regular file `name` of the folder `folder_fd` (never through a link of
// its own); nullopt when it is missing, no regular file, or larger than `at_most`.
std::optional<std::string> small_file(int folder_fd, const char* name, std::size_t at_most) {
  const os::UniqueFd held(::openat(folder_fd, name, kReadFlags));
  struct stat st {};
  if (!held.valid() || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > at_most) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(held.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The git folder of the work tree held by `top_fd`, opened as git opens it: its ".git" folder, or
// the folder its ".git" file names (from the top when relative, links followed, as git reads it).
os::UniqueFd git_folder_of(int top_fd) {
  struct stat st {};
  if (::fstatat(top_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode))
    return os::UniqueFd(::openat(top_fd, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto named = dot_git_file(top_fd);
  if (!named) return {};
  return os::UniqueFd(::openat(top_fd, named->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The length of the repository's object ids in hex, from the configuration git reads the object
// format from: its own folder's, or that of the folder its commondir names.
std::size_t object_hex_length_of(int git_fd) {
  os::UniqueFd common;
  if (auto named = small_file(git_fd, "commondir", 4096)) {
    while (!named->empty() && (named->back() == '\n' || named->back() == '\r')) named->pop_back();
    if (!named->empty()) common = os::UniqueFd(::openat(git_fd, named->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const auto config = small_file(common.valid() ? common.get() : git_fd, "config", 1 << 20);
  return config ? config_object_hex_length(*config) : kSha1Hex;
}

}  // namespace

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

Result<std::vector<fs::path>> submodule_repositories(int top_fd) {
  const os::UniqueFd git_fd = git_folder_of(top_fd);
  if (!git_fd.valid()) return std::vector<fs::path>();
  const os::UniqueFd index(::openat(git_fd.get(), "index", kReadFlags));
  struct stat st {};
  if (!index.valid() || ::fstat(index.get(), &st) != 0) {
    if (!index.valid() && errno == ENOENT) return std::vector<fs::path>();
    return find_repositories(top_fd);
  }
  if (!S_ISREG(st.st_mode)) return find_repositories(top_fd);
  const int index_fd = index.get();
  const ReadAt read_at = [index_fd](std::uint64_t offset, char* into, std::size_t n) -> std::size_t {
    const ssize_t got = ::pread(index_fd, into, n, static_cast<off_t>(offset));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  };
  const IndexGitlinksRead read =
      index_gitlinks(static_cast<std::uint64_t>(st.st_size), object_hex_length_of(git_fd.get()), read_at);
  if (!read.links || read.links->split) return find_repositories(top_fd);
  std::vector<fs::path> found;
  for (const std::string& path : read.links->paths) {
    // One not checked out is not gone into; one that cannot be opened is the caller's to refuse.
    const os::OpenedFd folder = os::open_folder_beneath(top_fd, path);
    struct stat dot_git {};
    if (folder.ok() ? ::fstatat(folder.fd.get(), ".git", &dot_git, AT_SYMLINK_NOFOLLOW) == 0
                    : folder.error != ENOENT && folder.error != ENOTDIR) {
      found.emplace_back(path);
    }
  }
  return found;
}

}  // namespace velkor::git
