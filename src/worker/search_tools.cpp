#include "worker/search_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/text.h"
#include "os/beneath.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "policy/path_rules.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/executor.h"
#include "worker/tool_args.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;
using os::UniqueFd;

// Folders the tree walks never enter: generated output, dependencies and tool caches, whose
// matches would drown the sources an agent is looking for.
constexpr std::array<std::string_view, 13> kSkippedFolders = {".git",  ".next",    ".nuxt",        ".turbo", ".cache",
                                                              ".venv", "venv",     "node_modules", "target", "dist",
                                                              "build", "coverage", "out"};

// The folders ripgrep is told to leave out. Its own ignore rules take care of most of the rest.
constexpr std::array<std::string_view, 6> kRipgrepSkippedFolders = {"node_modules", ".git",  "target",
                                                                    "dist",         "build", ".next"};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x >= 'A' && x <= 'Z' && x + 32 == y) && !(y >= 'A' && y <= 'Z' && y + 32 == x)) return false;
  }
  return true;
}

bool is_skipped_name(std::string_view name) {
  if (name.empty() || !utf8_valid(name)) return false;
  return std::any_of(kSkippedFolders.begin(), kSkippedFolders.end(),
                     [&](std::string_view skipped) { return ascii_iequals(name, skipped); });
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Lower-cases text into a reusable buffer, so a walk over thousands of files allocates once.
// Pure ASCII (nearly every source file) is folded directly, which is exactly what the full mapping
// does to it; anything else goes through ICU's root-locale mapping.
class Lowerer {
 public:
  Lowerer() {
    UErrorCode status = U_ZERO_ERROR;
    map_.reset(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) map_.reset();
  }

  void lower(std::string_view text, std::string& out) const {
    out.clear();
    if (is_ascii(text)) {
      out.resize(text.size());
      std::transform(text.begin(), text.end(), out.begin(),
                     [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
      return;
    }
    // ICU takes 32-bit lengths, so a huge text goes in chunks, cut after a line break where there
    // is one (no case context reaches across a line break) and else between two characters.
    constexpr std::size_t kChunk = std::size_t{1} << 26;
    while (!text.empty()) {
      std::size_t cut = text.size();
      if (cut > kChunk) {
        const std::size_t newline = text.rfind('\n', kChunk - 1);
        if (newline != std::string_view::npos) {
          cut = newline + 1;
        } else {
          cut = kChunk;
          while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        }
      }
      lower_chunk(text.substr(0, cut), out);
      text.remove_prefix(cut);
    }
  }

 private:
  void lower_chunk(std::string_view chunk, std::string& out) const {
    const std::size_t start = out.size();
    if (!map_) {
      out.append(chunk);
      return;
    }
    const auto length = static_cast<int32_t>(chunk.size());
    // Lower-casing rarely grows a text; the first pass reports the size when it does.
    out.resize(start + chunk.size() + 16);
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = ucasemap_utf8ToLower(map_.get(), out.data() + start, static_cast<int32_t>(chunk.size() + 16),
                                           chunk.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      out.resize(start + static_cast<std::size_t>(written));
      written = ucasemap_utf8ToLower(map_.get(), out.data() + start, written, chunk.data(), length, &status);
    }
    if (U_FAILURE(status)) {
      out.resize(start);
      out.append(chunk);
      return;
    }
    out.resize(start + static_cast<std::size_t>(written));
  }

  std::unique_ptr<UCaseMap, CaseMapCloser> map_;
};

// The real paths of the host's own trees (application data, skills). Neither ripgrep nor the
// walks follow links, so these trees can only be met under their real paths; a tree that does not
// exist has nothing to hide.
std::vector<fs::path> denied_real_paths() {
  std::vector<fs::path> out;
  for (const auto& root : policy::extra_denied_roots()) {
    auto absolute = policy::resolve_path_from_current_dir(root);
    if (!absolute) continue;
    std::error_code ec;
    fs::path real = fs::canonical(*absolute, ec);
    if (!ec) out.push_back(std::move(real));
  }
  return out;
}

struct FolderStreamCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, FolderStreamCloser>;

// Opens a folder without following a link in its final place, so a walk never leaves the tree it
// started in, and a loop of folder links cannot keep it going.
DirStream open_folder_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return DirStream(dir);
}

enum class EntryKind { kFolder, kFile, kOther };

// The entry's own kind; a link is "other" whatever it points at.
EntryKind entry_kind(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::kFolder;
    case DT_REG:
      return EntryKind::kFile;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kOther;
      if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
      if (S_ISREG(st.st_mode)) return EntryKind::kFile;
      return EntryKind::kOther;
    }
    default:
      return EntryKind::kOther;
  }
}

