#include "worker/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "git/worker_git.h"
#include "os/beneath.h"
#include "os/unique_fd.h"
#include "os/user_account.h"
#include "policy/path_rules.h"
#include "store/documents.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/executor.h"
#include "worker/git_guard.h"
#include "worker/search_tools.h"
#include "worker/tool_args.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultMaxBytes = 80000;
constexpr std::uint64_t kDefaultMaxEntries = 120;
// Whole-file reads hold the file, the text of the answer and the answer's JSON at once, so a
// larger file is refused instead of letting one call exhaust the host's memory.
constexpr std::uint64_t kWholeFileLimit = std::uint64_t{64} << 20;

constexpr std::string_view kAppFolder = "an application data or skill folder";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

std::string os_error(int code) { return std::generic_category().message(code); }

// ---- arguments ----

// A switch is on only when it is JSON true.
bool switch_arg(const Json& args, std::string_view key) {
  const Json* value = json_member(args, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// ---- paths ----

// When the path's last component is a symbolic link, the link's own entry: its folder's real
// path joined with its name, checked against the roots like any real path. Nothing otherwise.
Result<std::optional<fs::path>> link_entry(const Json& session, const fs::path& lexical) {
  TRY(const fs::path absolute, policy::resolve_path_from_current_dir(lexical));
  const fs::path path = policy::tidy_path(absolute);
  struct stat st {};
  if (!path.has_relative_path() || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return std::optional<fs::path>();
  }
  TRY(const fs::path folder, policy::canonicalize_existing_path(path.parent_path()));
  fs::path entry = folder / path.filename();
  TRY_VOID(ensure_canonical_worker_path_in_workspace(session, entry));
  return std::optional<fs::path>(std::move(entry));
}

// What a move or delete acts on for an existing path: a link itself, otherwise the real path.
struct JudgedEntry {
  fs::path path;
  bool link = false;
};

Result<JudgedEntry> existing_entry(const Json& session, std::string_view raw) {
  TRY(const fs::path lexical, resolve_worker_path(session, raw));
  TRY(auto link, link_entry(session, lexical));
  if (link) return JudgedEntry{std::move(*link), true};
  TRY(fs::path real, canonicalize_existing_worker_path(session, raw));
  return JudgedEntry{std::move(real), false};
}

// What a move lands on: a link at the destination is replaced itself, otherwise the real target.
Result<fs::path> target_entry(const Json& session, std::string_view raw) {
  TRY(const fs::path lexical, resolve_worker_path(session, raw));
  TRY(auto link, link_entry(session, lexical));
  if (link) return std::move(*link);
  return canonicalize_target_worker_path(session, raw);
}

// ---- using a judged path ----

Err path_changed() { return err(ErrorKind::kPathChanged, std::string(os::kPathChangedText)); }

// The failure of a use: the path-changed text when a link, ".." or way out was met, else the
// caller's wording followed by the system's reason.
Err use_failure(const std::string& prefix, int code) {
  if (code == os::kPathChanged) return path_changed();
  return err(prefix + os_error(code));
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A judged entry held for use: the folder holding it, opened beneath the root that holds the
// entry, and its name in that folder ("." for a root itself). Whatever happens to the path's
// folders afterwards, the entry acted on is in that folder.
struct HeldEntry {
  os::UniqueFd dir;
  std::string name;
  fs::path path;  // as judged, for messages
  // Where what a change makes of the folders around it is judged (change_tree): invalid for a
  // root itself.
  os::UniqueFd root;
  fs::path root_path;  // its real path
  fs::path folder;     // the entry's folder, beneath it
  bool workspace = false;
};

// The real path of the root a rooted path lies in.
fs::path root_path_of(const policy::RootedPath& rooted) {
  fs::path root = rooted.path;
  for (const auto& part : rooted.beneath) {
    if (!part.empty() && part != ".") root = root.parent_path();
  }
  return root;
}

// `prefix` words a failure to open the folder, e.g. "Failed to read {path}: ".
Result<HeldEntry> hold_entry(const Json& session, const fs::path& path, const std::string& prefix) {
  TRY(policy::RootedPath rooted, root_worker_path(session, path));
  if (rooted.beneath.empty()) return HeldEntry{std::move(rooted.root), ".", path, {}, {}, {}, false};
  os::OpenedFd dir = os::open_folder_beneath(rooted.root.get(), rooted.beneath.parent_path());
  if (!dir.ok()) return use_failure(prefix, dir.error);
  fs::path root = root_path_of(rooted);
  return HeldEntry{std::move(dir.fd), rooted.beneath.filename().native(), path, std::move(rooted.root),
                   std::move(root),   rooted.beneath.parent_path(),       false};
}

// change_tree for the root `root_fd` (its real path `root`) and the changed folder beneath it.
Result<ChangeTree> change_tree_at(const Json& session, int root_fd, const fs::path& root, const fs::path& folder) {
  const auto beneath = [](const fs::path& path, const fs::path& top) {
    const std::string top_key = policy::containment_key(top);
    const std::string key = policy::containment_key(path);
    return key.size() > top_key.size() ? fs::path(key.substr(top_key.size() + 1)) : fs::path();
  };
  const fs::path changed = folder.empty() ? root : root / folder;
  if (const auto workspace = resolve_workspace_root_path(session)) {
    const auto absolute = policy::resolve_path_from_current_dir(*workspace);
    const auto real = absolute.ok() ? policy::canonicalize_existing_path(*absolute) : absolute;
    if (real.ok() && policy::path_is_within(changed, *real) && policy::path_is_within(*real, root)) {
      os::OpenedFd opened = os::open_folder_beneath(root_fd, beneath(*real, root));
      if (!opened.ok()) return use_failure("Failed to open the workspace " + display(*real) + ": ", opened.error);
      return ChangeTree{std::move(opened.fd), *real, beneath(changed, *real), true};
    }
  }
  os::UniqueFd same(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!same.valid()) return err("Failed to hold " + display(root) + ": " + os_error(errno));
  return ChangeTree{std::move(same), root, folder, false};
}

// ---- what a change makes of the folders around it ----

// The entry `name` of the folder `dir_fd` as a change would leave it.
git::EntryAfter entry_after(int dir_fd, const std::string& name, mode_t kind, mode_t mode,
                            std::optional<std::string> text) {
  struct stat folder {};
  if (::fstat(dir_fd, &folder) != 0) folder = {};
  return git::EntryAfter{folder.st_dev, folder.st_ino, name, kind, mode, std::move(text)};
}

// The bytes of a change the judgement reads: as much as git reads of a commondir.
constexpr std::size_t kReadForJudging = 64 * 1024;

// A change judged at the held entry: the entries `after` of its folder (and of `also`'s).
git::ToolChange change_at(const HeldEntry& at, std::vector<git::EntryAfter> after) {
  git::ToolChange change;
  change.shown = at.path;
  change.root_fd = at.root.get();
  change.root = at.root_path;
  change.workspace = at.workspace;
  change.folders = {at.folder};
  change.after = std::move(after);
  return change;
}

Result<void> refuse_made_git_folder(const git::ToolChange& change) {
  if (change.root_fd < 0) return ok();
  if (auto refused = git::git_folder_result_refusal(change)) return err(std::move(*refused));
  return ok();
}

// The held entry replaced by a regular file holding `content`: its mode kept, or a new file's.
Result<void> refuse_written_git_folder(const HeldEntry& at, std::string_view content) {
  struct stat st {};
  const mode_t mode = ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
                          ? (st.st_mode & 07777)
                          : os::new_file_mode();
  return refuse_made_git_folder(change_at(
      at, {entry_after(at.dir.get(), at.name, S_IFREG, mode, std::string(content.substr(0, kReadForJudging)))}));
}

// The held entry `from` as it is now, moved to `to`: its kind, mode, and a link's target or a
// file's first bytes.
Result<git::EntryAfter> moved_entry_after(const HeldEntry& from, const HeldEntry& to) {
  struct stat st {};
  if (::fstatat(from.dir.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return err("Failed to inspect " + display(from.path) + ": " + os_error(errno));
  }
  std::optional<std::string> text;
  if (S_ISLNK(st.st_mode)) {
    std::string target(kReadForJudging, '\0');
    const ssize_t got = ::readlinkat(from.dir.get(), from.name.c_str(), target.data(), target.size());
    if (got < 0) return err("Failed to inspect " + display(from.path) + ": " + os_error(errno));
    target.resize(static_cast<std::size_t>(got));
    text = std::move(target);
  } else if (S_ISREG(st.st_mode)) {
    const os::OpenedFd file = os::open_entry(from.dir.get(), from.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.ok()) return use_failure("Failed to read " + display(from.path) + ": ", file.error);
    std::string bytes(kReadForJudging, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t got = ::read(file.fd.get(), bytes.data() + have, bytes.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return err("Failed to read " + display(from.path) + ": " + os_error(errno));
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    text = std::move(bytes);
  }
  return entry_after(to.dir.get(), to.name, st.st_mode & S_IFMT, st.st_mode & 07777, std::move(text));
}

// A move of `from` to `to`: the destination's folder gains the entry, the source's loses it, and a
// moved folder is judged with what it holds at its new place.
Result<void> refuse_moved_git_folder(const HeldEntry& from, const HeldEntry& to) {
  TRY(git::EntryAfter landed, moved_entry_after(from, to));
  const bool folder = landed.kind == S_IFDIR;
  git::ToolChange change = change_at(to, {std::move(landed)});
  const git::EntryAfter gone = entry_after(from.dir.get(), from.name, 0, 0, std::nullopt);
  if (from.root_path == to.root_path) {
    change.folders.push_back(from.folder);
    change.after.push_back(gone);
  } else {
    TRY_VOID(refuse_made_git_folder(change_at(from, {gone})));
  }
  if (folder) {
    change.moved_root_fd = from.root.get();
    change.moved_root = from.root_path;
    change.moved_from = from.folder / from.name;
    change.moved_to = to.folder / to.name;
  }
  return refuse_made_git_folder(change);
}

// A held entry the tool is about to create, change, rename or remove: refused inside a git
// repository's own folder, which only git's commands change (the checks that keep contained git
// from running a program read the configuration there before git does).
Result<HeldEntry> hold_entry_to_change(const app::App& app, const Json& session, const fs::path& path,
                                       const std::string& prefix) {
  TRY_VOID(ensure_worker_may_change(app, session, path));
  if (auto refused = git::git_folder_change_refusal(path)) return err(std::move(*refused));
  TRY(HeldEntry held, hold_entry(session, path, prefix));
  if (!held.root.valid()) return held;
  TRY(ChangeTree tree, change_tree_at(session, held.root.get(), held.root_path, held.folder));
  held.root = std::move(tree.fd);
  held.root_path = std::move(tree.path);
  held.folder = std::move(tree.folder);
  held.workspace = tree.workspace;
  return held;
}

// ---- folders a move or delete must leave in place ----

struct ProtectedFolder {
  fs::path path;  // absolute, as configured
  std::string_view what;
};

// The worker's roots and the application's own folders. Removing or moving any of them, or
// anything that holds one, would wipe a workspace or a home folder or carry the skills away.
std::vector<ProtectedFolder> protected_folders(const app::App& app, const Json& session) {
  std::vector<ProtectedFolder> out;
  const auto add = [&out](const fs::path& path, std::string_view what) {
    if (path.empty()) return;
    if (auto absolute = policy::resolve_path_from_current_dir(path)) out.push_back({std::move(absolute).value(), what});
  };
  if (auto workspace = resolve_workspace_root_path(session)) add(*workspace, "the workspace folder");
  if (auto home = os::resolve_home_dir()) add(fs::path(*home), "the home folder");
  add(policy::system_temp_dir(), "the temporary folder");
  for (const auto& root : policy::extra_denied_roots()) add(root, kAppFolder);
  if (auto dir = app.app_data_dir()) add(*dir, kAppFolder);
  if (auto dir = app.app_local_data_dir()) add(*dir, kAppFolder);
  return out;
}

// Every directory entry the kernel passes through while resolving an absolute path: each
// component's real folder joined with its name, with link targets followed into; below the first
// missing component the rest is taken as written. Taking away any of these entries changes where
// the path leads.
std::vector<fs::path> resolution_entries(const fs::path& absolute) {
  std::vector<fs::path> entries;
  // A walk that fails (a ".." below a missing folder, a link loop) still lists what it met first.
  (void)policy::resolve_landing(absolute, &entries);
  return entries;
}

bool same_path(const fs::path& a, const fs::path& b) {
  const std::string key = policy::containment_key(a);
  return !key.empty() && key == policy::containment_key(b);
}

// Why `entry` (a real directory entry) must stay: "is the home folder", "contains the workspace
// folder (/x)"; nothing when no protected folder depends on it.
std::optional<std::string> protected_reason(const std::vector<ProtectedFolder>& folders, const fs::path& entry) {
  std::optional<std::string> contains;
  for (const auto& folder : folders) {
    const std::vector<fs::path> entries = resolution_entries(folder.path);
    if (same_path(entry, folder.path) || (!entries.empty() && same_path(entry, entries.back()))) {
      return "is " + std::string(folder.what);
    }
    if (contains) continue;
    bool holds = policy::path_is_within(folder.path, entry);
    for (const auto& on_the_way : entries) holds = holds || policy::path_is_within(on_the_way, entry);
    if (holds) contains = "contains " + std::string(folder.what) + " (" + display(folder.path) + ")";
  }
  return contains;
}

// ---- file contents ----

std::string not_regular(mode_t mode) { return os::not_regular_text(mode); }

std::string too_large(std::uint64_t size) {
  return "it is " + std::to_string(size) + " bytes, over the 64 MiB limit for reading a whole file";
}

// Why the metadata rules the file out for a whole read, or nothing when it may be read.
std::optional<std::string> unreadable_kind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  if (static_cast<std::uint64_t>(st.st_size) > kWholeFileLimit)
    return too_large(static_cast<std::uint64_t>(st.st_size));
  return std::nullopt;
}

std::string read_failure_prefix(const fs::path& path) { return "Failed to read " + display(path) + ": "; }

// Reads a held entry's bytes piece by piece: `sized` first gets the file's size from its
// metadata, then `piece` each piece as it is read, in order. Pipes, sockets and devices are
// refused from their metadata before anything is opened, since opening or reading them can wait
// forever. The entry is a real path's, so a link there means the path was swapped since it was
// judged. Every piece is read whatever the text holds, and the UTF-8 judgement comes last, so
// which failure a file gives does not depend on what its pieces' consumer keeps.
template <class Sized, class Piece>
Result<void> read_pieces_at(const HeldEntry& entry, Sized&& sized, Piece&& piece) {
  const auto fail = [&entry](const std::string& why) { return err(read_failure_prefix(entry.path) + why); };
  struct stat st {};
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode)) return path_changed();
  if (auto why = unreadable_kind(st)) return fail(*why);
  // O_NONBLOCK and the second look through the descriptor: an entry swapped for a pipe after the
  // check still neither blocks the open nor gets read.
  os::OpenedFd opened = os::open_entry(entry.dir.get(), entry.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) return use_failure(read_failure_prefix(entry.path), opened.error);
  const os::UniqueFd fd = std::move(opened.fd);
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (auto why = unreadable_kind(st)) return fail(*why);
  sized(static_cast<std::uint64_t>(st.st_size));

  Utf8Check utf8;
  std::uint64_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    const std::string_view bytes(buffer, static_cast<std::size_t>(n));
    total += bytes.size();
    // A file that grows while it is read is held to the same limit.
    if (total > kWholeFileLimit) return fail(too_large(total));
    utf8.feed(bytes);
    piece(bytes);
  }
  if (!utf8.valid()) return fail("stream did not contain valid UTF-8");
  return ok();
}

// The whole text of a held entry as UTF-8.
Result<std::string> read_text_at(const HeldEntry& entry) {
  std::string text;
  TRY_VOID(read_pieces_at(
      entry, [&text](std::uint64_t size) { text.reserve(static_cast<std::size_t>(size)); },
      [&text](std::string_view bytes) { text.append(bytes); }));
  return text;
}

// Replaces the held entry by exactly `content` atomically, through a temporary file in the same
// folder, so a reader sees the old text or the new one. A replaced file keeps its owner and mode
// where the process may keep them; a new one gets the usual creation mode.
Result<void> write_text_at(const HeldEntry& entry, std::string_view content) {
  TRY_VOID(refuse_written_git_folder(entry, content));
  auto written = os::replace_file_at(entry.dir.get(), entry.name, content,
                                     store::temp_path_for(entry.path).filename().native(), entry.path);
  if (written) return ok();
  // The entry is a real path's or a new name's: a link there was put in since it was judged.
  if (written.error_kind() == ErrorKind::kPathChanged) return path_changed();
  return err("Failed to write " + display(entry.path) + ": " + written.error());
}

// The numbered lines a read asks for; `last` may lie past the end of the file, and is unset when
// the window runs to the end.
struct LineWindow {
  std::uint64_t first;
  std::optional<std::uint64_t> last;
};

// Nothing when the read wants the whole text. A start of 0 counts as not given, a limit of 0 as 1,
// and "line_end" wins over "limit".
std::optional<LineWindow> requested_window(const Json& args) {
  // "offset" is the older spelling, read only when "line_start" is not there at all.
  const std::uint64_t start =
      (json_member(args, "line_start") != nullptr ? count_arg(args, "line_start") : count_arg(args, "offset"))
          .value_or(0);
  const std::optional<std::uint64_t> line_end = count_arg(args, "line_end");
  const std::optional<std::uint64_t> limit = count_arg(args, "limit");
  if (start == 0 && !line_end.has_value() && !limit.has_value()) return std::nullopt;
  const std::uint64_t first = start == 0 ? 1 : start;
  if (line_end.has_value()) return LineWindow{first, line_end};
  if (!limit.has_value()) return LineWindow{first, std::nullopt};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t span = std::max<std::uint64_t>(limit.value(), 1) - 1;
  return LineWindow{first, span > kMax - first ? kMax : first + span};
}

// Cuts valid UTF-8 text to at most `max` bytes without splitting a character; the text holds more
// than `max` bytes.
void cut_at_character(std::string& text, std::size_t max) {
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

// The answer of "fs.read" built while the file is read: the whole text or the numbered lines of a
// window, of which only the first max_bytes + 1 bytes are kept (the byte past the cap tells that
// the text was cut, and where a character starts), and the count of every line. Once the kept text
// is full or the window has passed, a piece only adds to the count.
class ReadAnswer {
 public:
  ReadAnswer(std::optional<LineWindow> window, std::uint64_t max_bytes)
      : window_(window),
        max_bytes_(max_bytes),
        keep_(max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1) {}

  // Room for what the file can give, so the text is built in place; a numbered window may still
  // outgrow it.
  void sized(std::uint64_t file_size) {
    const std::uint64_t room = window_ ? file_size + kNumberedRoom : file_size;
    text_.reserve(static_cast<std::size_t>(std::min(keep_, room)));
  }

  void piece(std::string_view bytes) {
    newlines_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    last_byte_ = bytes.back();
    size_ += bytes.size();
    if (done_) return;
    if (window_) {
      number(bytes);
    } else {
      keep(bytes);
    }
  }

  // Lines of the whole file: a line ends at each "\n", and a last line without one counts too.
  std::uint64_t total_lines() const { return newlines_ + (size_ > 0 && last_byte_ != '\n' ? 1 : 0); }

  // The answer's text, cut to max_bytes, and whether it was cut; ends the reading.
  std::pair<std::string, bool> finish() {
    if (window_ && !done_ && !at_line_start_ && in_window()) {
      // The file's last line had no "\n" of its own.
      if (pending_cr_) keep("\r");
      keep("\n");
    }
    const bool truncated = text_.size() > max_bytes_;
    if (truncated) cut_at_character(text_, static_cast<std::size_t>(max_bytes_));
    return {std::move(text_), truncated};
  }

 private:
  // The numbering adds at most this much per line; the first few thousand lines of a window fit.
  static constexpr std::uint64_t kNumberedRoom = 64 * 1024;

  bool in_window() const { return line_ >= window_->first; }

  void keep(std::string_view bytes) {
    const std::uint64_t room = keep_ - text_.size();
    if (bytes.size() >= room) {
      text_.append(bytes.substr(0, static_cast<std::size_t>(room)));
      done_ = true;
    } else {
      text_.append(bytes);
    }
  }

  void keep_number(std::uint64_t number) {
    char digits[24];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), number);
    const auto length = static_cast<std::size_t>(end - digits);
    char field[32];
    std::size_t at = 0;
    for (std::size_t pad = length; pad < 6; ++pad) field[at++] = ' ';
    std::memcpy(field + at, digits, length);
    at += length;
    std::memcpy(field + at, " | ", 3);
    keep(std::string_view(field, at + 3));
  }

  // Numbered lines of the window from this piece. A "\r" that ends a piece is held back until
  // the next shows whether a "\n" follows, since a "\r" right before "\n" is no part of a line.
  void number(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size() && !done_) {
      if (at_line_start_) {
        at_line_start_ = false;
        ++line_;
        if (window_->last && line_ > *window_->last) {
          done_ = true;
          return;
        }
        if (in_window()) keep_number(line_);
      }
      const void* found = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
      const std::size_t end =
          found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
      if (in_window()) {
        std::string_view part = bytes.substr(pos, end - pos);
        if (pending_cr_) {
          pending_cr_ = false;
          if (!(found && part.empty())) keep("\r");
        }
        if (!part.empty() && part.back() == '\r') {
          part.remove_suffix(1);
          pending_cr_ = !found;
        }
        keep(part);
        if (found) keep("\n");
      }
      if (!found) return;
      at_line_start_ = true;
      pos = end + 1;
    }
  }

  std::optional<LineWindow> window_;
  std::uint64_t max_bytes_;
  std::uint64_t keep_;
  std::string text_;
  bool done_ = false;
  // Counting, over the whole file.
  std::uint64_t newlines_ = 0;
  std::uint64_t size_ = 0;
  char last_byte_ = '\n';
  // Numbering: the current line, whether the next byte starts a new one, and a held-back "\r".
  std::uint64_t line_ = 0;
  bool at_line_start_ = true;
  bool pending_cr_ = false;
};

