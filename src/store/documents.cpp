#include "store/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "store/document_files.h"
#include "store/document_text.h"
#include "store/path_lock.h"

namespace velkor::store {
namespace {

// Distinguishes temporary files of writes started in the same millisecond by this process.
std::atomic<std::uint64_t> TEMP_FILE_SEQUENCE{0};

// This process's id for temporary file names, asked of the system once (a forked child asks
// again: its name must not be its parent's).
std::atomic<pid_t> PROCESS_ID{0};

pid_t process_id() {
  pid_t pid = PROCESS_ID.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag fork_hook;
  std::call_once(fork_hook,
                 [] { ::pthread_atfork(nullptr, nullptr, [] { PROCESS_ID.store(0, std::memory_order_relaxed); }); });
  pid = ::getpid();
  PROCESS_ID.store(pid, std::memory_order_relaxed);
  return pid;
}

// Runtime folders this process has made or found, by path: asked for again, they are answered
// without a look at the disk.
std::mutex KNOWN_RUNTIME_DIRS_MUTEX;
std::unordered_set<std::string> KNOWN_RUNTIME_DIRS;

bool is_known_runtime_dir(const fs::path& dir) {
  const std::lock_guard lock(KNOWN_RUNTIME_DIRS_MUTEX);
  return KNOWN_RUNTIME_DIRS.contains(dir.native());
}

void remember_runtime_dir(const fs::path& dir) {
  const std::lock_guard lock(KNOWN_RUNTIME_DIRS_MUTEX);
  KNOWN_RUNTIME_DIRS.insert(dir.native());
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::uint64_t unix_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string os_error(int code) { return std::generic_category().message(code); }

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) document_files().close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Takes `fd` in place of the descriptor held, which must be closed already (invalid).
  void reset(int fd) { fd_ = fd; }
  // Closes now and reports the close's own error (0 when fine), which can carry a deferred
  // write failure on some file systems.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return document_files().close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool is_folder_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and every missing parent, each with mode 0700: the runtime tree holds sign-in
// state and is nobody else's business. Folders that already exist keep their mode.
// Answers 0 or the errno of the step that failed.
int make_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (document_files().mkdir(dir, 0700) == 0) return 0;
  int code = errno;
  if (code == EEXIST) return is_folder_at(dir) ? 0 : code;
  if (code != ENOENT) return code;
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return code;
  if (const int parent_code = make_dirs(parent); parent_code != 0) return parent_code;
  if (document_files().mkdir(dir, 0700) == 0) return 0;
  code = errno;
  // Another thread may have made it between the two attempts.
  return code == EEXIST && is_folder_at(dir) ? 0 : code;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = document_files().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes the pieces in order: small ones are gathered into one buffer, large ones go out as they
// are, so neither many tiny writes nor a joined copy of everything is made.
int write_pieces(int fd, std::span<const std::string_view> pieces) {
  constexpr std::size_t kGather = 64 * 1024;
  if (pieces.size() == 1) return write_all(fd, pieces.front());
  std::string buffer;
  for (const std::string_view piece : pieces) {
    if (buffer.size() + piece.size() <= kGather) {
      if (buffer.capacity() < kGather) buffer.reserve(kGather);
      buffer.append(piece);
      continue;
    }
    if (const int code = write_all(fd, buffer); code != 0) return code;
    buffer.clear();
    if (piece.size() >= kGather / 2) {
      if (const int code = write_all(fd, piece); code != 0) return code;
    } else {
      buffer.append(piece);
    }
  }
  return write_all(fd, buffer);
}

// Makes a finished rename survive a crash. Best effort: the document is already in place.
void sync_folder(const fs::path& dir) {
  const Fd fd(document_files().open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.valid()) document_files().fsync(fd.get());
}

// The rest of an open file as bytes, read straight into one string sized from `size_hint` (the
// file's size when it was looked at; a file that grew since is read to its end all the same).
// The error is the system's text.
Result<std::string> read_fd(int fd, std::size_t size_hint) {
  std::string out;
  out.resize(size_hint + 1);  // one byte more, so the end is seen without a second pass
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

// The whole file as bytes; the error is the system's text.
Result<std::string> read_bytes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(os_error(errno));
  return read_fd(fd.get(), 16383);
}

// Rewrites a recovered document in compact form, unless someone replaced it since it was read:
// their write is newer than the value recovered from the old bytes. Failures are ignored; the
// caller has its value either way.
void rewrite_recovered(const fs::path& path, const std::string& recovered_from, const Json& value) {
  const PathLock lock(path);
  const auto current = read_bytes(path);
  if (!current.ok() || *current != recovered_from) return;
  (void)write_json_compact(path, value);
}

// Who left a temporary file of temp_path_for's form, and for which document.
struct TempFileName {
  pid_t owner = 0;
  std::string_view document;  // the target's file name
};

// The parts of a temporary file name of temp_path_for's form, or nothing for any other name:
// "." + name + "." + pid + "." + millis + "." + sequence + ".tmp".
std::optional<TempFileName> parse_temp_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
  std::string_view numbers[3];  // sequence, millis, pid: read from the end
  for (auto& number : numbers) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    number = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    if (number.empty() || number.size() > 20 || number.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (rest.empty() || numbers[2].size() > 9) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(numbers[2])));
  if (pid <= 0) return std::nullopt;
  return TempFileName{pid, rest};
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// The sweep of one folder, open at `dir_fd` (taken over and closed here). Every step is relative
// to the open folder and follows no link, so a folder beneath swapped for a link while the sweep
// runs (a workspace may lie in a tree other users can change) sends no removal elsewhere.
void remove_stale_temp_files_at(int dir_fd, const fs::path& shown, int levels_below,
                                std::span<const std::string_view> documents) {
  const std::unique_ptr<DIR, CloseListing> listing(::fdopendir(dir_fd));
  if (!listing) {
    ::close(dir_fd);
    return;
  }
  const int at = ::dirfd(listing.get());
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name first: a shared folder (the desktop's own) holds many entries of other forms.
    const auto temp = parse_temp_file_name(name);
    const bool candidate = temp && temp->owner != process_id() &&
                           (documents.empty() || std::ranges::find(documents, temp->document) != documents.end());
    if (!candidate && levels_below <= 0) continue;
    struct stat st {};
    if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (levels_below <= 0) continue;
      const int sub = ::openat(at, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) remove_stale_temp_files_at(sub, shown / name, levels_below - 1, documents);
      continue;
    }
    if (!candidate || !S_ISREG(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (process_exists(temp->owner) && now - written < kStaleTempFileAge) continue;
    if (::unlinkat(at, entry->d_name, 0) == 0) {
      log_line("Removed the temporary file " + (shown / name).string() + " of an earlier write that never finished");
    }
  }
}

// Folders swept by remove_stale_temp_files_once, by path.
std::mutex SWEPT_FOLDERS_MUTEX;
std::unordered_set<std::string> SWEPT_FOLDERS;

}  // namespace

void remove_stale_temp_files(const fs::path& folder, int levels_below, std::span<const std::string_view> documents) {
  // The folder itself is taken where it leads, as the documents' own writes take it.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) remove_stale_temp_files_at(fd, folder, levels_below, documents);
}

void remove_stale_temp_files_once(const fs::path& folder, int levels_below,
                                  std::span<const std::string_view> documents) {
  std::error_code ec;
  const fs::path key = fs::absolute(folder, ec).lexically_normal();
  if (ec) return;  // no working folder to place a relative path in: the next use tries again
  {
    const std::lock_guard lock(SWEPT_FOLDERS_MUTEX);
    if (!SWEPT_FOLDERS.insert(key.native()).second) return;
  }
  remove_stale_temp_files(folder, levels_below, documents);
}

Result<fs::path> runtime_dir(const app::App& app) {
  auto base = app.app_local_data_dir();
  if (!base.ok()) return err("Failed to resolve local app data dir: " + base.error());
  fs::path dir = std::move(base).value() / "runtime";
  if (is_known_runtime_dir(dir)) return dir;
  if (const int code = make_dirs(dir); code != 0) return err("Failed to create runtime dir: " + os_error(code));
  // The first look of this process at the folder: what a killed process left half-written goes.
  remove_stale_temp_files(dir, 1);
  remember_runtime_dir(dir);
  return dir;
}

Result<void> make_private_dirs(const fs::path& dir) {
  const int code = make_dirs(dir);
  if (code == 0) return ok();
  // A file where the folder belongs reads "Not a directory", as these folders' errors always did.
  return err(os_error(code == EEXIST ? ENOTDIR : code));
}

Result<fs::path> nested_dir(const app::App& app, std::string_view name) {
  TRY(fs::path runtime, runtime_dir(app));
  fs::path dir = runtime / fs::path(name);
  if (const int code = make_dirs(dir); code != 0) return err("Failed to create runtime subdir: " + os_error(code));
  return dir;
}

Result<fs::path> session_path(const app::App& app) {
  TRY(fs::path runtime, runtime_dir(app));
  return runtime / "session.json";
}

fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !utf8_valid(name)) name = "state";
  const std::uint64_t sequence = TEMP_FILE_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
  name = "." + name + "." + std::to_string(process_id()) + "." + std::to_string(unix_millis()) + "." +
         std::to_string(sequence) + ".tmp";
  const fs::path parent = target.parent_path();
  return (parent.empty() ? fs::path(".") : parent) / name;
}

