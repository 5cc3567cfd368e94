#include "git/control_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/text.h"
#include "git/sandbox.h"
#include "git/settings_allowed.h"
#include "os/beneath.h"
#include "os/process.h"
#include "os/unique_fd.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many folders the look for git folders, and the record of their control entries, take in
// at most.
constexpr std::size_t kMaxFolders = 100000;

// Control files larger than this are recorded by identity alone (size, time, inode): nothing git
// writes there is this large. One that git makes this large is put back from what was recorded;
// one of the user's that is already this large could not be, so the run is refused before git
// starts rather than risk removing it.
constexpr std::size_t kMaxKeptBytes = 16 << 20;

// One entry of a git folder's control state.
struct ControlEntry {
  enum class Kind { kFile, kLink, kFolder, kOther };
  Kind kind = Kind::kOther;
  mode_t mode = 0;
  std::string bytes;  // a file's bytes, or a link's target
  bool whole = true;  // false: a file over kMaxKeptBytes, known by identity alone
  std::uint64_t size = 0;
  std::int64_t changed_ns = 0;
  ino_t inode = 0;

  bool same(const ControlEntry& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::kFolder) return true;
    if ((mode & 07777) != (other.mode & 07777)) return false;
    if (!whole || !other.whole) {
      return whole == other.whole && size == other.size && changed_ns == other.changed_ns && inode == other.inode;
    }
    return bytes == other.bytes;
  }
};

// A git folder's control entries by their path within it ("config", "hooks/pre-commit").
using ControlEntries = std::map<std::string, ControlEntry>;
// Every git folder, by its path from the tree's top.
using Snapshot = std::map<fs::path, ControlEntries>;

// The control files at a git folder's top, and its folders whose whole content counts.
constexpr std::array<std::string_view, 6> kControlFiles = {
    "config", "config.worktree", "commondir", "gitdir", "objects/info/alternates", "objects/info/http-alternates"};
constexpr std::array<std::string_view, 4> kControlFolders = {"hooks", "info", "remotes", "branches"};

bool read_all(int fd, std::string& out, std::size_t limit) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

// The folder `relative` beneath `fd` (plain names only, no link on the way), or an invalid one.
os::UniqueFd folder_beneath(int fd, const fs::path& relative) {
  os::OpenedFd opened = os::open_folder_beneath(fd, relative);
  return std::move(opened.fd);
}

// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> list_folder(int folder_fd) {
  std::vector<std::string> names;
  for (auto& entry : os::list_folder(folder_fd)) names.push_back(std::move(entry.name));
  return names;
}

struct Recorder {
  int tree_fd;
  fs::path tree;
  std::size_t budget = kMaxFolders;
  bool complete = true;
  Snapshot snapshot;

  bool spend() {
    if (budget == 0) {
      complete = false;
      return false;
    }
    --budget;
    return true;
  }