std::uint64_t count_matches(std::string_view text, std::string_view needle) {
  std::uint64_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

std::string replace_matches(std::string_view text, std::string_view old_text, std::string_view new_text, bool all) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t pos = text.find(old_text); pos != std::string_view::npos; pos = text.find(old_text, from)) {
    out.append(text.substr(from, pos - from));
    out.append(new_text);
    from = pos + old_text.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

std::string edited_output(const fs::path& path, std::uint64_t replacements) {
  return "Edited " + display(path) + " (" + std::to_string(replacements) + " replacement" +
         (replacements == 1 ? "" : "s") + ")";
}

// ---- folders ----

// The direct entries of a judged folder in the file system's order, stopping once `cap` are
// taken. The folder is opened beneath its root; O_DIRECTORY refuses a pipe before it is opened.
Result<std::vector<std::string>> list_folder(const Json& session, const fs::path& folder,
                                             std::optional<std::uint64_t> cap) {
  const std::string prefix = "Failed to list " + display(folder) + ": ";
  TRY(const policy::RootedPath rooted, root_worker_path(session, folder));
  os::OpenedFd opened = os::open_beneath(rooted.root.get(), rooted.beneath, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened.ok()) return use_failure(prefix, opened.error);
  const int fd = opened.fd.release();
  const DirHandle dir(::fdopendir(fd));
  if (!dir) {
    const int code = errno;
    ::close(fd);
    return err(prefix + os_error(code));
  }
  std::vector<std::string> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return err("Failed to read directory entry: " + os_error(errno));
      break;
    }
    if (policy::is_dot_entry(entry->d_name)) continue;
    entries.push_back(display(folder / entry->d_name));
    if (cap && entries.size() >= *cap) break;
  }
  return entries;
}

