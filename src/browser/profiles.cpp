#include "browser/profiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "browser/autoconnect.h"
#include "browser/camoufox_bridge.h"
#include "browser/profile_dirs.h"
#include "browser/session_ids.h"
#include "browser/startup_states.h"
#include "common/text.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "store/documents.h"
#include "store/host_helpers.h"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using os::UniqueFd;

// What the browser rebuilds by itself, or what belongs to the running browser that left it.
constexpr std::array<std::string_view, 10> kNeverCopied = {
    "Cache",         "Code Cache",  "Crashpad",        "DevToolsActivePort", "GPUCache",
    "GrShaderCache", "ShaderCache", "SingletonCookie", "SingletonLock",      "SingletonSocket",
};

constexpr mode_t kPrivateFolderMode = 0700;
// Beside a backup's "profile" folder: what was exported, when, and from which session.
constexpr std::string_view kManifestFileName = "manifest.json";

std::string os_error(int code) { return std::generic_category().message(code); }

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

// Closes a directory stream on every path out of a listing.
struct DirCloser {
  void operator()(DIR* dir) const {
    if (dir != nullptr) ::closedir(dir);
  }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

#ifdef VELKOR_TEST_HOOKS
std::mutex& hook_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::function<Result<void>(std::size_t)>& copy_hook() {
  static auto* h = new std::function<Result<void>(std::size_t)>();
  return *h;
}

// A count of files after which every copy fails, for the black-box tests of the same binary.
std::optional<std::size_t> env_fail_after() {
  static const std::optional<std::size_t> value = []() -> std::optional<std::size_t> {
    const char* text = std::getenv("VELKOR_TEST_PROFILE_COPY_FAIL_AFTER");
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), n);
    if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return n;
  }();
  return value;
}
#endif

Result<void> after_file_copied([[maybe_unused]] std::size_t copied) {
#ifdef VELKOR_TEST_HOOKS
  std::function<Result<void>(std::size_t)> hook;
  {
    const std::lock_guard lock(hook_mutex());
    hook = copy_hook();
  }
  if (hook) return hook(copied);
  if (const auto limit = env_fail_after(); limit && copied >= *limit) {
    return err("the copy was stopped by a test hook");
  }
#endif
  return ok();
}

// Makes one folder of a copy (0700); an existing folder is fine, anything else in its place is not.
int make_copy_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return 0;
  const int code = errno;
  if (code != EEXIST) return code;
  struct stat st {};
  // Never through a link: the copy must not write outside its target.
  if (::lstat(folder.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

// Copies one regular file that `from_fd` holds open: content, then its permission bits.
Result<void> copy_open_file(int from_fd, const struct stat& st, const fs::path& to) {
  const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!out.valid()) return err(os_error(errno));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (n == 0) break;
    TRY_VOID(write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)));
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return err(os_error(errno));
  return ok();
}

struct CopyRun {
  std::size_t files = 0;
};

