#include "git/nested_repositories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>

#include "git/config_file.h"
#include "git/formats.h"
#include "git/git_folder.h"
#include "git/index_file.h"
#include "git/tree_walk.h"
#include "os/beneath.h"
#include "os/unique_fd.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

// The largest configuration or ".gitmodules" read here; git's own are a few kilobytes.
constexpr std::size_t kMaxSettingsFile = std::size_t{1} << 20;

// The whole of a regular file `name` of the folder `folder_fd` of at most kMaxSettingsFile bytes
// (never through a link); nullopt for anything else.
std::optional<std::string> settings_file(int folder_fd, const char* name) {
  auto text = read_entry_text(folder_fd, name, kMaxSettingsFile);
  if (text && text->size() > kMaxSettingsFile) return std::nullopt;
  return text;
}

// The git folder of the work tree held by `top_fd` and its common folder, opened as git opens
// them (resolve_git_dirs: its ".git" folder, or the folder its ".git" file names, from the top
// when relative, links followed, as git reads it; then its commondir).
struct GitFolderOf {
  os::UniqueFd git;
  os::UniqueFd common;
};

GitFolderOf git_folder_of(int top_fd) {
  struct stat st {};
  if (::fstatat(top_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const auto dirs = resolve_git_dirs(fs::path(), git_dir_reader(top_fd, false), GitDirPaths::kKernel, {}, true);
  if (!dirs) return {};
  GitFolderOf folders;
  folders.git = os::UniqueFd(::openat(top_fd, dirs->git_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folders.git.valid() && dirs->common_folder != dirs->git_folder) {
    folders.common = os::UniqueFd(::openat(top_fd, dirs->common_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return folders;
}

// The length of the repository's object ids in hex, from the configuration git reads the object
// format from: that of its common folder (`common_fd`, or the git folder itself when it is -1).
std::size_t object_hex_length_of(int git_fd, int common_fd) {
  const auto config = settings_file(common_fd >= 0 ? common_fd : git_fd, "config");
  return config ? config_object_hex_length(*config) : kSha1Hex;
}

// The paths the work tree's ".gitmodules" gives its submodules (submodule.{name}.path), which git
// goes into when it fetches, updates or checks out recursively. None when there is none and the
// index holds none either; nullopt when git would read one that is not here to read (only in the
// index, or in no form read here: a link, too large, or not git's configuration syntax).
std::optional<std::vector<std::string>> gitmodules_paths(int top_fd, bool in_index) {
  struct stat st {};
  if (::fstatat(top_fd, ".gitmodules", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && !in_index) return std::vector<std::string>();
    return std::nullopt;
  }
  const auto text = S_ISREG(st.st_mode) ? settings_file(top_fd, ".gitmodules") : std::nullopt;
  if (!text) return std::nullopt;
  const auto settings = parse_config(*text);
  if (!settings.ok()) return std::nullopt;
  std::vector<std::string> paths;
  for (const ConfigSetting& setting : *settings) {
    const ConfigKey key = split_config_key(setting.key);
    if (key.section != "submodule" || !key.has_subsection || key.name != "path" || !setting.value) continue;
    // git matches these against the index's paths, which are always plain: no other is gone into.
    const fs::path path(*setting.value);
    const bool plain = !path.empty() && path.is_relative() &&
                       std::none_of(path.begin(), path.end(),
                                    [](const fs::path& part) { return part.empty() || part == "." || part == ".."; });
    if (plain) paths.push_back(*setting.value);
  }
  return paths;
}

// The submodule entries of the index in the git folder `git_fd`; none without an index; nullopt
// when it cannot tell them all (formats.h: split, or not an index git reads).
std::optional<IndexGitlinks> index_submodules(int git_fd, int common_fd) {
  const os::UniqueFd index(::openat(git_fd, "index", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!index.valid()) return errno == ENOENT ? std::optional<IndexGitlinks>(IndexGitlinks{}) : std::nullopt;
  struct stat st {};
  if (::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int index_fd = index.get();
  const ReadAt read_at = [index_fd](std::uint64_t offset, char* into, std::size_t n) -> std::size_t {
    const ssize_t got = ::pread(index_fd, into, n, static_cast<off_t>(offset));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  };
  IndexGitlinksRead read =
      index_gitlinks(static_cast<std::uint64_t>(st.st_size), object_hex_length_of(git_fd, common_fd), read_at);
  if (!read.links || read.links->split) return std::nullopt;
  return std::move(read.links);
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
  const GitFolderOf git = git_folder_of(top_fd);
  if (!git.git.valid()) return std::vector<fs::path>();
  const auto index = index_submodules(git.git.get(), git.common.valid() ? git.common.get() : -1);
  if (!index) return find_repositories(top_fd);
  const auto named = gitmodules_paths(top_fd, index->gitmodules);
  if (!named) return find_repositories(top_fd);
  std::vector<std::string> candidates = index->paths;
  candidates.insert(candidates.end(), named->begin(), named->end());
  std::set<std::string> seen;
  std::vector<fs::path> found;
  for (const std::string& path : candidates) {
    if (path.empty() || !seen.insert(path).second) continue;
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
