#include "git/control_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "common/text.h"
#include "git/git_folder.h"
#include "git/tree_walk.h"
#include "git/worker_git.h"
#include "os/beneath.h"
#include "os/unique_fd.h"
#include "policy/path_rules.h"

namespace velkor::git {
namespace fs = std::filesystem;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A folder named ".git", or one git takes for a repository's own folder wherever it lies
// (is_git_folder), opened by its path as the kernel resolves it.
bool git_folder(const fs::path& folder) {
  if (ascii_iequal(folder.filename().native(), ".git")) return true;
  const os::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && is_git_folder(fd.get());
}

bool entry_exists(const fs::path& path, bool folder) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (!folder || S_ISDIR(st.st_mode));
}

// The entries of a git folder that git reads as configuration (config, config.worktree, and the
// old remote definitions under remotes/ and branches/), runs as hooks, follows to another folder's
// configuration (commondir), or that hold more of the same: the attributes and excludes under
// info/, and the git folders, configuration and all, of submodules under modules/ and of linked
// worktrees under worktrees/. Compared without regard to case, as the file tools compare ".git".
constexpr std::array<std::string_view, 9> kControlEntries = {
    "config", "config.worktree", "commondir", "hooks", "info", "modules", "worktrees", "remotes", "branches"};

bool control_entry(std::string_view name) {
  return std::any_of(kControlEntries.begin(), kControlEntries.end(),
                     [&](std::string_view entry) { return ascii_iequal(entry, name); });
}

bool ascii_istarts_with(std::string_view text, std::string_view start) {
  return start.size() <= text.size() && ascii_iequal(text.substr(0, start.size()), start);
}

// The git folder whose control entries `path` (absolute and normal) is, or lies among, or nullopt.
// A git folder itself counts, since what is put into it keeps its name ("config" among them), and
// so does a path named ".git" that is not there yet; not, when `read_from` is set, a git folder
// that exists: the commands that only read a repository name it so.
std::optional<fs::path> control_folder_of(const fs::path& path, bool read_from) {
  for (fs::path at = path; at.has_relative_path(); at = at.parent_path()) {
    if (!git_folder(at)) continue;
    const fs::path below = path.lexically_relative(at);
    if (below.empty() || below == ".") {
      if (read_from && entry_exists(at, true)) continue;
      return at;
    }
    if (control_entry(below.begin()->native())) return at;
  }
  return std::nullopt;
}

// The same for a string git puts in front of names of its own making (checkout-index --prefix):
// `folder` is where they go, and each begins with `start`, a name's first characters, which
// a name may complete into ".git" or, in a git folder, into one of its control entries.
std::optional<fs::path> prefix_control_folder(const fs::path& folder, std::string_view start) {
  if (start.empty()) return control_folder_of(folder, false);
  if (auto hit = control_folder_of(folder / std::string(start), false)) return hit;
  if (ascii_istarts_with(".git", start)) return folder / ".git";
  if (git_folder(folder) && std::any_of(kControlEntries.begin(), kControlEntries.end(),
                                        [&](std::string_view entry) { return ascii_istarts_with(entry, start); })) {
    return folder;
  }
  return std::nullopt;
}

// A git folder's own configuration file, which git config writes (its settings judged first).
bool configuration_file(const fs::path& path) {
  const std::string name = path.filename().native();
  return (name == "config" || name == "config.worktree") && git_folder(path.parent_path());
}

// A path as it may be met: its lexical form with ".." taken away, and where the kernel would land
// it (links followed). A trailing "/" is dropped.
std::vector<fs::path> landings(const fs::path& absolute) {
  const auto normal = [](fs::path path) {
    path = path.lexically_normal();
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
  };
  std::vector<fs::path> out = {normal(absolute)};
  if (const auto landed = policy::resolve_landing(absolute); landed.ok()) {
    fs::path real = normal(landed->joined());
    if (real != out.front()) out.push_back(std::move(real));
  }
  return out;
}

// What in a word of git's arguments may be a path: the word; the value of "--name=value"; what
// follows each letter of a cluster of short options ("-o.git/hooks", "-ko.git/hooks"); the path
// of a pathspec after its magic (":(top)x", ":/x"). `prefix` marks the value of an option that
// abbreviates --prefix, which git may put in front of names without a "/" between.
struct PathText {
  std::string_view text;
  bool prefix;
};

