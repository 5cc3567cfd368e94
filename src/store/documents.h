// The runtime folder and the JSON documents in it: atomic whole-file writes, the tolerant reader
// that recovers a document followed by stray data, and read-or-default for documents that must
// always exist. Everything the host keeps on disk goes through here.
// Thread-safety: callable from any thread. read_json and the write_* functions do NOT take the
// document's PathLock: a command that reads, changes and writes a document holds
// `PathLock lock(path)` across all three itself. Two exceptions lock on their own, which is safe
// inside a caller's lock because PathLock is recursive per thread: read_or_default holds it for
// its read-then-write-default sequence, and read_json's rewrite after a recovery holds it and
// rewrites only if the file still holds the bytes it recovered from.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

namespace fs = std::filesystem;

// "runtime" in the application's local data folder, created (mode 0700 for each folder made) the
// first time this process asks for it; later calls answer the path without touching the disk.
// A folder removed while the host runs is made again by the next operation that finds it
// missing: write_atomic does so for every document, nested_dir for its folders, and readers take
// a missing folder as a missing document.
Result<fs::path> runtime_dir(const app::App& app);
// A folder directly inside the runtime folder, created (with the runtime folder when that is
// missing) on every call: its callers keep files there that they write by their own means.
Result<fs::path> nested_dir(const app::App& app, std::string_view name);
// "session.json" in the runtime folder; makes the folder as runtime_dir does, not the file.
Result<fs::path> session_path(const app::App& app);
// Creates `dir` and every missing parent with mode 0700, for folders outside the runtime tree
// that hold private documents too. Folders that already exist keep their mode. The error is the
// system's text for the step that failed; a file in the folder's place is "Not a directory".
Result<void> make_private_dirs(const fs::path& dir);

// What tells one version of a file from another without reading it: the file's identity and the
// size and modification time of its content. Every write_atomic makes a new file, so a document
// this process wrote still has the stamp its write answered exactly as long as nobody replaced or
// changed it since. (A change in place that keeps the size within one tick of the file system's
// clock would go unseen; the host's own writers always replace.)
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_sec = 0;
  std::int64_t modified_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path` now; nullopt when it cannot be looked at (missing, say).
std::optional<FileStamp> file_stamp(const fs::path& path);

// How far a replacing write goes before it answers. kToDisk flushes the new file before the rename
// and the folder after it: once the write answers, it survives a power loss. kRenameOnly skips
// both flushes: readers still see the old document or the whole new one, and after a crash the
// document is an earlier whole version, or possibly empty on file systems that do not order the
// data before the rename (which the readers take as no document). Only for documents rewritten on
// every call whose latest version means nothing once the machine went down (a worker's log and
// heartbeat), where two flushes per write would cost more than the work they record.
enum class Flush { kToDisk, kRenameOnly };

// Replaces the file at `path` by exactly `bytes`: the bytes go to a fresh 0600 temporary file
// beside the target, are flushed to disk, and the temporary file is renamed over the target, so
// readers see the old document or the new one. A missing parent folder is made (0700, with its
// missing parents) when the temporary file cannot be created for want of it.
Result<void> write_atomic(const fs::path& path, std::string_view bytes);
// write_atomic, answering the stamp of the file it put in place.
Result<FileStamp> write_atomic_stamped(const fs::path& path, std::string_view bytes);
// The same for the bytes of `pieces` one after the other, written as they are (small pieces
// gathered into larger writes) without joining them in memory first.
Result<FileStamp> write_atomic_stamped(const fs::path& path, std::span<const std::string_view> pieces,
                                       Flush flush = Flush::kToDisk);
// Two-space indented form, through write_atomic.
Result<void> write_json(const fs::path& path, const Json& value);
// No white space outside strings, through write_atomic.
Result<void> write_json_compact(const fs::path& path, const Json& value, Flush flush = Flush::kToDisk);

// nullopt when there is no usable document (no file, or only white space in it), the value, or an
// error text ("Failed to read ..." / "Failed to parse ..."). A document holding one valid value
// followed by other data yields that value; the file is then rewritten compactly and a line goes
// to standard error.
using ReadOutcome = Result<std::optional<Json>>;
ReadOutcome read_json(const fs::path& path);
// read_json, with the stamp of the file the value was read from: nullopt with no document, and
// also when the value was recovered from a damaged file (which is then rewritten).
struct StampedRead {
  std::optional<Json> value;
  std::optional<FileStamp> stamp;
};
Result<StampedRead> read_json_stamped(const fs::path& path);

// The document `file_name` in the runtime folder. A missing or blank document gets the default
// written (pretty) and answered; a damaged one is set aside (see below) and replaced by the
// default, or by `when_damaged` where a document must not fall back to its default after damage.
Result<Json> read_or_default(const app::App& app, std::string_view file_name, Json default_value);
Result<Json> read_or_default(const app::App& app, std::string_view file_name, Json default_value, Json when_damaged);

// Moves a document that could not be read to its backup name and says so on standard error; the
// caller then writes its replacement. A failed move is ignored: the replacement still lands.
void set_aside_damaged_document(const fs::path& path, const std::string& read_error);

// Where a damaged document is moved: its last extension replaced by "corrupt.{millis}.bak"
// (boards.json -> boards.corrupt.{millis}.bak, notes -> notes.corrupt.{millis}.bak).
fs::path corrupt_backup_path(const fs::path& path, std::uint64_t millis);
// A fresh temporary path beside `target`:
// "." + file name + "." + pid + "." + Unix milliseconds + "." + per-process sequence + ".tmp".
// The sequence keeps two writes of one document in the same millisecond apart.
fs::path temp_path_for(const fs::path& target);

// A temporary file of temp_path_for's naming left by another process's write untouched for this
// long is taken to be abandoned even when a process of that id is running.
inline constexpr std::chrono::minutes kStaleTempFileAge{10};

// Removes the temporary files of temp_path_for's naming, in `folder` and in its folders down to
// `levels_below` levels, that writes which never finished left behind (the process was killed
// between the create and the rename): those of a process that no longer runs, and those nothing
// has written for kStaleTempFileAge. Files of this process, and fresh ones of a running process
// (another instance writing now), stay; links and anything but regular files are left alone, and
// no link to a folder is followed beneath `folder`. When `documents` is not empty, only the
// temporary files of documents of those file names go: in a folder that also holds the user's own
// files, nothing but what the host's own writes left is touched. Each removal is logged; a file
// that cannot be removed stays. runtime_dir does this, one level down, the first time this process
// looks at the folder.
void remove_stale_temp_files(const fs::path& folder, int levels_below,
                             std::span<const std::string_view> documents = {});

// remove_stale_temp_files for a folder outside the runtime tree that the host writes documents
// into (the memory bank, a workspace's ".velkor", the skill store, the desktop entry's folders),
// the first time this process uses that folder: later calls for the same folder return at once.
void remove_stale_temp_files_once(const fs::path& folder, int levels_below,
                                  std::span<const std::string_view> documents = {});

}  // namespace velkor::store