// The recursive listing is the name search with an empty text: every entry in depth-first listing
// order, skip-listed folders and links named but never entered, the host's own trees left out.
std::vector<std::string> list_tree(const fs::path& root, int root_fd, std::uint64_t limit) {
  std::vector<std::string> out;
  if (limit == 0 || should_skip_workspace_dir(root)) return out;
  search_file_names_limited(root, "", out, static_cast<std::size_t>(limit), root_fd);
  return out;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += '\n';
    out += entry;
  }
  return out;
}

// Removes the folder `name` in `parent_fd` with everything in it, never following a link and never
// crossing into another mounted file system. Answers the first failure's error number, or 0; what
// could be removed is removed.
int remove_tree_at(int parent_fd, const char* name, dev_t device) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  const DirHandle dir(::fdopendir(fd));
  if (!dir) {
    const int code = errno;
    ::close(fd);
    return code;
  }
  struct stat own {};
  if (::fstat(fd, &own) != 0) return errno;
  if (own.st_dev != device) return EBUSY;

  // The names are read first, so removing them cannot disturb the folder's listing.
  std::vector<std::string> names;
  int first_error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) first_error = errno;
      break;
    }
    if (!policy::is_dot_entry(entry->d_name)) names.emplace_back(entry->d_name);
  }
  for (const auto& child : names) {
    struct stat st {};
    int code = 0;
    if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      code = errno;
    } else if (S_ISDIR(st.st_mode)) {
      code = remove_tree_at(fd, child.c_str(), device);
    } else if (::unlinkat(fd, child.c_str(), 0) != 0) {
      code = errno;
    }
    if (first_error == 0) first_error = code;
  }
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && first_error == 0) first_error = errno;
  return first_error;
}

}  // namespace