std::vector<PathText> path_texts(std::string_view word, bool after_prefix_option, bool& prefix_option) {
  std::vector<PathText> out;
  prefix_option = false;
  if (word.starts_with("--") && word.size() > 2) {
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(2, equals == std::string_view::npos ? equals : equals - 2);
    const bool prefix = !name.empty() && std::string_view("prefix").starts_with(name);
    if (equals != std::string_view::npos) {
      out.push_back({word.substr(equals + 1), prefix});
    } else {
      prefix_option = prefix;
    }
  } else if (word.size() > 2 && word[0] == '-') {
    for (std::size_t at = 2; at < word.size() && is_ascii_alnum(word[at - 1]); ++at)
      out.push_back({word.substr(at), false});
  }
  if (word.starts_with(":(")) {
    if (const std::size_t close = word.find(')'); close != std::string_view::npos) {
      out.push_back({word.substr(close + 1), false});
    }
  } else if (word.starts_with(':')) {
    const std::size_t magic_end = word.find_first_not_of("/!^", 1);
    out.push_back({magic_end == std::string_view::npos ? std::string_view() : word.substr(magic_end), false});
  }
  // The word itself last, so that a refusal names the part of an option word that is the path.
  out.push_back({word, after_prefix_option});
  return out;
}

// A path as git, not the host, resolves it: git's own "/proc/self/cwd" (or any process's, as
// git's process is not the host's to name) is its working folder, and a process's "root" is "/".
fs::path as_git_sees_it(const std::string& text, const fs::path& cwd) {
  const fs::path path(text);
  if (!path.is_absolute()) return path;
  std::vector<fs::path> parts;  // "proc", "{pid}", ["task", "{tid}"], "cwd" or "root", the rest
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.size() < 3 || parts[0] != "proc") return path;
  const std::size_t at = parts.size() > 4 && parts[2] == "task" ? 4 : 2;
  if (parts[at] != "cwd" && parts[at] != "root") return path;
  fs::path out = parts[at] == "cwd" ? cwd : fs::path("/");
  for (std::size_t i = at + 1; i < parts.size(); ++i) out /= parts[i];
  return out;
}

// The commands that only read from a repository they are given by its git folder's path.
constexpr std::array<std::string_view, 7> kReadingCommands = {"fetch",  "pull",  "push",  "ls-remote",
                                                              "remote", "clone", "config"};

}  // namespace

std::optional<std::string> git_folder_change_refusal(const fs::path& path) {
  const fs::path tidy = policy::tidy_path(path);
  for (fs::path at = tidy; at.has_relative_path(); at = at.parent_path()) {
    if (git_folder(at)) {
      return "Refusing to change " + utf8_lossy(tidy.native()) + ": " + utf8_lossy(at.native()) +
             " is a git repository's own folder, which only git's commands change.";
    }
  }
  return std::nullopt;
}