fs::path corrupt_backup_path(const fs::path& path, std::uint64_t millis) {
  const std::string name = path.filename().string();
  if (name.empty()) return path;  // no file name to rename: the caller's rename then does nothing
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it (".hidden") has no extension.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return path.parent_path() / (stem + ".corrupt." + std::to_string(millis) + ".bak");
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
  TRY_VOID(write_atomic_stamped(path, bytes));
  return ok();
}

Result<FileStamp> write_atomic_stamped(const fs::path& path, std::string_view bytes) {
  return write_atomic_stamped(path, std::span<const std::string_view>(&bytes, 1));
}

Result<FileStamp> write_atomic_stamped(const fs::path& path, std::span<const std::string_view> pieces, Flush flush) {
  const fs::path parent = path.parent_path();
  const fs::path temp = temp_path_for(path);
  // O_EXCL: a leftover or foreign file of that name is never written through.
  constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  Fd fd(document_files().open(temp, kTempFlags, 0600));
  // The folder is looked after only when it is missing (or a file stands in its way), so a write
  // to a folder that is there costs no more than the write itself.
  if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR)) {
    if (const int code = make_dirs(parent); code != 0) {
      return err("Failed to create " + parent.string() + ": " + os_error(code));
    }
    fd.reset(document_files().open(temp, kTempFlags, 0600));
  }
  if (!fd.valid()) return err("Failed to open temp file " + temp.string() + ": " + os_error(errno));

  int code = write_pieces(fd.get(), pieces);
  // Flushed before the rename, so a crash leaves the old document or the whole new one, never an
  // empty or torn file under the document's name.
  if (code == 0 && flush == Flush::kToDisk && document_files().fsync(fd.get()) != 0) code = errno;
  // The new file's stamp, taken while it is certainly the file written: the rename keeps it. A
  // file that cannot be looked at gets a stamp no file on disk has (inode 0), matching nothing.
  FileStamp stamp;
  if (code == 0) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) stamp = stamp_of(st);
  }
  if (code == 0) code = fd.close();
  if (code != 0) {
    // The target is untouched; the half-written temporary file would only fill the folder.
    if (fd.valid()) fd.close();
    document_files().unlink(temp);
    return err("Failed to write temp file " + temp.string() + ": " + os_error(code));
  }

  if (document_files().rename(temp, path) != 0) {
    code = errno;
    document_files().unlink(temp);
    return err("Failed to atomically replace " + path.string() + ": " + os_error(code));
  }
  if (flush == Flush::kToDisk) sync_folder(parent);
  return stamp;
}

