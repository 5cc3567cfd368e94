// Trees deeper than any path the kernel takes, for the walks that must survive them: a chain of
// folders made one level at a time through descriptors, and an iterative removal of any tree.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

// Makes `depth` nested folders named `name` beneath the folder `dir_fd`; false when one fails.
inline bool make_folder_chain(int dir_fd, const std::string& name, std::size_t depth) {
  int at = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  for (std::size_t level = 0; at >= 0 && level < depth; ++level) {
    const int next = ::mkdirat(at, name.c_str(), 0755) == 0
                         ? ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1;
    ::close(at);
    at = next;
  }
  if (at < 0) return false;
  ::close(at);
  return true;
}

namespace deep_tree_detail {
// One entry of the folder `fd` other than "." and "..", with whether it is a folder (no link
// followed); nullopt when it is empty or cannot be listed.
inline std::optional<std::pair<std::string, bool>> some_entry(int fd) {
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return std::nullopt;
  }
  std::optional<std::pair<std::string, bool>> out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    out.emplace(name, ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
    break;
  }
  ::closedir(dir);
  return out;
}
}  // namespace deep_tree_detail

// Removes the folder `root` and everything beneath it, however deep: one folder open at a time,
// going down by name and back up through "..", with the names of the levels above kept.
inline bool remove_tree_iteratively(const std::filesystem::path& root) {
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) return false;
  std::vector<std::string> names;
  bool ok = true;
  while (true) {
    if (const auto entry = deep_tree_detail::some_entry(at)) {
      if (!entry->second) {
        if (::unlinkat(at, entry->first.c_str(), 0) != 0) ok = false;
        if (!ok) break;
        continue;
      }
      const int next = ::openat(at, entry->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        ok = false;
        break;
      }
      ::close(at);
      at = next;
      names.push_back(entry->first);
      continue;
    }
    if (names.empty()) break;
    const int up = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = up;
    if (at < 0 || ::unlinkat(at, names.back().c_str(), AT_REMOVEDIR) != 0) {
      ok = false;
      break;
    }
    names.pop_back();
  }
  if (at >= 0) ::close(at);
  return ok && ::rmdir(root.c_str()) == 0;
}

// The process's resident memory in kB, to bound what a walk of such a tree costs; -1 unknown.
inline long resident_memory_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace velkor::testing