// Reads a regular file whole into `buf`. Only a regular file is ever read: the open neither follows
// a link nor waits on a pipe or device, and what it opened is checked before a byte is read. False
// when it is not a regular file, cannot be read, or is larger than the cap.
bool read_regular_file(int dir_fd, const char* name, std::optional<std::uintmax_t> cap, std::string& buf) {
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (cap && size > *cap) return false;
  buf.resize(static_cast<std::size_t>(size) + 1);
  std::size_t len = 0;
  while (true) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t got = ::read(fd.get(), buf.data() + len, buf.size() - len);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    len += static_cast<std::size_t>(got);
    // A file that grew past the cap while it was read is passed over like one that was too large.
    if (cap && len > *cap) return false;
  }
  buf.resize(len);
  return true;
}

// A search text, lower-cased once, held against texts lower-cased into a reused buffer.
class Matcher {
 public:
  explicit Matcher(std::string_view text) { lowerer_.lower(text, needle_); }

  // Whether the text, valid UTF-8 and lower-cased, contains the lower-cased search text. Bytes
  // that are not valid UTF-8 are not text and never match.
  bool matches(std::string_view text) {
    if (!is_ascii(text) && !utf8_valid(text)) return false;
    lowerer_.lower(text, lowered_);
    return lowered_.find(needle_) != std::string::npos;
  }

 private:
  Lowerer lowerer_;
  std::string needle_;
  std::string lowered_;
};

// What one walk carries down the tree.
struct Walk {
  Matcher matcher;
  std::vector<std::string>& out;
  std::size_t limit;
  std::vector<std::string> denied;  // real paths of the host's trees, as bytes
  std::string content;              // the file being examined, reused from file to file

  Walk(std::string_view text, std::vector<std::string>& list, std::size_t max) : matcher(text), out(list), limit(max) {
    for (const auto& path : denied_real_paths()) denied.push_back(path.native());
  }

  bool full() const { return out.size() >= limit; }
  bool is_denied(const std::string& path) const {
    return std::find(denied.begin(), denied.end(), path) != denied.end();
  }
};

// Calls `visit(fd, entry, child)` for each entry of the folder opened beneath `parent_fd` (the
// folder's own descriptor, the entry and its path), leaving out dot entries and denied paths, until
// the walk is full.
template <typename Visit>
void for_each_entry(Walk& walk, int parent_fd, const std::string& path, const char* open_name, Visit&& visit) {
  if (walk.full()) return;
  const DirStream dir = open_folder_at(parent_fd, open_name);
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    if (policy::is_dot_entry(entry->d_name)) continue;
    if (walk.full()) return;
    const std::string child = join_path(path, entry->d_name);
    if (walk.is_denied(child)) continue;
    visit(fd, *entry, child);
  }
}

void grep_folder(Walk& walk, int parent_fd, const std::string& path, const char* open_name) {
  for_each_entry(walk, parent_fd, path, open_name, [&walk](int fd, const dirent& entry, const std::string& child) {
    switch (entry_kind(fd, entry)) {
      case EntryKind::kFolder:
        if (!is_skipped_name(entry.d_name)) grep_folder(walk, fd, child, entry.d_name);
        break;
      case EntryKind::kFile:
        if (read_regular_file(fd, entry.d_name, kSearchMaxFileBytes, walk.content) &&
            walk.matcher.matches(walk.content)) {
          walk.out.push_back(utf8_lossy(child));
        }
        break;
      case EntryKind::kOther:
        break;  // links, pipes, sockets and devices are never opened
    }
  });
}

void search_names_in_folder(Walk& walk, int parent_fd, const std::string& path, const char* open_name) {
  for_each_entry(walk, parent_fd, path, open_name, [&walk](int fd, const dirent& entry, const std::string& child) {
    if (walk.matcher.matches(entry.d_name)) {
      walk.out.push_back(utf8_lossy(child));
      if (walk.full()) return;
    }
    if (entry_kind(fd, entry) == EntryKind::kFolder && !is_skipped_name(entry.d_name)) {
      search_names_in_folder(walk, fd, child, entry.d_name);
    }
  });
}