Result<ChangeTree> change_tree(const Json& session, const policy::RootedPath& rooted, const fs::path& folder) {
  return change_tree_at(session, rooted.root.get(), root_path_of(rooted), folder);
}

Result<void> ensure_worker_may_change(const app::App& app, const Json& session, const fs::path& path) {
  if (shell_runs_unasked(app)) return ok();
  if (auto refused = policy::write_without_shell_refusal(session_path_roots(session), path)) {
    return err(std::move(*refused));
  }
  return ok();
}

Result<void> ensure_worker_may_write(const app::App& app, const Json& session, const fs::path& path) {
  const auto landed = policy::resolve_landing(path);
  return ensure_worker_may_change(app, session, landed.ok() ? landed->joined() : path);
}

Result<void> make_parent_folders(const app::App& app, const Json& session, const fs::path& folder) {
  fs::path existing = folder;
  fs::path missing;
  while (!path_exists(existing) && existing.has_relative_path()) {
    missing = missing.empty() ? existing.filename() : existing.filename() / missing;
    existing = existing.parent_path();
  }
  TRY(const fs::path real, policy::canonicalize_existing_path(existing));
  if (auto refused = git::git_folder_change_refusal(missing.empty() ? real : real / missing))
    return err(std::move(*refused));
  TRY(const policy::RootedPath rooted, root_worker_path(session, real));
  if (!missing.empty()) {
    TRY_VOID(ensure_worker_may_change(app, session, real / missing));
    // The first new folder is a new entry of a folder that exists; those below it hold one each.
    const os::OpenedFd existing_fd = os::open_folder_beneath(rooted.root.get(), rooted.beneath);
    if (!existing_fd.ok()) return use_failure("Failed to create parent dir: ", existing_fd.error);
    TRY(const ChangeTree tree, change_tree(session, rooted, rooted.beneath));
    git::ToolChange change;
    change.shown = real / missing;
    change.root_fd = tree.fd.get();
    change.root = tree.path;
    change.workspace = tree.workspace;
    change.folders = {tree.folder};
    change.after = {entry_after(existing_fd.fd.get(), missing.begin()->native(), S_IFDIR, 0755, std::nullopt)};
    TRY_VOID(refuse_made_git_folder(change));
  }
  const os::OpenedFd made = os::make_folders_beneath(rooted.root.get(), rooted.beneath / missing, 0777);
  if (!made.ok()) return use_failure("Failed to create parent dir: ", made.error);
  return ok();
}