  // The entry `name` of `folder_fd`, recorded under `key`; folders with everything beneath them.
  void record(int folder_fd, const std::string& name, const std::string& key, ControlEntries& entries) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    ControlEntry entry;
    entry.mode = st.st_mode;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.changed_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    entry.inode = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
      entry.kind = ControlEntry::Kind::kLink;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(folder_fd, name.c_str(), target.data(), target.size());
      if (n >= 0) target.resize(static_cast<std::size_t>(n));
      entry.bytes = n >= 0 ? target : std::string();
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = ControlEntry::Kind::kFile;
      const os::OpenedFd opened = os::open_entry(folder_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      entry.whole = st.st_size <= static_cast<off_t>(kMaxKeptBytes) && opened.ok() &&
                    read_all(opened.fd.get(), entry.bytes, kMaxKeptBytes);
      if (!entry.whole) entry.bytes.clear();
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = ControlEntry::Kind::kFolder;
      entries[key] = entry;
      if (!spend()) return;
      const os::OpenedFd inner = os::open_entry(folder_fd, name, O_RDONLY | O_DIRECTORY);
      if (!inner.ok()) return;
      for (const auto& child : list_folder(inner.fd.get())) record(inner.fd.get(), child, key + "/" + child, entries);
      return;
    }
    entries[key] = std::move(entry);
  }

  // A git folder: its control entries, then the git folders of its submodules and worktrees.
  void record_git_folder(int fd, const fs::path& relative) {
    if (snapshot.contains(relative) || !spend()) return;
    ControlEntries& entries = snapshot[relative];
    for (const std::string_view file : kControlFiles) {
      const fs::path path(file);
      const os::UniqueFd parent = folder_beneath(fd, path.parent_path());
      if (parent.valid()) record(parent.get(), path.filename().string(), std::string(file), entries);
    }
    for (const std::string_view folder : kControlFolders) record(fd, std::string(folder), std::string(folder), entries);
    if (const os::UniqueFd worktrees = folder_beneath(fd, "worktrees"); worktrees.valid()) {
      for (const auto& name : list_folder(worktrees.get())) {
        if (const os::UniqueFd inner = folder_beneath(worktrees.get(), name); inner.valid()) {
          record_git_folder(inner.get(), relative / "worktrees" / name);
        }
      }
    }
    if (const os::UniqueFd modules = folder_beneath(fd, "modules"); modules.valid()) {
      record_modules(modules.get(), relative / "modules");
    }
  }

  // Submodules' git folders, named by the submodule's name, which may hold "/".
  void record_modules(int fd, const fs::path& relative) {
    for (const auto& name : list_folder(fd)) {
      const os::UniqueFd inner = folder_beneath(fd, name);
      if (!inner.valid() || !spend()) continue;
      struct stat st {};
      if (::fstatat(inner.get(), "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        record_git_folder(inner.get(), relative / name);
      } else {
        record_modules(inner.get(), relative / name);
      }
    }
  }

  // The git folder a ".git" file in `relative` names, when it lies beneath the tree.
  void follow_git_file(int folder_fd, const fs::path& relative) {
    const os::OpenedFd file = os::open_entry(folder_fd, ".git", O_RDONLY | O_NONBLOCK | O_NOCTTY);
    std::string text;
    if (!file.ok() || (read_all(file.fd.get(), text, 4096), !text.starts_with("gitdir: "))) return;
    std::string named = text.substr(8);
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
    fs::path target(named);
    target = (target.is_absolute() ? target.lexically_relative(tree) : (relative / target)).lexically_normal();
    if (target.empty() || *target.begin() == "..") return;
    if (target == ".") target = fs::path();
    if (const os::UniqueFd git = folder_beneath(tree_fd, target); git.valid()) record_git_folder(git.get(), target);
  }

  // Every git folder beneath the folder `relative` of the tree. Links are never followed, and a
  // folder shaped as a bare repository is not looked into further.
  void walk(int fd, const fs::path& relative) {
    if (!spend()) return;
    struct stat st {};
    const auto has = [&](const char* name, bool folder) {
      return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    };
    if (!relative.empty() && has("HEAD", false) && has("objects", true) && has("refs", true)) {
      record_git_folder(fd, relative);
      return;
    }
    for (const auto& name : list_folder(fd)) {
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (name == ".git") {
        if (S_ISDIR(st.st_mode)) {
          if (const os::UniqueFd git = folder_beneath(fd, ".git"); git.valid()) {
            record_git_folder(git.get(), relative / ".git");
          }
        } else if (S_ISREG(st.st_mode)) {
          follow_git_file(fd, relative);
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (const os::UniqueFd inner = folder_beneath(fd, name); inner.valid()) walk(inner.get(), relative / name);
    }
  }
};

Snapshot take_snapshot(int tree_fd, const fs::path& tree, bool& complete) {
  Recorder recorder{tree_fd, tree};
  recorder.walk(tree_fd, fs::path());
  complete = recorder.complete;
  return std::move(recorder.snapshot);
}

// --- Configuration, judged by its settings -------------------------------------------------------

// A configuration file's settings in git's order, each key (git's spelling) with its values.
using Settings = std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>;

// The environment the host's own reading and editing of a configuration copy runs with: nothing
// of the user's or the system's configuration, and no repository around it.
std::vector<std::string> config_environment(const fs::path& scratch) {
  std::vector<std::string> env = scrubbed_git_environment();
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("HOME=" + scratch.string());
  env.push_back("GIT_CEILING_DIRECTORIES=" + scratch.parent_path().string());
  return env;
}

Result<os::CapturedRun> run_config(const fs::path& scratch, std::vector<std::string> args) {
  os::RunOptions options;
  options.timeout = 30s;
  options.cwd = scratch.string();
  options.env = config_environment(scratch);
  args.insert(args.begin(), "git");
  return os::run_captured(args, options);
}

// A fresh file in the scratch folder holding `bytes`, removed when it goes.
class ScratchFile {
 public:
  ScratchFile(const fs::path& scratch, std::string_view bytes) {
    std::string pattern = (scratch / "control-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return;
    const os::UniqueFd held(fd);
    path_ = pattern;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) path_.clear();
  }
  ~ScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The settings of a configuration file's bytes as git reads them (includes not followed), or
// nullopt when git cannot read them as configuration.
std::optional<Settings> parse_settings(const fs::path& scratch, std::string_view bytes) {
  if (bytes.empty()) return Settings();
  const ScratchFile copy(scratch, bytes);
  if (!copy.ok()) return std::nullopt;
  const auto run = run_config(scratch, {"config", "--file", copy.path(), "--no-includes", "--list", "-z"});
  if (!run.ok() || run->exit_code != 0) return std::nullopt;
  Settings settings;
  const std::string& out = run->out;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\0', at), out.size());
    const std::string_view item = std::string_view(out).substr(at, end - at);
    at = end + 1;
    const std::size_t newline = item.find('\n');
    const std::string key(item.substr(0, newline));
    std::optional<std::string> value;
    if (newline != std::string_view::npos) value = std::string(item.substr(newline + 1));
    const auto found =
        std::find_if(settings.begin(), settings.end(), [&](const auto& setting) { return setting.first == key; });
    if (found == settings.end()) {
      settings.push_back({key, {std::move(value)}});
    } else {
      found->second.push_back(std::move(value));
    }
  }
  return settings;
}

const std::vector<std::optional<std::string>>* values_of(const Settings& settings, const std::string& key) {
  for (const auto& [name, values] : settings) {
    if (name == key) return &values;
  }
  return nullptr;
}

// --- Putting back ---------------------------------------------------------------------------------

// Removes the entry `name` of `folder_fd`, a folder with everything in it, never following a link.
bool remove_entry(int folder_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    const os::OpenedFd inner = os::open_entry(folder_fd, name, O_RDONLY | O_DIRECTORY);
    if (inner.ok()) {
      for (const auto& child : list_folder(inner.fd.get())) remove_entry(inner.fd.get(), child);
    }
    return ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0;
  }
  return ::unlinkat(folder_fd, name.c_str(), 0) == 0;
}

// Writes `entry` back as the entry `name` of `folder_fd`, which holds nothing by that name.
bool restore_entry(int folder_fd, const std::string& name, const ControlEntry& entry) {
  switch (entry.kind) {
    case ControlEntry::Kind::kFolder:
      return ::mkdirat(folder_fd, name.c_str(), entry.mode & 07777) == 0 || errno == EEXIST;
    case ControlEntry::Kind::kLink:
      return ::symlinkat(entry.bytes.c_str(), folder_fd, name.c_str()) == 0;
    case ControlEntry::Kind::kFile: {
      if (!entry.whole) return false;
      const os::AtomicWrite how{.temp_name = "." + name + ".put-back", .mode = entry.mode & 07777, .owner = {}};
      return os::write_file_at(folder_fd, name, entry.bytes, how, name).ok();
    }
    case ControlEntry::Kind::kOther:
      return false;
  }
  return false;
}

// The folder of a git folder's entry `key` ("hooks/x" -> the hooks folder), opened beneath it.
os::UniqueFd parent_of(int git_fd, const std::string& key) {
  return folder_beneath(git_fd, fs::path(key).parent_path());
}

std::string leaf_of(const std::string& key) { return fs::path(key).filename().string(); }

struct Checker {
  int tree_fd;
  fs::path tree;
  fs::path scratch;
  std::vector<std::string> undone;

  void say(const fs::path& git_folder, const std::string& key, const std::string& what) {
    undone.push_back(utf8_lossy((git_folder / key).native()) + " (" + what + ")");
  }

  // A change git makes in ordinary work that names no program.
  bool allowed_change(const fs::path& git_folder, const std::string& key, const ControlEntry* before,
                      const ControlEntry* after) {
    // Sparse checkout's patterns, the list of refs repack and gc keep for dumb http servers, and
    // fast-import's marks: data of git's own, naming no program.
    if (key == "info/sparse-checkout" || key == "info/refs") {
      return after == nullptr || after->kind == ControlEntry::Kind::kFile;
    }
    // fast-import --relative-marks keeps them in a folder of their own, read by fast-import alone.
    if (key == "info/fast-import") return after == nullptr || after->kind == ControlEntry::Kind::kFolder;
    if (key.starts_with("info/fast-import/") && key.find('/', 17) == std::string::npos) {
      return after == nullptr || after->kind == ControlEntry::Kind::kFile;
    }
    const bool worktree = git_folder.has_parent_path() && git_folder.parent_path().filename() == "worktrees";
    if (!worktree || after == nullptr || after->kind != ControlEntry::Kind::kFile) return false;
    std::string text = after->bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (key == "gitdir") {
      const fs::path named(text);
      return named.is_absolute() && !named.lexically_relative(tree).empty() &&
             *named.lexically_relative(tree).begin() != ".." && named.filename() == ".git";
    }
    return key == "commondir" && before == nullptr && text == "../..";
  }

  // One configuration file of a git folder: its settings judged, the file written back as it was
  // with the allowed changes alone when any other setting changed.
  void check_config(int git_fd, const fs::path& git_folder, const std::string& key, const ControlEntry* before,
                    const ControlEntry* after) {
    if (before != nullptr && after != nullptr && before->same(*after)) return;
    if (before == nullptr && after == nullptr) return;
    const auto put_back_whole = [&](const std::string& why) {
      const os::UniqueFd parent = parent_of(git_fd, key);
      bool done = parent.valid() && remove_entry(parent.get(), leaf_of(key));
      if (done && before != nullptr) done = restore_entry(parent.get(), leaf_of(key), *before);
      say(git_folder, key, done ? why : why + ", and could not be put back");
    };
    const bool before_file = before == nullptr || (before->kind == ControlEntry::Kind::kFile && before->whole);
    const bool after_file = after == nullptr || (after->kind == ControlEntry::Kind::kFile && after->whole);
    if (!before_file || !after_file) return put_back_whole(before == nullptr ? "new, removed" : "changed, put back");
    const std::string old_bytes = before != nullptr ? before->bytes : std::string();
    const auto old_settings = parse_settings(scratch, old_bytes);
    const auto new_settings = parse_settings(scratch, after != nullptr ? after->bytes : std::string());
    if (!old_settings || !new_settings) {
      return put_back_whole(before == nullptr ? "not readable as configuration, removed"
                                              : "not readable as configuration, put back as it was");
    }
    // git's own commands never leave a configuration file without a setting (init's core.* stay):
    // one emptied, truncated or removed (a marks file written over it) comes back whole, the
    // user's remotes, branches and identity with it.
    if (!old_settings->empty() && new_settings->empty()) return put_back_whole("emptied, put back as it was");
    std::vector<std::string> bad;
    Settings kept;  // the allowed changes, with their new values (none: removed)
    std::set<std::string> keys;
    for (const auto& [name, values] : *old_settings) keys.insert(name);
    for (const auto& [name, values] : *new_settings) keys.insert(name);
    for (const std::string& name : keys) {
      const auto* old_values = values_of(*old_settings, name);
      const auto* new_values = values_of(*new_settings, name);
      if (old_values != nullptr && new_values != nullptr && *old_values == *new_values) continue;
      bool allowed = allowed_git_key(name);
      for (const auto& value : new_values != nullptr ? *new_values : std::vector<std::optional<std::string>>()) {
        const std::optional<std::string_view> view = value ? std::optional<std::string_view>(*value) : std::nullopt;
        allowed = allowed && allowed_git_setting(name, view);
      }
      if (allowed) {
        kept.push_back({name, new_values != nullptr ? *new_values : std::vector<std::optional<std::string>>()});
      } else {
        bad.push_back(name);
      }
    }
    if (bad.empty()) return;
    // The file as it was, and the allowed changes made to it as git config makes them.
    const ScratchFile copy(scratch, old_bytes);
    bool edited = copy.ok();
    for (const auto& [name, values] : kept) {
      if (!edited) break;
      const auto unset = run_config(scratch, {"config", "--file", copy.path(), "--unset-all", name});
      edited = unset.ok() && (unset->exit_code == 0 || unset->exit_code == 5);  // 5: there was none
      for (const auto& value : values) {
        if (!edited) break;
        const auto add = run_config(scratch, {"config", "--file", copy.path(), "--add", name, value.value_or("true")});
        edited = add.ok() && add->exit_code == 0;
      }
    }
    std::string result;
    if (edited) {
      const os::UniqueFd reread(::open(copy.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      edited = reread.valid() && read_all(reread.get(), result, kMaxKeptBytes * 2);
    }
    if (!edited) result = old_bytes;  // the allowed changes lost with the rest
    const os::UniqueFd parent = parent_of(git_fd, key);
    bool done = parent.valid();
    if (done && before == nullptr && result.empty()) {
      done = remove_entry(parent.get(), leaf_of(key));
    } else if (done) {
      const mode_t mode = (before != nullptr ? before->mode : after != nullptr ? after->mode : 0644) & 07777;
      const os::AtomicWrite how{.temp_name = "." + leaf_of(key) + ".put-back", .mode = mode, .owner = {}};
      done = os::write_file_at(parent.get(), leaf_of(key), result, how, leaf_of(key)).ok();
    }
    for (const auto& name : bad) {
      undone.push_back(utf8_lossy((git_folder / key).native()) + ": " + name +
                       (done ? " (undone)" : " (could not be undone)"));
    }
  }

  void check_folder(const fs::path& git_folder, const ControlEntries& before, const ControlEntries& after) {
    const os::UniqueFd git_fd = folder_beneath(tree_fd, git_folder);
    if (!git_fd.valid()) return;  // a git folder that is gone
    std::set<std::string> keys;
    for (const auto& [key, entry] : before) keys.insert(key);
    for (const auto& [key, entry] : after) keys.insert(key);
    std::vector<std::string> wrong;
    for (const std::string& key : keys) {
      const auto old_entry = before.find(key);
      const auto new_entry = after.find(key);
      const ControlEntry* old_one = old_entry == before.end() ? nullptr : &old_entry->second;
      const ControlEntry* new_one = new_entry == after.end() ? nullptr : &new_entry->second;
      if (key == "config" || key == "config.worktree") {
        check_config(git_fd.get(), git_folder, key, old_one, new_one);
        continue;
      }
      if (old_one != nullptr && new_one != nullptr && old_one->same(*new_one)) continue;
      if (allowed_change(git_folder, key, old_one, new_one)) continue;
      wrong.push_back(key);
    }
    // A folder git made stays when it holds something allowed (a new worktree's info/ with its
    // sparse-checkout patterns), and goes with everything in it otherwise.
    const std::vector<std::string> judged = wrong;
    std::erase_if(wrong, [&](const std::string& key) {
      const auto made = after.find(key);
      if (before.contains(key) || made == after.end() || made->second.kind != ControlEntry::Kind::kFolder) return false;
      return std::any_of(after.begin(), after.end(), [&](const auto& inside) {
        return inside.first.starts_with(key + "/") && inside.second.kind != ControlEntry::Kind::kFolder &&
               std::find(judged.begin(), judged.end(), inside.first) == judged.end();
      });
    });
    // What should not be there goes first, the deepest first; then what went comes back, the
    // folders before what they hold.
    std::set<std::string> removed_new;  // new entries removed, whose content need not be named
    for (auto at = wrong.rbegin(); at != wrong.rend(); ++at) {
      const auto new_entry = after.find(*at);
      if (new_entry == after.end()) continue;
      const os::UniqueFd parent = parent_of(git_fd.get(), *at);
      if (parent.valid()) remove_entry(parent.get(), leaf_of(*at));
    }
    for (const std::string& key : wrong) {
      const bool inside_removed = std::any_of(removed_new.begin(), removed_new.end(),
                                              [&](const std::string& folder) { return key.starts_with(folder + "/"); });
      const auto old_entry = before.find(key);
      if (old_entry == before.end()) {
        removed_new.insert(key);
        if (!inside_removed) say(git_folder, key, "new, removed");
        continue;
      }
      const os::UniqueFd parent = parent_of(git_fd.get(), key);
      const bool done = parent.valid() && restore_entry(parent.get(), leaf_of(key), old_entry->second);
      const bool went = after.find(key) == after.end();
      say(git_folder, key,
          !done  ? "changed, and could not be put back"
          : went ? "removed, put back"
                 : "changed, put back");
    }
  }
};

std::mutex& tree_locks_lock() {
  static std::mutex lock;
  return lock;
}

// The lock of one workspace's contained runs. Never freed: one per workspace the host has seen.
std::mutex& tree_lock(const fs::path& tree) {
  static std::map<fs::path, std::unique_ptr<std::mutex>> locks;
  const std::lock_guard held(tree_locks_lock());
  auto& lock = locks[tree];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

}  // namespace

struct ControlCheck::State {
  int tree_fd;
  fs::path tree;
  fs::path scratch;
  std::unique_lock<std::mutex> held;
  Snapshot before;
  bool checked = false;
};

ControlCheck::ControlCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
ControlCheck::ControlCheck(ControlCheck&& other) noexcept = default;

ControlCheck::~ControlCheck() {
  if (state_ && !state_->checked) (void)after();
}

Result<ControlCheck> ControlCheck::before(int tree_fd, const fs::path& tree, const fs::path& scratch) {
  auto state = std::make_unique<State>();
  state->tree_fd = tree_fd;
  state->tree = tree;
  state->scratch = scratch;
  state->held = std::unique_lock(tree_lock(tree));
  bool complete = true;
  state->before = take_snapshot(tree_fd, tree, complete);
  if (!complete) {
    return err(
        "This workspace has too many folders to look through for its repositories; git tools cannot run while shell "
        "commands need approval.");
  }
  for (const auto& [folder, entries] : state->before) {
    for (const auto& [key, entry] : entries) {
      if (entry.kind == ControlEntry::Kind::kFile && !entry.whole) {
        return err((folder / key).string() + " is too large (over " + std::to_string(kMaxKeptBytes >> 20) +
                   " MiB) or could not be read, so it could not be put back if git changed it; git tools cannot "
                   "run while shell commands need approval.");
      }
    }
  }
  return ControlCheck(std::move(state));
}

std::vector<std::string> ControlCheck::after() {
  if (!state_ || state_->checked) return {};
  state_->checked = true;
  bool complete = true;
  const Snapshot now = take_snapshot(state_->tree_fd, state_->tree, complete);
  Checker checker{state_->tree_fd, state_->tree, state_->scratch, {}};
  static const ControlEntries kNothing;
  for (const auto& [folder, entries] : now) {
    const auto was = state_->before.find(folder);
    checker.check_folder(folder, was == state_->before.end() ? kNothing : was->second, entries);
  }
  state_->held.unlock();
  return std::move(checker.undone);
}

}  // namespace velkor::git
