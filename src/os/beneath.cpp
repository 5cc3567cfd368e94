#include "os/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// Set once openat2 answered ENOSYS: this kernel does not have it, so later opens walk at once.
std::atomic<bool> OPENAT2_MISSING{false};
// Set by tests to take the walk whatever the kernel offers.
std::atomic<bool> FORCE_OPENAT_WALK{false};

bool walk_forced() {
  if (FORCE_OPENAT_WALK.load(std::memory_order_relaxed)) return true;
#ifdef VELKOR_TEST_HOOKS
  // Lets the black-box tests drive the same binary down the walk.
  static const bool from_env = [] {
    const char* value = std::getenv("VELKOR_TEST_FORCE_OPENAT_WALK");
    return value != nullptr && std::string_view(value) == "1";
  }();
  if (from_env) return true;
#endif
  return OPENAT2_MISSING.load(std::memory_order_relaxed);
}

OpenedFd failed(int error) { return OpenedFd{UniqueFd(), error}; }

// The components of a relative path; false when one is ".." or the path is absolute.
bool split_components(const fs::path& relative, std::vector<std::string>& parts) {
  const std::string& text = relative.native();
  if (!text.empty() && text.front() == '/') return false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts.push_back(std::move(part));
  }
  return true;
}

// A fresh O_PATH descriptor of the same folder, so every answer owns its descriptor.
OpenedFd reopen_folder(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  return OpenedFd{UniqueFd(fd)};
}

// Why an O_DIRECTORY open said "not a folder": a link is there, or a folder is there by now (a
// link stood there a moment ago); either way the entry changed under the caller.
bool changed_under_directory_open(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode);
}

OpenedFd walk_folders(int root_fd, const std::vector<std::string>& parts) {
  OpenedFd current = reopen_folder(root_fd);
  for (const auto& part : parts) {
    if (!current.ok()) return current;
    current = open_entry(current.fd.get(), part, O_PATH | O_DIRECTORY);
  }
  return current;
}

// The kernel's own beneath-the-root resolution. Nothing when it cannot serve this call (no
// openat2, refused by a sandbox) or when its answer needs the walk to be told apart (ENOTDIR:
// a link, or a component that is not a folder).
std::optional<OpenedFd> openat2_folder(int root_fd, const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, root_fd, joined.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return OpenedFd{UniqueFd(static_cast<int>(fd))};
  switch (errno) {
    case ENOSYS:
      OPENAT2_MISSING.store(true, std::memory_order_relaxed);
      return std::nullopt;
    case EPERM:  // a seccomp filter's refusal
    case E2BIG:  // an older kernel's struct
    case ENOTDIR:
      return std::nullopt;
    case ELOOP:   // a link on the way
    case EXDEV:   // a way out of the root
    case EAGAIN:  // a rename raced the resolution
      return failed(kPathChanged);
    default:
      return failed(errno);
  }
}

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

std::string beneath_error_text(int error) {
  if (error == kPathChanged) return std::string(kPathChangedText);
  return std::generic_category().message(error);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

OpenedFd open_real_folder(const fs::path& real_path) {
  if (!real_path.is_absolute()) return failed(EINVAL);
  const int slash = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (slash < 0) return failed(errno);
  const UniqueFd root(slash);
  return open_folder_beneath(root.get(), real_path.relative_path());
}

OpenedFd open_folder_beneath(int root_fd, const fs::path& relative) {
  std::vector<std::string> parts;
  if (!split_components(relative, parts)) return failed(kPathChanged);
  if (parts.empty()) return reopen_folder(root_fd);
  if (!walk_forced()) {
    if (auto opened = openat2_folder(root_fd, parts)) return std::move(*opened);
  }
  return walk_folders(root_fd, parts);
}

OpenedFd open_entry(int dir_fd, const std::string& name, int flags, mode_t mode) {
  if (name != "." && !is_plain_name(name)) return failed(kPathChanged);
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    // O_NOFOLLOW answers ELOOP for a link; with O_DIRECTORY the kernel says ENOTDIR first.
    const bool directory_open = (flags & O_DIRECTORY) != 0;
    if (code == ELOOP || (code == ENOTDIR && directory_open && changed_under_directory_open(dir_fd, name))) {
      return failed(kPathChanged);
    }
    return failed(code);
  }
  UniqueFd out(fd);
  if ((flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) return failed(kPathChanged);
  }
  return OpenedFd{std::move(out)};
}

OpenedFd open_beneath(int root_fd, const fs::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!split_components(relative, parts)) return failed(kPathChanged);
  if (parts.empty()) return open_entry(root_fd, ".", flags, mode);
  const std::string name = parts.back();
  parts.pop_back();
  fs::path folder;
  for (const auto& part : parts) folder /= part;
  OpenedFd dir = open_folder_beneath(root_fd, folder);
  if (!dir.ok()) return dir;
  return open_entry(dir.fd.get(), name, flags, mode);
}