Result<Json> fs_read_tool(app::App&, const std::string&, const std::string&, const Json& args, const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const fs::path path, canonicalize_existing_worker_path(session, raw));

  const std::uint64_t max_bytes = count_arg(args, "max_bytes").value_or(kDefaultMaxBytes);
  const std::optional<LineWindow> window = requested_window(args);
  TRY(const HeldEntry entry, hold_entry(session, path, read_failure_prefix(path)));
  // The file is read once, in pieces: only the text the answer shows is kept, the lines are
  // counted on the way.
  ReadAnswer answer(window, max_bytes);
  TRY_VOID(read_pieces_at(
      entry, [&answer](std::uint64_t size) { answer.sized(size); },
      [&answer](std::string_view bytes) { answer.piece(bytes); }));
  const std::uint64_t total = answer.total_lines();
  auto [output, truncated] = answer.finish();

  Json start_line = nullptr;
  Json end_line = nullptr;
  if (window) {
    start_line = window->first;
    end_line = window->last ? std::min(*window->last, total) : total;
  }
  Json data = {{"endLine", std::move(end_line)},
               {"path", display(path)},
               {"startLine", std::move(start_line)},
               {"totalLines", total},
               {"truncated", truncated}};
  return worker_tool_result(true, std::move(output), std::move(data));
}