// Copies the folder that `source_fd` holds open into `target` (which exists). Entries are opened
// relative to their folder and never through a link, so an entry swapped for a link after it was
// inspected is still not followed.
Result<void> copy_folder(UniqueFd source_fd, const fs::path& source, const fs::path& target, CopyRun& run) {
  const int listing_fd = ::dup(source_fd.get());
  if (listing_fd < 0) return err("Failed to read profile folder " + display(source) + ": " + os_error(errno));
  ::fcntl(listing_fd, F_SETFD, FD_CLOEXEC);
  DirStream dir(::fdopendir(listing_fd));
  if (!dir) {
    const int code = errno;
    ::close(listing_fd);
    return err("Failed to read profile folder " + display(source) + ": " + os_error(code));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return err("Failed to read profile entry: " + os_error(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (never_copied_profile_entry(utf8_lossy(name))) continue;
    const fs::path from = source / name;
    const fs::path to = target / name;
    struct stat st {};
    if (::fstatat(source_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return err("Failed to inspect " + display(from) + ": " + os_error(errno));
    }
    if (S_ISREG(st.st_mode)) {
      const auto copy_failed = [&](const std::string& error) {
        return err("Failed to copy profile file " + display(from) + " to " + display(to) + ": " + error);
      };
      // O_NONBLOCK: an entry swapped for a pipe after it was inspected does not block the open.
      const UniqueFd file(
          ::openat(source_fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
      if (!file.valid()) return copy_failed(os_error(errno));
      struct stat opened {};
      if (::fstat(file.get(), &opened) != 0) return copy_failed(os_error(errno));
      if (!S_ISREG(opened.st_mode)) continue;
      if (auto copied = copy_open_file(file.get(), opened, to); !copied.ok()) return copy_failed(copied.error());
      ++run.files;
      if (auto hook = after_file_copied(run.files); !hook.ok()) return copy_failed(hook.error());
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(source_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!sub.valid()) {
        // Swapped for a link or something else since it was inspected: passed over like one.
        if (errno == ENOTDIR || errno == ELOOP) continue;
        return err("Failed to read profile folder " + display(from) + ": " + os_error(errno));
      }
      if (const int code = make_copy_folder(to); code != 0) {
        return err("Failed to create profile folder " + display(to) + ": " + os_error(code));
      }
      TRY_VOID(copy_folder(std::move(sub), from, to, run));
    }
  }
  return ok();
}

Result<void> copy_tree(const fs::path& source, const fs::path& target, CopyRun& run) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return err("Browser profile folder does not exist: " + display(source));
  }
  if (auto made = store::make_private_dirs(target); !made.ok()) {
    return err("Failed to create profile folder " + display(target) + ": " + made.error());
  }
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return err("Failed to read profile folder " + display(source) + ": " + os_error(errno));
  return copy_folder(std::move(fd), source, target, run);
}

// Whether the folder exists and lists at least one entry.
bool has_entries(const fs::path& folder) {
  DirStream dir(::opendir(folder.c_str()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return true;
  }
  return false;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether `inner` lies strictly inside `outer`; both absolute and free of "." and "..".
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  auto o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

// A fresh sibling folder of `path`, made exclusively (0700): "." + name + "." + what + "-" + pid
// + "-" + sequence. Saved profile folders never begin with ".", so it never takes a profile's name.
Result<fs::path> fresh_sibling(const fs::path& path, std::string_view what) {
  static std::atomic<std::uint64_t> sequence{0};
  const std::string stem = "." + path.filename().string() + "." + std::string(what) + "-" + std::to_string(::getpid());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path candidate = path.parent_path() / (stem + "-" + std::to_string(sequence.fetch_add(1)));
    if (::mkdir(candidate.c_str(), kPrivateFolderMode) == 0) return candidate;
    if (errno != EEXIST) return err("Failed to create profile folder " + display(candidate) + ": " + os_error(errno));
  }
  return err("Failed to create profile folder " + display(path) + ": " + os_error(EEXIST));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Clears the id's start record and stops its Personal Chrome and Camoufox runtimes, then runs the
// body while the id's Camoufox lifecycle lock is still held, so no start of the id can begin on
// the folder the body changes. Worker copies ("{id}::...") are other ids and keep running.
Result<Json> with_runtimes_stopped(const std::string& id, const std::function<Result<Json>()>& body) {
  clear_browser_startup_state(id);
  browser_autoconnect_stop(id);
  std::optional<Result<Json>> outcome;
  camoufox_bridge::stop_browser_and_hold(id, [&] { outcome.emplace(body()); });
  return std::move(*outcome);
}

Result<Json> reset_locked(const app::App& app, const std::string& id) {
  TRY(const fs::path folder, camoufox_profile_dir_for_session(app, id));
  TRY_VOID(remove_browser_profile_dir(folder));
  if (auto made = store::make_private_dirs(folder); !made.ok()) {
    return err("Failed to create profile folder " + display(folder) + ": " + made.error());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["path"] = display(folder);
  reply["sessionId"] = id;
  return reply;
}

// The backup folder "{slug}-{seconds}", or the first free "{slug}-{seconds}-{n}", made exclusively.
Result<fs::path> create_backup_folder(const fs::path& backups, const std::string& base) {
  for (int n = 1; n < 10000; ++n) {
    const fs::path candidate = backups / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), kPrivateFolderMode) == 0) {
      ::chmod(candidate.c_str(), kPrivateFolderMode);  // whatever the umask took away
      return candidate;
    }
    if (errno != EEXIST) return err("Failed to create profile folder " + display(candidate) + ": " + os_error(errno));
  }
  return err("Failed to create profile folder " + display(backups / base) + ": " + os_error(EEXIST));
}

Result<Json> export_locked(const app::App& app, const std::string& id, const std::optional<std::string>& profile_name) {
  TRY(const fs::path source, camoufox_profile_dir_for_session(app, id));
  if (!has_entries(source)) return err(std::string(kNoSavedDataText));
  TRY(const fs::path backups, store::nested_dir(app, "browser-profile-backups"));
  // A backup's manifest is a level below the runtime folder's own sweep: an export killed while
  // writing it left its temporary file there.
  static constexpr std::string_view kManifests[] = {kManifestFileName};
  store::remove_stale_temp_files_once(backups, 1, kManifests);
  TRY(const fs::path backup,
      create_backup_folder(backups, browser_profile_backup_slug(profile_name, id) + "-" + store::unix_timestamp()));
  const fs::path profile = backup / "profile";
  CopyRun run;
  if (auto copied = copy_tree(source, profile, run); !copied.ok()) {
    remove_quietly(backup);
    return err(copied.error());
  }
  Json manifest = Json::object();
  manifest["exportedAt"] = store::unix_timestamp();
  manifest["name"] = profile_name ? *profile_name : std::string(kDefaultManifestName);
  manifest["sessionId"] = id;
  manifest["version"] = 1;
  if (auto written = store::write_json(backup / kManifestFileName, manifest); !written.ok()) {
    remove_quietly(backup);
    return err(written.error());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["path"] = display(backup);
  reply["profilePath"] = display(profile);
  return reply;
}

Result<Json> import_locked(const app::App& app, const std::string& id, const fs::path& from) {
  TRY(const fs::path target, camoufox_profile_dir_for_session(app, id));
  std::error_code ec;
  const fs::path real = fs::canonical(from, ec);
  if (ec) return err("Failed to read import folder " + display(from) + ": " + ec.message());
  // A target that does not exist yet is resolved through its existing parent, so a source that
  // holds the profiles folder is still seen to hold the target.
  fs::path resolved_target = fs::weakly_canonical(target, ec);
  if (ec) resolved_target = target;
  if (real == resolved_target) return err(std::string(kSameImportFolderText));
  if (lies_within(real, resolved_target) || lies_within(resolved_target, real)) {
    return err(std::string(kNestedImportFolderText));
  }

  TRY(const fs::path staging, fresh_sibling(target, "import"));
  CopyRun run;
  if (auto copied = copy_tree(real, staging, run); !copied.ok()) {
    remove_quietly(staging);
    return err(copied.error());
  }
  const auto replace_failed = [&](int code) {
    remove_quietly(staging);
    return err("Failed to replace profile folder " + display(target) + ": " + os_error(code));
  };
  Json reply = Json::object();
  reply["ok"] = true;
  reply["path"] = display(target);
  reply["sessionId"] = id;
  std::optional<fs::path> old;
  if (entry_exists(target)) {
    // In one step where the file system allows it: the copy takes the profile's name and the old
    // profile the copy's, so there is no moment without a profile folder.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      remove_quietly(staging);
      return reply;
    }
    // The name is only reserved here; the rename below needs it free again.
    auto aside = fresh_sibling(target, "replaced");
    if (!aside.ok()) {
      remove_quietly(staging);
      return err(aside.error());
    }
    ::rmdir(aside->c_str());
    if (::rename(target.c_str(), aside->c_str()) != 0) return replace_failed(errno);
    old = *aside;
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int code = errno;
    if (old) ::rename(old->c_str(), target.c_str());
    return replace_failed(code);
  }
  if (old) remove_quietly(*old);
  return reply;
}

std::string_view trim_quotes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

// The words of a text, split on runs of Unicode white space (invalid bytes are part of words).
std::vector<std::string> unicode_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, i, c);
    if (len > 0 && is_unicode_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      i += len;
      continue;
    }
    const std::size_t take = len > 0 ? len : 1;
    current.append(text.substr(i, take));
    i += take;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

bool never_copied_profile_entry(std::string_view name) {
  return std::find(kNeverCopied.begin(), kNeverCopied.end(), name) != kNeverCopied.end();
}

Result<std::string> resettable_browser_profile_id(const std::optional<std::string>& session_id) {
  const auto id = normalize_browser_profile_id(session_id);
  if (!id) return err(std::string(kNoNamedProfileText));
  if (*id == kDefaultSessionId || *id == kManagedSessionId) return err(std::string(kReservedProfileText));
  return *id;
}

std::string clean_browser_profile_name(std::string_view text) {
  std::string name(trim_quotes(trim_unicode(text)));
  std::replace(name.begin(), name.end(), '_', ' ');
  std::replace(name.begin(), name.end(), '-', ' ');
  std::string joined;
  for (const auto& word : unicode_words(name)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined.empty() ? std::string(kDefaultDisplayName) : joined;
}

std::string browser_profile_backup_slug(const std::optional<std::string>& profile_name, std::string_view session_id) {
  const std::string_view trimmed = profile_name ? trim_unicode(*profile_name) : std::string_view();
  std::string slug(trimmed.empty() ? session_id : trimmed);
  for (char& c : slug) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '-';
  }
  return safe_browser_profile_dir_name(slug);
}

Result<void> remove_browser_profile_dir(const fs::path& path) {
  if (!entry_exists(path)) return ok();
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return err("Failed to replace profile folder " + display(path) + ": " + ec.message());
  return ok();
}

Result<void> copy_browser_profile_dir(const fs::path& source, const fs::path& target) {
  CopyRun run;
  return copy_tree(source, target, run);
}

Result<Json> browser_profile_reset_sync(const app::App& app, const BrowserAutomationGate& gate,
                                        const std::optional<std::string>& session_id) {
  TRY_VOID(gate());
  TRY(const std::string id, resettable_browser_profile_id(session_id));
  return with_runtimes_stopped(id, [&] { return reset_locked(app, id); });
}

Result<Json> browser_profile_export_sync(const app::App& app, const BrowserAutomationGate& gate,
                                         const std::optional<std::string>& session_id,
                                         const std::optional<std::string>& profile_name) {
  TRY_VOID(gate());
  const std::string id = browser_session_id_for_mode(session_id, kModeStealthHeadless);
  return with_runtimes_stopped(id, [&] { return export_locked(app, id, profile_name); });
}

Result<Json> browser_profile_import_sync(const app::App& app, const BrowserAutomationGate& gate,
                                         const std::string& source_path, const std::optional<std::string>& session_id) {
  TRY_VOID(gate());
  const std::string source(trim_quotes(trim_unicode(source_path)));
  if (source.empty()) return err(std::string(kNoImportSourceText));
  const fs::path from = is_folder(fs::path(source) / "profile") ? fs::path(source) / "profile" : fs::path(source);
  if (!is_folder(from)) return err("Profile backup folder was not found: " + display(from));
  TRY(const std::string id, resettable_browser_profile_id(session_id));
  return with_runtimes_stopped(id, [&] { return import_locked(app, id, from); });
}

Result<std::optional<fs::path>> pick_browser_profile_import_folder() {
  auto run = os::run_captured({"zenity", "--file-selection", "--directory", "--title=" + std::string(kPickerTitle)});
  if (!run.ok()) return err("Failed to open folder picker: " + run.error());
  if (run->exit_code != 0) return std::optional<fs::path>();
  const std::string chosen(trim_unicode(utf8_lossy(run->out)));
  if (chosen.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(chosen));
}

Json detect_browser_profile_import(const fs::path& folder) {
  fs::path chosen = folder;
  // "/x/profile/" names the same folder as "/x/profile".
  while (chosen.has_relative_path() && chosen.filename().empty()) chosen = chosen.parent_path();
  fs::path base = chosen;
  if (ascii_iequals(chosen.filename().native(), "profile") && chosen.has_parent_path() &&
      chosen.parent_path() != chosen) {
    base = chosen.parent_path();
  }
  std::string name;
  const auto manifest = store::read_json(base / kManifestFileName);
  if (manifest.ok() && manifest->has_value() && (*manifest)->is_object()) {
    const Json& doc = **manifest;
    if (const auto it = doc.find("name"); it != doc.end() && it->is_string()) {
      name = clean_browser_profile_name(it->get<std::string>());
    }
  }
  if (name.empty()) {
    const std::string last = base.filename().native();
    name = clean_browser_profile_name(utf8_valid(last) ? last : std::string());
  }
  const fs::path profile = base / "profile";
  Json reply = Json::object();
  reply["name"] = name;
  reply["ok"] = true;
  reply["path"] = display(base);
  reply["profilePath"] = display(is_folder(profile) ? profile : folder);
  reply["purpose"] = std::string(kImportPurpose);
  return reply;
}

Result<Json> pick_browser_profile_import() {
  TRY(const auto folder, pick_browser_profile_import_folder());
  if (!folder) {
    Json cancelled = Json::object();
    cancelled["cancelled"] = true;
    cancelled["ok"] = true;
    return cancelled;
  }
  return detect_browser_profile_import(*folder);
}

#ifdef VELKOR_TEST_HOOKS
void set_profile_copy_hook_for_testing(std::function<Result<void>(std::size_t copied)> hook) {
  const std::lock_guard lock(hook_mutex());
  copy_hook() = std::move(hook);
}
#endif

}  // namespace velkor::browser