Result<void> write_json(const fs::path& path, const Json& value) {
  TRY(std::string text, document_text(value, true));
  return write_atomic(path, text);
}

Result<void> write_json_compact(const fs::path& path, const Json& value, Flush flush) {
  TRY(std::string text, document_text(value, false));
  const std::string_view bytes = text;
  TRY_VOID(write_atomic_stamped(path, std::span<const std::string_view>(&bytes, 1), flush));
  return ok();
}

ReadOutcome read_json(const fs::path& path) {
  TRY(StampedRead read, read_json_stamped(path));
  return std::move(read.value);
}

Result<StampedRead> read_json_stamped(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    const int code = errno;
    // Nothing there when it was opened is no document, even if a writer's rename has put one
    // there since: the read came first. Nothing that can be looked at is no document either;
    // something there that cannot be opened is an error.
    if (code == ENOENT || ::stat(path.c_str(), &st) != 0) return StampedRead{};
    return err("Failed to read " + path.string() + ": " + os_error(code));
  }
  if (::fstat(fd.get(), &st) != 0) return err("Failed to read " + path.string() + ": " + os_error(errno));
  const FileStamp stamp = stamp_of(st);

  auto bytes = read_fd(fd.get(), st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  if (!bytes.ok()) return err("Failed to read " + path.string() + ": " + bytes.error());
  fd.close();
  const std::string& text = *bytes;
  if (!utf8_valid(text)) return err("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
  if (is_blank(text)) return StampedRead{};

  auto whole = parse_json(text);
  if (whole.ok()) return StampedRead{std::move(whole).value(), stamp};

  auto leading = parse_leading_json(text);
  if (!leading.ok()) return err("Failed to parse " + path.string() + ": " + whole.error());

  log_line("[desktop] Recovered JSON with trailing data from " + path.string() + ": " + whole.error());
  rewrite_recovered(path, text, *leading);
  return StampedRead{std::move(leading).value(), std::nullopt};
}

void set_aside_damaged_document(const fs::path& path, const std::string& read_error) {
  log_line("[desktop] Corrupted state file " + path.string() + ": " + read_error +
           ". Preserving backup and resetting to default.");
  const fs::path backup = corrupt_backup_path(path, unix_millis());
  (void)::rename(path.c_str(), backup.c_str());
}

Result<Json> read_or_default(const app::App& app, std::string_view file_name, Json default_value) {
  Json when_damaged = default_value;
  return read_or_default(app, file_name, std::move(default_value), std::move(when_damaged));
}

Result<Json> read_or_default(const app::App& app, std::string_view file_name, Json default_value, Json when_damaged) {
  TRY(fs::path runtime, runtime_dir(app));
  const fs::path path = runtime / fs::path(file_name);
  // Held across the read and the default's write, so two first readers do not both reset a
  // document another command has just written.
  const PathLock lock(path);

  auto read = read_json(path);
  if (read.ok() && read->has_value()) return std::move(**read);
  Json replacement = std::move(default_value);
  if (!read.ok()) {
    set_aside_damaged_document(path, read.error());
    replacement = std::move(when_damaged);
  }
  TRY_VOID(write_json(path, replacement));
  return replacement;
}

}  // namespace velkor::store