namespace {

// Whether `path` is `place` or lies beneath it, by names.
bool lexically_within(const fs::path& path, const fs::path& place) {
  auto at = path.begin();
  for (const auto& part : place) {
    if (part.empty()) continue;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// The judgement of one change's result, with its texts.
class ResultJudge {
 public:
  explicit ResultJudge(const ToolChange& change) : change_(change) {}

  std::optional<std::string> judge() {
    // Each changed folder and those above it up to the root, whose commondir may name what the
    // change makes. A folder gone meanwhile makes the change fail by itself.
    for (const fs::path& folder : change_.folders) {
      for (fs::path at = folder;; at = at.parent_path()) {
        const os::OpenedFd fd = os::open_folder_beneath(change_.root_fd, at);
        if (fd.ok() && is_git_folder(fd.fd.get(), where(at), change_.after)) return made(at, fd.fd.get());
        if (at.empty()) break;
      }
    }
    bool search = std::any_of(change_.after.begin(), change_.after.end(), [](const EntryAfter& entry) {
      return entry.kind != 0 && (entry.name == "objects" || entry.name == "refs");
    });
    if (change_.moved_from && change_.moved_to) {
      if (auto refused = judge_moved(search)) return refused;
    }
    if (search && change_.workspace) return judge_commondirs();
    return std::nullopt;
  }

 private:
  const ToolChange& change_;

  FolderInTree where(const fs::path& relative) const { return FolderInTree{change_.root_fd, change_.root, relative}; }

  std::string shown(const fs::path& relative) const {
    return utf8_lossy((relative.empty() ? change_.root : change_.root / relative).native());
  }

  std::string becomes(const fs::path& relative) const {
    return "Refusing to change " + utf8_lossy(change_.shown.native()) + ": " + shown(relative) +
           " would become a git repository's own folder, which only git's commands make.";
  }

  std::string made(const fs::path& relative, int fd) const {
    if (!is_git_folder(fd, where(relative))) return becomes(relative);
    return "Refusing to change " + utf8_lossy(change_.shown.native()) + ": " + shown(relative) +
           " is a git repository's own folder, which only git's commands change.";
  }

  std::string unjudged(const std::string& why) const {
    return "Refusing to change " + utf8_lossy(change_.shown.native()) +
           ": what it would make of the folders around it could not all be judged (" + why + ").";
  }

  // The moved folder and the folders inside it, at their new place: a folder's own entries go
  // with it, but a relative commondir names another place there, which is not on disk yet to be
  // judged; one that is no git folder now but would be by its HEAD is refused.
  std::optional<std::string> judge_moved(bool& search) const {
    const int moved_root_fd = change_.moved_root_fd >= 0 ? change_.moved_root_fd : change_.root_fd;
    const fs::path& moved_root = change_.moved_root_fd >= 0 ? change_.moved_root : change_.root;
    const os::OpenedFd moved = os::open_folder_beneath(moved_root_fd, *change_.moved_from);
    if (!moved.ok()) return std::nullopt;  // gone, or no folder: the change fails by itself
    std::optional<fs::path> refused;
    const auto visit = [&](const WalkedFolder& folder) {
      const fs::path inside(folder.path);
      struct stat st {};
      const bool objects = ::fstatat(folder.fd, "objects", &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool refs = ::fstatat(folder.fd, "refs", &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (objects && refs) search = true;
      if (::fstatat(folder.fd, "commondir", &st, AT_SYMLINK_NOFOLLOW) != 0 || !has_valid_head(folder.fd)) {
        return WalkNext::kDescend;
      }
      if (is_git_folder(folder.fd, FolderInTree{moved_root_fd, moved_root, *change_.moved_from / inside})) {
        return WalkNext::kDescend;
      }
      refused = *change_.moved_to / inside;
      return WalkNext::kStop;
    };
    const auto walked = walk_tree(moved.fd.get(), visit, kMaxWalkDepth, kMaxWalkFolders, WalkUnsearchable::kPassOver);
    if (refused) return becomes(*refused);
    if (!walked.ok()) return unjudged(walked.error());
    return std::nullopt;
  }

  // Every folder of the workspace with a commondir: the change may complete the folder it names.
  std::optional<std::string> judge_commondirs() const {
    const os::OpenedFd top = os::open_folder_beneath(change_.root_fd, fs::path());
    if (!top.ok()) return unjudged(os::beneath_error_text(top.error));
    std::optional<fs::path> refused;
    const auto visit = [&](const WalkedFolder& folder) {
      const fs::path relative(folder.path);
      struct stat st {};
      if (::fstatat(folder.fd, "commondir", &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkNext::kDescend;
      if (change_.moved_from && change_.moved_root_fd < 0 && lexically_within(relative, *change_.moved_from)) {
        return WalkNext::kDescend;
      }
      if (is_git_folder(folder.fd, where(relative))) return WalkNext::kDescend;
      bool completes = is_git_folder(folder.fd, where(relative), change_.after);
      if (!completes && change_.moved_to && has_valid_head(folder.fd)) {
        const auto named = common_dir_beneath(folder.fd, where(relative));
        completes = named && lexically_within(*named, *change_.moved_to);
      }
      if (!completes) return WalkNext::kDescend;
      refused = relative;
      return WalkNext::kStop;
    };
    const auto walked = walk_tree(top.fd.get(), visit, kMaxWalkDepth, kMaxWalkFolders, WalkUnsearchable::kPassOver);
    if (refused) return becomes(*refused);
    if (!walked.ok()) return unjudged(walked.error());
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> git_folder_result_refusal(const ToolChange& change) { return ResultJudge(change).judge(); }

std::optional<std::string> control_file_refusal(std::span<const std::string> words, std::string_view subcommand,
                                                const ContainedPlace& place) {
  const std::string sub(subcommand);
  const fs::path cwd(place.cwd);
  for (fs::path at = cwd; policy::path_is_within(at, place.tree) && at.has_relative_path(); at = at.parent_path()) {
    if (git_folder(at)) {
      return "Refusing git " + sub + ": its working folder " + utf8_lossy(cwd.native()) +
             " lies in the git repository folder " + utf8_lossy(at.native()) +
             ", where workers' git commands cannot run" + kWhileShellNeedsApproval;
    }
  }
  // Where a relative path may start from: git reads most from the working folder, and some (the
  // prefix of checkout-index) from the top of the work tree, which lies between it and the tree.
  std::vector<fs::path> bases;
  for (fs::path at = cwd;; at = at.parent_path()) {
    bases.push_back(at);
    if (!policy::path_is_within(at, place.tree) || at == place.tree || !at.has_relative_path()) break;
  }
  const bool reading =
      std::find(kReadingCommands.begin(), kReadingCommands.end(), subcommand) != kReadingCommands.end();
  const auto refusal = [&](std::string_view text, const fs::path& folder) {
    return "Refusing git " + sub + ": " + utf8_lossy(text) + " reaches the configuration and hooks of the git " +
           "repository folder " + utf8_lossy(folder.native()) + ", which workers' git commands cannot change" +
           kWhileShellNeedsApproval;
  };
  const auto judge = [&](const PathText& candidate) -> std::optional<std::string> {
    const std::string_view text = candidate.text;
    // Longer than any path the kernel takes: git cannot open it.
    if (text.size() > PATH_MAX || (text.empty() && !candidate.prefix)) return std::nullopt;
    // A prefix is a string: its last part begins the names git makes ("--prefix=.gi" and a file
    // "t/config" make ".git/config"), and what comes before the last "/" is their folder.
    const bool string_prefix = candidate.prefix && !text.ends_with('/');
    const std::size_t slash = string_prefix ? text.rfind('/') : std::string_view::npos;
    const std::string_view start = !string_prefix                    ? std::string_view()
                                   : slash == std::string_view::npos ? text
                                                                     : text.substr(slash + 1);
    const fs::path written = as_git_sees_it(std::string(!string_prefix                    ? text
                                                        : slash == std::string_view::npos ? std::string_view()
                                                                                          : text.substr(0, slash + 1)),
                                            cwd);
    for (const fs::path& base : bases) {
      const fs::path absolute = written.is_absolute() ? written : base / written;
      for (const fs::path& landing : landings(absolute)) {
        const fs::path named = string_prefix ? landing / std::string(start) : landing;
        // The configuration git reads in place of the user's, and the folder of its attributes.
        if (!place.private_folder.empty() && subcommand != "config" &&
            (policy::path_is_within(named, place.private_folder / "config") ||
             policy::path_is_within(named, place.private_folder / "git"))) {
          return refusal(text, place.private_folder);
        }
        if (subcommand == "config" && configuration_file(named)) continue;
        const auto hit = string_prefix ? prefix_control_folder(landing, start)
                                       : control_folder_of(landing, reading && !candidate.prefix);
        if (hit) return refusal(text, *hit);
      }
      if (written.is_absolute()) break;
    }
    return std::nullopt;
  };
  bool after_prefix_option = false;
  for (const std::string& word : words) {
    bool prefix_option = false;
    for (const PathText& candidate : path_texts(word, after_prefix_option, prefix_option)) {
      if (auto refused = judge(candidate)) return refused;
    }
    after_prefix_option = prefix_option;
  }
  return std::nullopt;
}

}  // namespace velkor::git