Result<Json> read_file_tool(app::App&, const std::string&, const std::string&, const Json& args, const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const fs::path path, canonicalize_existing_worker_path(session, raw));
  TRY(const HeldEntry entry, hold_entry(session, path, read_failure_prefix(path)));
  TRY(std::string text, read_text_at(entry));
  return worker_tool_result(true, std::move(text));
}

Result<Json> fs_list_tool(app::App&, const std::string&, const std::string&, const Json& args, const Json& session) {
  TRY(const fs::path folder, canonicalize_existing_worker_path(session, listing_path(args)));
  const bool recursive = switch_arg(args, "recursive");
  const std::uint64_t max_entries = count_arg(args, "max_entries").value_or(kDefaultMaxEntries);

  std::vector<std::string> entries;
  if (recursive) {
    // The walk starts from the folder opened beneath its root and never follows a link below it,
    // so no folder swapped for a link, on the way or inside, can take it outside.
    TRY(const policy::RootedPath rooted, root_worker_path(session, folder));
    // Anything but a folder (or a folder gone meanwhile) lists nothing, as the walk cannot enter it.
    const os::OpenedFd held = os::open_beneath(rooted.root.get(), rooted.beneath, O_PATH);
    if (!held.ok() && held.error == os::kPathChanged) return path_changed();
    if (held.ok()) entries = list_tree(folder, held.fd.get(), max_entries);
  } else {
    TRY(entries, list_folder(session, folder, max_entries));
  }
  const bool truncated = entries.size() >= max_entries;
  if (entries.size() > max_entries) entries.resize(static_cast<std::size_t>(max_entries));
  return worker_tool_result(true, joined(entries), Json{{"truncated", truncated}});
}