OpenedFd make_folders_beneath(int root_fd, const fs::path& relative, mode_t mode) {
  std::vector<std::string> parts;
  if (!split_components(relative, parts)) return failed(kPathChanged);
  OpenedFd current = reopen_folder(root_fd);
  for (const auto& part : parts) {
    if (!current.ok()) return current;
    OpenedFd next = open_entry(current.fd.get(), part, O_PATH | O_DIRECTORY);
    if (!next.ok() && next.error == ENOENT) {
      // Another caller may make it at the same time; either way it is then opened like any other.
      if (::mkdirat(current.fd.get(), part.c_str(), mode) != 0 && errno != EEXIST) return failed(errno);
      next = open_entry(current.fd.get(), part, O_PATH | O_DIRECTORY);
    }
    current = std::move(next);
  }
  return current;
}

Result<void> write_file_at(int dir_fd, const std::string& name, std::string_view bytes, const AtomicWrite& how,
                           const fs::path& shown) {
  const fs::path temp_shown = shown.parent_path() / how.temp_name;
  if (!is_plain_name(name)) {
    return err("Failed to atomically replace " + display(shown) + ": " + beneath_error_text(kPathChanged));
  }
  // O_EXCL: a leftover or foreign file of that name is never written through.
  OpenedFd temp = open_entry(dir_fd, how.temp_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!temp.ok()) {
    return err("Failed to open temp file " + display(temp_shown) + ": " + beneath_error_text(temp.error));
  }
  const auto discard = [&] { ::unlinkat(dir_fd, how.temp_name.c_str(), 0); };

  int code = write_all(temp.fd.get(), bytes);
  if (code == 0) {
    // Best effort, as an ordinary replacement would be: the text lands whatever these answer. The
    // owner goes first because a change of owner clears the set-id bits of the mode.
    if (how.owner) {
      [[maybe_unused]] const int owned = ::fchown(temp.fd.get(), how.owner->first, how.owner->second);
    }
    [[maybe_unused]] const int moded = ::fchmod(temp.fd.get(), how.mode);
  }
  // Flushed before the rename, so a crash leaves the old file or the whole new one.
  if (code == 0 && ::fsync(temp.fd.get()) != 0) code = errno;
  // The close's own error can carry a deferred write failure on some file systems.
  if (::close(temp.fd.release()) != 0 && code == 0) code = errno;
  if (code != 0) {
    discard();
    return err("Failed to write temp file " + display(temp_shown) + ": " + beneath_error_text(code));
  }
  if (::renameat(dir_fd, how.temp_name.c_str(), dir_fd, name.c_str()) != 0) {
    code = errno;
    discard();
    return err("Failed to atomically replace " + display(shown) + ": " + beneath_error_text(code));
  }
  // Makes the finished rename survive a crash. Best effort: the file is already in place.
  const UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  return ok();
}

std::string not_regular_text(mode_t mode) {
  const char* kind = "a special file";
  if (S_ISFIFO(mode)) kind = "a named pipe";
  if (S_ISSOCK(mode)) kind = "a socket";
  if (S_ISCHR(mode)) kind = "a character device";
  if (S_ISBLK(mode)) kind = "a block device";
  if (S_ISLNK(mode)) kind = "a symbolic link";
  return std::string("it is ") + kind + ", not a regular file or folder";
}

mode_t new_file_mode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) mask = static_cast<mode_t>(value & 0777);
    break;
  }
  return static_cast<mode_t>(0666 & ~mask);
}

Result<void> replace_file_at(int dir_fd, const std::string& name, std::string_view bytes, const std::string& temp_name,
                             const fs::path& shown) {
  AtomicWrite how;
  how.temp_name = temp_name;
  how.mode = new_file_mode();
  struct stat before {};
  if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(before.st_mode)) return err(std::generic_category().message(EISDIR));
    if (S_ISLNK(before.st_mode)) return err(ErrorKind::kPathChanged, std::string(kPathChangedText));
    if (!S_ISREG(before.st_mode)) return err(not_regular_text(before.st_mode));
    how.mode = before.st_mode & 07777;
    if (before.st_uid != ::geteuid() || before.st_gid != ::getegid()) {
      how.owner = std::make_pair(before.st_uid, before.st_gid);
    }
  } else if (errno != ENOENT) {
    return err(std::generic_category().message(errno));
  }
  return write_file_at(dir_fd, name, bytes, how, shown);
}

void force_openat_walk(bool on) { FORCE_OPENAT_WALK.store(on, std::memory_order_relaxed); }

std::vector<FolderEntry> list_folder(int dir_fd) {
  std::vector<FolderEntry> entries;
  // A descriptor of its own for the listing: readdir moves the offset, and an O_PATH one lists nothing.
  const int listed = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return entries;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return entries;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    mode_t kind = DTTOIF(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      kind = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
    entries.push_back({std::string(name), kind});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

}  // namespace velkor::os