// Whether a walk may start at this folder at all: not skip-listed, and not inside the host's own
// trees (callers have normally refused such a root already).
bool walk_may_start(const fs::path& folder, const Walk& walk) {
  if (walk.full() || should_skip_workspace_dir(folder)) return false;
  return std::none_of(walk.denied.begin(), walk.denied.end(),
                      [&](const std::string& denied) { return policy::path_is_within(folder, denied); });
}

// Whether a file root's whole content (no size cap) contains the text; the file is opened in its
// held folder.
bool file_root_matches(int folder_fd, const fs::path& root, std::string_view text) {
  std::string content;
  return read_regular_file(folder_fd, root.filename().c_str(), std::nullopt, content) && Matcher(text).matches(content);
}

enum class RootKind { kFolder, kFile };

// Only folders and regular files are searched. Anything else (a pipe, socket or device) is refused
// before anything opens it, since opening or reading it could block the call for good.
Result<RootKind> search_root_kind(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return err("Failed to inspect " + utf8_lossy(root.native()) + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return RootKind::kFolder;
  if (S_ISREG(st.st_mode)) return RootKind::kFile;
  return err("Cannot search " + utf8_lossy(root.native()) + ": it is not a regular file or folder");
}

// A path as a ripgrep glob that matches only itself: every ASCII character that could mean
// something to a glob is escaped.
std::string glob_literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '-' || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

// Match lines of ripgrep's standard output: decoded, split, trimmed, blank ones dropped, and those
// of files inside the host's own trees dropped as well, whatever the exclusions given to ripgrep.
std::vector<std::string> match_lines(const std::string& stdout_bytes, const std::vector<std::string>& denied_prefixes) {
  std::vector<std::string> lines;
  const std::string text = utf8_lossy(stdout_bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    const bool denied = std::any_of(denied_prefixes.begin(), denied_prefixes.end(),
                                    [&](const std::string& prefix) { return line.starts_with(prefix); });
    if (!line.empty() && !denied) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

struct SearchCall {
  fs::path root;
  RootKind kind;
  // The root folder, or a file root's folder, opened beneath the worker's allowed root: every
  // search starts from it, never from the root's name again.
  UniqueFd start;
  // A file root itself (O_PATH), opened in `start` without following a link: ripgrep reads this
  // very file, never the name again.
  UniqueFd file;

  // What ripgrep is given: the root folder, or the file root itself.
  int ripgrep_root() const { return kind == RootKind::kFolder ? start.get() : file.get(); }
};

// The shared opening of every search tool once its text arguments are read: the real path of the
// root inside the worker's roots, and what kind of thing it is.
Result<SearchCall> open_search(const Json& session, const std::string& path) {
  TRY(fs::path root, canonicalize_existing_worker_path(session, path));
  TRY(const RootKind kind, search_root_kind(root));
  TRY(const policy::RootedPath rooted, root_worker_path(session, root));
  const fs::path start = kind == RootKind::kFolder ? rooted.beneath : rooted.beneath.parent_path();
  // Named now: the path moves into the call below.
  const std::string shown_root = utf8_lossy(root.native());
  const auto failed = [&](int error) {
    if (error == os::kPathChanged) return err(ErrorKind::kPathChanged, std::string(os::kPathChangedText));
    return err("Failed to inspect " + shown_root + ": " + os::beneath_error_text(error));
  };
  os::OpenedFd held = os::open_beneath(rooted.root.get(), start, O_PATH | O_DIRECTORY);
  if (!held.ok()) return failed(held.error);
  SearchCall call{std::move(root), kind, std::move(held.fd), UniqueFd()};
  if (kind == RootKind::kFile) {
    os::OpenedFd file = os::open_entry(call.start.get(), call.root.filename().native(), O_PATH);
    if (!file.ok()) return failed(file.error);
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return failed(errno);
    // Something else put in the file's place after it was judged is refused as the judgement was.
    if (!S_ISREG(st.st_mode)) {
      return err("Cannot search " + utf8_lossy(call.root.native()) + ": it is not a regular file or folder");
    }
    call.file = std::move(file.fd);
  }
  return call;
}

// The built-in content search: a folder is walked; a file root is examined alone, whatever its size.
std::vector<std::string> builtin_content_search(const SearchCall& call, std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  if (call.kind == RootKind::kFolder) {
    grep_files_limited(call.root, text, out, limit, call.start.get());
  } else if (limit > 0 && file_root_matches(call.start.get(), call.root, text)) {
    out.push_back(utf8_lossy(call.root.native()));
  }
  return out;
}

// The built-in name search; a file root has no entries and yields nothing.
std::vector<std::string> builtin_name_search(const SearchCall& call, std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  if (call.kind == RootKind::kFolder) search_file_names_limited(call.root, text, out, limit, call.start.get());
  return out;
}

Json search_result(const std::vector<std::string>& list, const char* engine) {
  return worker_tool_result(true, join_lines(list), Json{{"engine", engine}});
}

// "max_results": a JSON integer of zero or more, of any size; anything else is the default.
std::size_t max_results_arg(const Json& args) {
  const Json* value = json_member(args, "max_results");
  if (value == nullptr) return kSearchDefaultLimit;
  if (value->is_number_unsigned()) return static_cast<std::size_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(value->get<std::int64_t>());
  }
  return kSearchDefaultLimit;
}

}  // namespace

bool should_skip_workspace_dir(const fs::path& path) {
  std::string_view text = path.native();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return is_skipped_name(name);
}

std::vector<std::string> ripgrep_command_line(const fs::path& root, std::string_view text,
                                              const std::vector<fs::path>& excluded_below_root,
                                              const std::string& target) {
  std::vector<std::string> argv = {"rg",      "--line-number", "--no-heading", "--with-filename", "--no-messages",
                                   "--color", "never"};
  // "**/" makes each folder count at any depth below the root; ripgrep runs in a folder root, so
  // folders above it (a workspace kept under some "build" folder) are not matched.
  for (const auto folder : kRipgrepSkippedFolders) {
    argv.emplace_back("--glob");
    argv.push_back("!**/" + std::string(folder) + "/**");
  }
  for (const char* option : {"--max-filesize", "2M", "--max-columns", "400", "--max-count", "8"}) {
    argv.emplace_back(option);
  }
  // Anchored to the folder ripgrep runs in, which is the root. A path that is not UTF-8 cannot be
  // written as a glob; the output filter still drops its lines.
  for (const auto& relative : excluded_below_root) {
    if (!utf8_valid(relative.native())) continue;
    argv.emplace_back("--glob");
    argv.push_back("!/" + glob_literal(relative.native()));
  }
  argv.emplace_back("-e");
  argv.emplace_back(text);
  argv.emplace_back("--");
  argv.push_back(target.empty() ? root.native() : target);
  return argv;
}

// ripgrep's lines name what it found from the name it was given ("./..." in a folder root,
// "/proc/self/fd/N" for a file root); the caller's root names them as before.
std::string renamed_from_start(const std::string& out, std::string_view given, std::string_view shown) {
  std::string renamed;
  renamed.reserve(out.size());
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string_view line(out.data() + start, end - start);
    if (line.starts_with(given)) {
      renamed += shown;
      renamed += line.substr(given.size());
    } else {
      renamed += line;
    }
    start = end;
  }
  return renamed;
}