Result<Json> list_directory_tool(app::App&, const std::string&, const std::string&, const Json& args,
                                 const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const fs::path folder, canonicalize_existing_worker_path(session, raw));
  TRY(const std::vector<std::string> entries, list_folder(session, folder, std::nullopt));
  return worker_tool_result(true, joined(entries));
}

Result<Json> write_file_tool(app::App& app, const std::string&, const std::string&, const Json& args,
                             const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const std::string content, required_text(args, "content", "Missing content"));
  TRY(const fs::path resolved, resolve_worker_write_target(session, raw));
  TRY_VOID(ensure_worker_may_write(app, session, resolved));
  const fs::path tidied = policy::tidy_path(resolved);
  if (!tidied.has_parent_path() || tidied.parent_path() == tidied) {
    return err("Write target must have a parent directory: " + display(resolved));
  }
  TRY_VOID(ensure_new_worker_path_parent_in_workspace(session, resolved));
  if (auto refused = git::git_folder_change_refusal(tidied)) return err(std::move(*refused));
  TRY_VOID(make_parent_folders(app, session, tidied.parent_path()));

  TRY(const fs::path target, canonicalize_target_worker_path(session, raw));
  TRY(const HeldEntry entry, hold_entry_to_change(app, session, target, "Failed to write " + display(target) + ": "));
  TRY_VOID(write_text_at(entry, content));
  return worker_tool_result(true, "Wrote " + display(target));
}

Result<Json> fs_edit_tool(app::App& app, const std::string&, const std::string&, const Json& args,
                          const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const std::string old_text, required_text(args, "old_string", "Missing old_string"));
  TRY(const std::string new_text, required_text(args, "new_string", "Missing new_string"));
  const bool replace_all = switch_arg(args, "replace_all");
  const std::optional<std::uint64_t> expected = count_arg(args, "expected_replacements");

  TRY(const fs::path path, canonicalize_existing_worker_path(session, raw));
  if (old_text.empty()) return err("old_string cannot be empty");
  TRY(const HeldEntry entry, hold_entry_to_change(app, session, path, read_failure_prefix(path)));
  TRY(const std::string text, read_text_at(entry));
  const std::uint64_t found = count_matches(text, old_text);
  if (found == 0) return err("No matches found for old_string in " + display(path));
  if (expected && *expected != found) {
    return err("fs.edit expected " + std::to_string(*expected) + " replacement(s) but found " + std::to_string(found) +
               " in " + display(path) + ". Tighten old_string for uniqueness or update expected_replacements.");
  }
  const bool every = replace_all || expected.has_value();
  if (!every && found != 1) {
    const std::string n = std::to_string(found);
    return err("fs.edit requires exactly 1 match, found " + n +
               ". Use replace_all=true, pass expected_replacements=" + n + ", or tighten old_string.");
  }
  TRY_VOID(write_text_at(entry, replace_matches(text, old_text, new_text, every)));
  const std::uint64_t replacements = every ? found : 1;
  return worker_tool_result(true, edited_output(path, replacements),
                            Json{{"replaceAll", replace_all}, {"replacements", replacements}});
}

