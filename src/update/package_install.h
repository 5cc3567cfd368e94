// Installing an update package on Linux: a .tar.gz of the whole install folder (the folder that
// holds the ".velkor-install" marker), unpacked into a new sibling folder on the same file system
// and swapped in with one atomic rename, so a reader of the install folder sees either the old
// version or the new one, never a mix. The running process keeps its open files; the new version
// runs from the next start.
// Thread-safety: the functions share no state; two installs of one folder at once are the
// caller's to prevent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::update {

inline constexpr std::string_view kInstallMarkerName = ".velkor-install";

// The marker that packaging writes: {"version": "...", "platform": "linux-x86_64"}.
struct InstallMarker {
  std::string version;
  std::string platform;
};

// Errors: "The install folder's .velkor-install marker is missing or malformed."
Result<InstallMarker> read_install_marker(const std::filesystem::path& dir);

// The folder an update replaces: the executable's real folder or its parent, whichever holds the
// marker (so a bin/ and share/ layout moves as one), checked to be writable with its parent.
// Errors: "Velkor cannot update itself here: no .velkor-install marker beside the program (only a
// release install updates itself).", "Velkor cannot update itself here: {folder} is not writable."
Result<std::filesystem::path> find_install_dir(const std::filesystem::path& executable);

// The same checks for a folder named directly.
Result<void> check_install_dir(const std::filesystem::path& dir);

struct UnpackLimits {
  std::uint64_t max_entries = 50000;
  std::uint64_t max_bytes = 2ull << 30;
};

// Unpacks the .tar.gz read from `fd` into `dest` (an existing empty folder), taking only regular
// files, folders and links that stay inside. Names are read as UTF-8 whatever the locale; nothing
// unpacked is left writable by group or others. Errors: "The update package is not a valid
// archive: {why}.", "The update package holds a path outside its folder.", "The update package
// holds a link that leads outside its folder.", "The update package holds a device or another
// special file.", "The update package holds a file with set-id bits.", "The update package holds
// more than {n} entries.", "The update package unpacks to more than {n} bytes.", "Could not install
// the update: {why}." ({why} is libarchive's own text where it gives one).
Result<void> unpack_package(int fd, const std::filesystem::path& dest, const UnpackLimits& limits);

// Unpacks into a new sibling of `install_dir`, checks that its marker names `version` for this
// platform, flushes it to disk, exchanges it with `install_dir` and removes the old tree. A
// failure before the exchange removes the new folder and leaves `install_dir` as it was.
// Errors: unpack_package's, "The update package's .velkor-install marker does not name version
// {v} for linux-x86_64.", "Could not install the update: {why}".
Result<void> install_package(int fd, const std::filesystem::path& install_dir, std::string_view version,
                             const UnpackLimits& limits = {});

}  // namespace velkor::update