Result<std::optional<std::vector<std::string>>> run_ripgrep_matches(const fs::path& root, std::string_view text,
                                                                    int start_fd) {
  const std::vector<fs::path> denied = denied_real_paths();
  // A root inside the host's own trees has nothing a worker may see.
  if (policy::path_is_within_any(root, denied)) {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{});
  }

  std::vector<fs::path> excluded;
  std::vector<std::string> denied_prefixes;
  for (const auto& tree : denied) {
    if (!policy::path_is_within(tree, root)) continue;
    excluded.push_back(tree.lexically_relative(root));
    denied_prefixes.push_back(utf8_lossy(tree.native()) + "/");
  }

  os::RunOptions options;
  std::string target;
  std::string given;
  std::string shown;
  // The held descriptor says what the root is; its name may lead elsewhere by now.
  struct stat st {};
  if (::fstat(start_fd, &st) != 0) return err("Failed to run ripgrep: " + std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) {
    // In a folder root, ripgrep's globs are matched against paths relative to the root.
    options.cwd_fd = start_fd;
    target = ".";
    given = "./";
    shown = root.native() == "/" ? std::string("/") : root.native() + "/";
  } else {
    // A file root is read through the descriptor ripgrep inherits: a link put in the file's
    // place after it was opened is never followed.
    options.pass_fd = start_fd;
    target = "/proc/self/fd/" + std::to_string(start_fd);
    given = target;
    shown = root.native();
  }
  auto run = os::run_captured(ripgrep_command_line(root, text, excluded, target), options);
  if (run) run->out = renamed_from_start(run->out, given, shown);
  if (!run) {
    // No ripgrep on this machine: the caller searches by itself.
    if (run.error_kind() == ErrorKind::kNotFound) return std::optional<std::vector<std::string>>();
    return err("Failed to run ripgrep: " + run.error());
  }
  const auto& status = run->exit_code;
  if (status == 1) return std::optional<std::vector<std::string>>(std::vector<std::string>{});
  if (status == 0 || status == 2) {
    // Status 2 also covers a search that found matches and met an unreadable file on the way:
    // the matches stand, and only a run that printed none is a failure.
    auto lines = match_lines(run->out, denied_prefixes);
    if (status == 0 || !lines.empty()) return std::optional<std::vector<std::string>>(std::move(lines));
  }
  std::string detail(trim_unicode(utf8_lossy(run->err)));
  if (detail.empty()) detail = std::string(trim_unicode(utf8_lossy(run->out)));
  if (detail.empty()) return err("ripgrep search failed");
  return err("ripgrep search failed: " + detail);
}