Result<Json> edit_file_tool(app::App& app, const std::string&, const std::string&, const Json& args,
                            const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const std::string old_text, required_text(args, "old_string", "Missing old_string"));
  TRY(const std::string new_text, required_text(args, "new_string", "Missing new_string"));
  const bool replace_all = switch_arg(args, "replace_all");

  TRY(const fs::path path, canonicalize_existing_worker_path(session, raw));
  if (old_text.empty()) return err("old_string cannot be empty");
  TRY(const HeldEntry entry, hold_entry_to_change(app, session, path, read_failure_prefix(path)));
  TRY(const std::string text, read_text_at(entry));
  const std::uint64_t found = count_matches(text, old_text);
  if (found == 0) return err("No matches found for old_string in " + display(path));
  if (!replace_all && found != 1) {
    return err("edit_file requires exactly 1 match, found " + std::to_string(found) +
               ". Use replace_all=true to replace all matches.");
  }
  TRY_VOID(write_text_at(entry, replace_matches(text, old_text, new_text, replace_all)));
  const std::uint64_t replacements = replace_all ? found : 1;
  return worker_tool_result(true, edited_output(path, replacements),
                            Json{{"replaceAll", replace_all}, {"replacements", replacements}});
}

Result<Json> move_path_tool(app::App& app, const std::string&, const std::string&, const Json& args,
                            const Json& session) {
  TRY(const std::string from, required_text(args, "from", "Missing from path"));
  TRY(const std::string to, required_text(args, "to", "Missing destination path"));
  TRY(const JudgedEntry source, existing_entry(session, from));
  TRY(const fs::path target, target_entry(session, to));

  const auto folders = protected_folders(app, session);
  if (auto reason = protected_reason(folders, source.path)) {
    return err("Refusing to move " + display(source.path) + ": it " + *reason + ".");
  }
  if (auto reason = protected_reason(folders, target)) {
    return err("Refusing to move " + display(source.path) + " to " + display(target) + ": the destination " + *reason +
               ".");
  }
  const std::string failure = "Failed to move " + display(source.path) + " to " + display(target) + ": ";
  TRY(const HeldEntry from_entry, hold_entry_to_change(app, session, source.path, failure));
  TRY(const HeldEntry to_entry, hold_entry_to_change(app, session, target, failure));
  // What was judged a link moves as that link; what was judged a real entry is never a link.
  if (is_link_at(from_entry.dir.get(), from_entry.name) != source.link) return path_changed();
  TRY_VOID(refuse_moved_git_folder(from_entry, to_entry));
  if (::renameat(from_entry.dir.get(), from_entry.name.c_str(), to_entry.dir.get(), to_entry.name.c_str()) != 0) {
    return err(failure + os_error(errno));
  }
  return worker_tool_result(true, "Moved " + display(source.path) + " -> " + display(target));
}

Result<Json> delete_path_tool(app::App& app, const std::string&, const std::string&, const Json& args,
                              const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const JudgedEntry judged, existing_entry(session, raw));
  const fs::path& path = judged.path;
  if (auto reason = protected_reason(protected_folders(app, session), path)) {
    return err("Refusing to delete " + display(path) + ": it " + *reason + ".");
  }
  const std::string inspect = "Failed to inspect " + display(path) + ": ";
  TRY(const HeldEntry entry, hold_entry_to_change(app, session, path, inspect));
  struct stat st {};
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return err(inspect + os_error(errno));
  }
  // What was judged a link goes as that link; what was judged a real entry is never a link.
  if (S_ISLNK(st.st_mode) != judged.link) return path_changed();
  // A folder whose commondir goes may be judged by its own objects and refs instead.
  TRY_VOID(refuse_made_git_folder(change_at(entry, {entry_after(entry.dir.get(), entry.name, 0, 0, std::nullopt)})));
  if (S_ISDIR(st.st_mode)) {
    if (const int code = remove_tree_at(entry.dir.get(), entry.name.c_str(), st.st_dev); code != 0) {
      if ((code == ENOTDIR || code == ELOOP) && is_link_at(entry.dir.get(), entry.name)) return path_changed();
      return err("Failed to remove directory " + display(path) + ": " + os_error(code));
    }
  } else if (::unlinkat(entry.dir.get(), entry.name.c_str(), 0) != 0) {
    return err("Failed to remove file " + display(path) + ": " + os_error(errno));
  }
  return worker_tool_result(true, "Deleted " + display(path));
}

}  // namespace velkor::worker
