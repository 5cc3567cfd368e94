// Opening paths beneath a folder held by a descriptor, so that judging a path and using it are one
// step: no component beneath that folder may be a symbolic link or "..", and no open can leave it,
// even while another process renames folders or puts links in their place. Uses openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the kernel refuses openat2, a walk of openat
// with O_NOFOLLOW one component at a time; both answer the same.
// Thread-safety: any thread. The only shared state is whether openat2 is known to be missing and
// the test switch that forces the walk, both atomic.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "os/unique_fd.h"

namespace velkor::os {

// What a caller answers when an open met a link, a ".." or a way out of its root where the judged
// path had a plain name: the tree changed between the judgement and the use.
inline constexpr std::string_view kPathChangedText = "The path changed while it was being opened; try again.";

// The error number of an open that met a link, a ".." or a way out of its root. Not a system error
// number, so callers tell it apart from the system's reasons.
inline constexpr int kPathChanged = -1;

// A descriptor, or why there is none: a system error number or kPathChanged.
struct OpenedFd {
  UniqueFd fd;
  int error = 0;
  bool ok() const { return fd.valid(); }
};

// The system's text for an error number, or kPathChangedText for kPathChanged.
std::string beneath_error_text(int error);

// Whether `name` can stand as one entry of a folder: not empty, ".", "..", and without "/".
bool is_plain_name(std::string_view name);

// One entry of a folder: its name, and its kind (the S_IFMT bits: S_IFDIR, S_IFREG, S_IFLNK...) as
// the listing gives it or, where the file system does not say, as fstatat finds it without
// following a link; 0 when neither tells.
struct FolderEntry {
  std::string name;
  mode_t kind = 0;
};

// The entries of the folder `dir_fd` (any descriptor of it, O_PATH too), "." and ".." left out,
// sorted by name; empty when it cannot be listed.
std::vector<FolderEntry> list_folder(int dir_fd);

// Opens a folder (O_PATH) by its absolute real path, walking from "/" without following a link:
// a link on the way answers kPathChanged. Roots configured through links are resolved to their
// real paths by the caller first.
OpenedFd open_real_folder(const std::filesystem::path& real_path);

// Opens the folder `relative` beneath `root_fd` as O_PATH. Empty and "." components are passed
// over, so an empty path opens the root again; a ".." component, an absolute path or a link on the
// way answers kPathChanged, as does an escape the kernel reports (EXDEV, EAGAIN); a component that
// is missing or not a folder answers ENOENT or ENOTDIR.
OpenedFd open_folder_beneath(int root_fd, const std::filesystem::path& relative);

// Opens the entry `name` of the folder `dir_fd` with `flags` plus O_NOFOLLOW and O_CLOEXEC (`mode`
// for O_CREAT). `name` is a plain name, or "." for the folder itself. A link there answers
// kPathChanged, with O_PATH and O_DIRECTORY too.
OpenedFd open_entry(int dir_fd, const std::string& name, int flags, mode_t mode = 0);

// open_folder_beneath for all but the last component, then open_entry for the last; an empty
// path opens the root itself with `flags`.
OpenedFd open_beneath(int root_fd, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// Opens (O_PATH) the folder `relative` beneath `root_fd`, making each missing component with
// `mkdir_mode` (less the umask) on the way; folders that exist keep their mode. A link on the way
// answers kPathChanged; a component that is not a folder answers ENOTDIR.
OpenedFd make_folders_beneath(int root_fd, const std::filesystem::path& relative, mode_t mode);

// How write_file_at replaces a file.
struct AtomicWrite {
  std::string temp_name;                         // a fresh name for the temporary file in the same folder
  mode_t mode = 0600;                            // the new file's mode, exactly (the umask does not apply)
  std::optional<std::pair<uid_t, gid_t>> owner;  // given to the new file when set (best effort)
};

// Replaces the entry `name` of the folder `dir_fd` by exactly `bytes`: the bytes go to a fresh
// temporary file (O_EXCL, never through a link) in the same folder, which gets its mode and owner,
// is flushed and is renamed over the name, so readers see the old file or the new one and nothing
// outside the folder is touched. `shown` is the target's path for the texts: "Failed to open temp
// file {}: {}", "Failed to write temp file {}: {}" (with the temporary file's path), "Failed to
// atomically replace {}: {}". The temporary file is removed after a failure.
Result<void> write_file_at(int dir_fd, const std::string& name, std::string_view bytes, const AtomicWrite& how,
                           const std::filesystem::path& shown);

// What a file that is not a regular file or folder is, for refusals: "it is a named pipe, not a
// regular file or folder" (sockets, devices and links likewise).
std::string not_regular_text(mode_t mode);

// The mode an ordinary create gives a new file: 0666 less the process's file-creation mask.
mode_t new_file_mode();

// Replaces (or makes) the regular file `name` of the folder `dir_fd` by exactly `bytes` through
// write_file_at, with `temp_name` as its temporary file. A replaced file keeps its mode, and its
// owner where the process may keep it; a new one gets new_file_mode(). Nothing is removed first,
// so a failure leaves an existing file as it was. Refuses a folder there (the system's text for
// EISDIR) and any other kind of entry but a regular file (not_regular_text); a link there answers
// exactly kPathChangedText, of kind kPathChanged, since callers pass the entry of a real path.
// Other failures are the texts of write_file_at, or the system's text when the entry cannot be
// examined.
Result<void> replace_file_at(int dir_fd, const std::string& name, std::string_view bytes, const std::string& temp_name,
                             const std::filesystem::path& shown);

// Test switch: on, every open takes the openat walk as if the kernel refused openat2. In builds
// with test hooks the walk is also forced when VELKOR_TEST_FORCE_OPENAT_WALK is "1" at start-up.
void force_openat_walk(bool on);

}  // namespace velkor::os