void grep_files_limited(const fs::path& folder, std::string_view text, std::vector<std::string>& out, std::size_t limit,
                        int folder_fd) {
  Walk walk(text, out, limit);
  if (!walk_may_start(folder, walk)) return;
  if (folder_fd >= 0) {
    grep_folder(walk, folder_fd, folder.native(), ".");
  } else {
    grep_folder(walk, AT_FDCWD, folder.native(), folder.c_str());
  }
}

void search_file_names_limited(const fs::path& folder, std::string_view text, std::vector<std::string>& out,
                               std::size_t limit, int folder_fd) {
  Walk walk(text, out, limit);
  if (!walk_may_start(folder, walk)) return;
  if (folder_fd >= 0) {
    search_names_in_folder(walk, folder_fd, folder.native(), ".");
  } else {
    search_names_in_folder(walk, AT_FDCWD, folder.native(), folder.c_str());
  }
}

Result<Json> fs_grep_tool(app::App&, const std::string&, const std::string&, const Json& args, const Json& session) {
  TRY(const std::string path, required_text(args, "path", "Missing path"));
  TRY(const std::string pattern, required_text(args, "pattern", "Missing pattern"));
  TRY(const SearchCall call, open_search(session, path));

  TRY(const auto matches, run_ripgrep_matches(call.root, pattern, call.ripgrep_root()));
  if (matches) return search_result(*matches, "ripgrep");
  return search_result(builtin_content_search(call, pattern, kSearchDefaultLimit), "fallback");
}

Result<Json> fs_search_tool(app::App&, const std::string&, const std::string&, const Json& args, const Json& session) {
  TRY(const std::string path, required_text(args, "path", "Missing path"));
  TRY(const std::string query, required_text(args, "query", "Missing query"));
  const std::string mode = store::value_as_string(args, "mode").value_or("auto");
  const std::size_t max_results = max_results_arg(args);
  TRY(const SearchCall call, open_search(session, path));

  std::vector<std::string> list;
  const char* engine = "fallback";
  if (mode == "text" || mode == "auto") {
    TRY(auto matches, run_ripgrep_matches(call.root, query, call.ripgrep_root()));
    if (matches) {
      list = std::move(*matches);
      engine = "ripgrep";
    } else if (mode == "text") {
      list = builtin_content_search(call, query, max_results);
    } else {
      list = builtin_name_search(call, query, max_results);
    }
  } else if (mode == "name") {
    list = builtin_name_search(call, query, max_results);
  } else {
    list = builtin_content_search(call, query, max_results);
  }
  if (list.size() > max_results) list.resize(max_results);
  return search_result(list, engine);
}

Result<Json> search_files_tool(app::App&, const std::string&, const std::string&, const Json& args,
                               const Json& session) {
  TRY(const std::string path, required_text(args, "path", "Missing path"));
  TRY(const std::string pattern, required_text(args, "pattern", "Missing pattern"));
  TRY(const SearchCall call, open_search(session, path));
  return worker_tool_result(true, join_lines(builtin_name_search(call, pattern, kSearchDefaultLimit)));
}

}  // namespace velkor::worker
