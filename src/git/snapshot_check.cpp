#include "git/snapshot_check.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "git/change_set.h"
#include "git/config_file.h"
#include "git/entry_reader.h"
#include "git/formats.h"
#include "git/git_folder.h"
#include "git/judge.h"
#include "git/verdict_text.h"
#include "git/worker_git.h"
#include "git/worker_remotes.h"
#include "git/workspace_lock.h"
#include "os/beneath.h"
#include "os/unique_fd.h"
#include "store/documents.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// What tells one version of an entry from another without reading it.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // the S_IFMT and permission bits
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& seen) {
  return {seen.st_dev,
          seen.st_ino,
          seen.st_mode,
          seen.st_size,
          static_cast<std::int64_t>(seen.st_mtim.tv_sec) * 1000000000 + seen.st_mtim.tv_nsec,
          static_cast<std::int64_t>(seen.st_ctim.tv_sec) * 1000000000 + seen.st_ctim.tv_nsec};
}

// One entry of a git folder as a walk saw it.
struct Recorded {
  Stamp stamp;
  // Its kind and mode; a link's target; a file's first kJudgedBytes, when read.
  Entry entry;
  // The entry can be written back from what was recorded: a folder, a link, or a file read whole.
  bool kept = false;
};

// One git folder: where it is, what it is, and everything inside it by its path within.
struct GitFolder {
  std::string path;  // from the tree's top, '/' between names ("" for the top)
  dev_t device = 0;
  ino_t inode = 0;
  std::map<std::string, Recorded> entries;
};

// Looked up by a part of a path without making a string of it: a walk asks once per level of
// every folder it meets.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

struct Snapshot {
  std::vector<GitFolder> folders;
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> by_path;

  // The git folder `path` lies in (itself included), or nullptr.
  const GitFolder* enclosing(std::string_view path) const {
    for (;;) {
      const auto found = by_path.find(path);
      if (found != by_path.end()) return &folders[found->second];
      if (path.empty()) return nullptr;
      const auto slash = path.rfind('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
  }
};

// `path` from within `folder` ("" for the folder itself).
std::string within(const std::string& folder, const std::string& path) {
  if (folder.empty()) return path;
  return path.size() == folder.size() ? std::string() : path.substr(folder.size() + 1);
}

// Entries known by identity alone: objects are named by what they hold and only ever added or
// removed whole, and packs are far larger than anything worth holding in memory.
bool known_by_identity(const std::string& key) { return key.starts_with("objects/"); }

std::string errno_text(int code) { return std::strerror(code); }

// Records the entries of the folder `fd`, at `relative` within `folder`: with their bytes when
// `read_bytes`, by identity alone otherwise.
Result<void> record_listing(GitFolder& folder, int fd, const std::string& relative, bool read_bytes) {
  for (const os::FolderEntry& listed : os::list_folder(fd)) {
    struct stat seen {};
    if (::fstatat(fd, listed.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return err(join(relative, listed.name) + ": " + errno_text(errno));
    }
    const std::string key = join(relative, listed.name);
    Recorded recorded;
    recorded.stamp = stamp_of(seen);
    recorded.entry.mode = seen.st_mode & 07777;
    if (S_ISDIR(seen.st_mode)) {
      recorded.entry.type = Entry::Type::kFolder;
      recorded.kept = true;
    } else if (S_ISREG(seen.st_mode) && (!read_bytes || known_by_identity(key))) {
      recorded.entry.type = Entry::Type::kFile;
    } else if (S_ISREG(seen.st_mode) || S_ISLNK(seen.st_mode)) {
      auto read = read_entry(fd, listed.name);
      if (!read.ok()) return err(key + ": " + read.error());
      if (!read->has_value()) continue;  // gone meanwhile
      recorded.entry = std::move(**read);
      recorded.kept = recorded.entry.type != Entry::Type::kFile || recorded.entry.whole;
    } else {
      recorded.entry.type = Entry::Type::kOther;
    }
    folder.entries.emplace(key, std::move(recorded));
  }
  return {};
}

// One walk's visit: every git folder it meets, with what it holds, and the folders ".git" files
// name.
class Recorder {
 public:
  Recorder(Snapshot& snapshot, int tree_fd, fs::path tree, bool read_bytes)
      : snapshot_(snapshot), tree_fd_(tree_fd), tree_(std::move(tree)), read_bytes_(read_bytes) {}

  // Walks beneath `top_fd`, the folder `top` of the tree; `as_git_folder` records the top as a
  // git folder whatever it holds (one a ".git" file names). At most `budget` folders.
  Result<void> walk(int top_fd, const std::string& top, bool as_git_folder, const SnapshotBounds& bounds,
                    std::size_t& budget) {
    top_ = top;
    force_top_ = as_git_folder;
    failure_.reset();
    const std::size_t before = visited_;
    auto walked = walk_tree(
        top_fd, [this](const WalkedFolder& folder) { return visit(folder); }, bounds.max_depth, budget);
    budget -= std::min(budget, visited_ - before);
    if (failure_) return err(*failure_);
    return walked;
  }

  // The folders ".git" files named, from the tree's top (lexically, '/' between names), and
  // beneath it.
  const std::vector<std::string>& named() const { return named_; }

 private:
  WalkNext visit(const WalkedFolder& walked) {
    ++visited_;
    const std::string path = join(top_, walked.path);
    // A commondir naming a place outside the tree, or reached through a link, counts as a git
    // folder: recorded whole rather than passed over.
    const bool git_folder =
        (force_top_ && walked.path.empty()) || is_git_folder(walked.fd, FolderInTree{tree_fd_, tree_, fs::path(path)});
    if (git_folder && !snapshot_.by_path.contains(path)) {
      snapshot_.by_path.emplace(path, snapshot_.folders.size());
      snapshot_.folders.push_back({path, walked.device, walked.inode, {}});
    }
    const auto* found = snapshot_.enclosing(path);
    if (found == nullptr) {
      if (auto named = dot_git_file(walked.fd)) note_named(path, *named);
      return WalkNext::kDescend;
    }
    GitFolder& folder = snapshot_.folders[snapshot_.by_path.at(found->path)];
    auto recorded = record_listing(folder, walked.fd, within(folder.path, path), read_bytes_);
    if (!recorded.ok()) {
      failure_ = join(folder.path, recorded.error());
      return WalkNext::kStop;
    }
    return WalkNext::kDescend;
  }

  void note_named(const std::string& work_folder, const std::string& named) {
    fs::path target(named);
    target =
        (target.is_absolute() ? target.lexically_relative(tree_) : fs::path(work_folder) / target).lexically_normal();
    if (target.empty()) return;  // outside the tree
    std::string text = target.generic_string();
    while (text.ends_with('/')) text.pop_back();
    if (text == ".") text.clear();
    if (text == ".." || text.starts_with("../")) return;
    named_.push_back(text);
  }

  Snapshot& snapshot_;
  int tree_fd_;
  fs::path tree_;
  bool read_bytes_;
  std::string top_;
  bool force_top_ = false;
  std::size_t visited_ = 0;
  std::optional<std::string> failure_;
  std::vector<std::string> named_;
};

// Every git folder beneath the tree, recorded whole; an error when any walk could not finish.
Result<Snapshot> take_snapshot(int tree_fd, const fs::path& tree, bool read_bytes, const SnapshotBounds& bounds) {
  Snapshot snapshot;
  Recorder recorder(snapshot, tree_fd, tree, read_bytes);
  std::size_t budget = bounds.max_folders;
  TRY_VOID(recorder.walk(tree_fd, "", false, bounds, budget));
  // A folder a ".git" file names, which git opens as that work tree's git folder whatever its
  // shape, when the walk did not already take it in.
  std::set<std::string> followed;
  std::vector<std::string> named = recorder.named();
  for (std::size_t i = 0; i < named.size(); ++i) {
    const std::string& path = named[i];
    if (snapshot.enclosing(path) != nullptr || !followed.insert(path).second) continue;
    const os::OpenedFd opened = os::open_folder_beneath(tree_fd, path);
    if (!opened.ok()) continue;  // nothing git could open there either
    Recorder inner(snapshot, tree_fd, tree, read_bytes);
    TRY_VOID(inner.walk(opened.fd.get(), path, true, bounds, budget));
  }
  return snapshot;
}

// --- Undoing --------------------------------------------------------------------------------------

// "{UTC time}-{n}": a put-aside folder of its own for each run.
std::string put_aside_name() {
  static std::atomic<unsigned> sequence{0};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text) + "-" + std::to_string(::getpid()) + "." + std::to_string(++sequence);
}

// The place of what the run added and the check refused: made when first needed.
class PutAside {
 public:
  explicit PutAside(fs::path root) : root_(std::move(root)) {}

  // Moves the entry `name` of `folder_fd` (at `shown`, from the tree's top) to the same path
  // inside the put-aside folder, by rename: nothing is copied or removed.
  Result<void> move(int folder_fd, const std::string& name, const std::string& shown) {
    if (folder_.empty()) folder_ = root_ / put_aside_name();
    const fs::path target = folder_ / shown;
    TRY_VOID(store::make_private_dirs(target.parent_path()));
    const os::UniqueFd parent(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return err(errno_text(errno));
    if (::renameat2(folder_fd, name.c_str(), parent.get(), target.filename().c_str(), RENAME_NOREPLACE) != 0) {
      const int code = errno;
      if (code == EXDEV) return err("the put-aside folder " + folder_.string() + " lies on another file system");
      return err(errno_text(code));
    }
    used_ = true;
    return {};
  }

  std::optional<fs::path> used() const { return used_ ? std::optional<fs::path>(folder_) : std::nullopt; }

 private:
  fs::path root_;
  fs::path folder_;
  bool used_ = false;
};

// A git folder's "{name}.lock", taken the way git takes it: created, never found.
class LockFile {
 public:
  LockFile() = default;
  static Result<LockFile> take(int folder_fd, const std::string& name, mode_t mode) {
    LockFile lock;
    lock.folder_fd_ = folder_fd;
    lock.name_ = name + ".lock";
    lock.fd_ = os::UniqueFd(
        ::openat(folder_fd, lock.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!lock.fd_.valid()) {
      if (errno == EEXIST) return err(lock.name_ + " is there (a git may be writing it)");
      return err(lock.name_ + ": " + errno_text(errno));
    }
    return lock;
  }
  LockFile(LockFile&& other) noexcept
      : folder_fd_(other.folder_fd_), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {}
  LockFile& operator=(LockFile&& other) noexcept {
    release();
    folder_fd_ = other.folder_fd_;
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Renames the lock over `name` (the lock's bytes become the file's), ending the hold.
  Result<void> commit(const std::string& name) {
    if (::renameat(folder_fd_, name_.c_str(), folder_fd_, name.c_str()) != 0) return err(errno_text(errno));
    fd_.reset();
    return {};
  }

  // Gives the lock up: the file this process made is removed, only while it is still that file.
  void release() {
    if (!fd_.valid()) return;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_.get(), &held) == 0 && ::fstatat(folder_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      ::unlinkat(folder_fd_, name_.c_str(), 0);
    }
    fd_.reset();
  }

 private:
  int folder_fd_ = -1;
  std::string name_;
  os::UniqueFd fd_;
};

// Writes the recorded entry back as `name` of `folder_fd` the way git writes: under
// "{name}.lock" (the one given, or taken now), the target read again under it and left alone
// unless it is still what the check saw (`seen`; nullopt: nothing), then renamed into place.
// Nothing is removed first.
Result<void> write_back(int folder_fd, const std::string& name, const Recorded& recorded,
                        const std::optional<Stamp>& seen, LockFile* held) {
  const Entry& entry = recorded.entry;
  if (entry.type == Entry::Type::kFolder) {
    if (::mkdirat(folder_fd, name.c_str(), entry.mode) != 0 && errno != EEXIST) return err(errno_text(errno));
    return {};
  }
  if (!recorded.kept) return err("only its identity was recorded");
  const auto still_seen = [&]() -> Result<void> {
    struct stat now {};
    const bool there = ::fstatat(folder_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return err(errno_text(errno));
    if (there != seen.has_value() || (there && !(stamp_of(now) == *seen))) {
      return err("it changed again while it was checked, and was left as it is");
    }
    return {};
  };
  if (entry.type == Entry::Type::kLink) {
    const std::string lock = name + ".lock";
    if (::symlinkat(entry.bytes.c_str(), folder_fd, lock.c_str()) != 0) {
      if (errno == EEXIST) return err(lock + " is there (a git may be writing it)");
      return err(errno_text(errno));
    }
    auto checked = still_seen();
    if (checked.ok() && ::renameat(folder_fd, lock.c_str(), folder_fd, name.c_str()) != 0) {
      checked = err(errno_text(errno));
    }
    if (!checked.ok()) ::unlinkat(folder_fd, lock.c_str(), 0);
    return checked;
  }
  if (entry.type != Entry::Type::kFile) return err("it is not a file, a link or a folder");
  LockFile taken;
  if (held == nullptr || !held->held()) {
    TRY(taken, LockFile::take(folder_fd, name, 0600));
    held = &taken;
  }
  TRY_VOID(still_seen());
  if (const int code = os::write_all(held->fd(), entry.bytes); code != 0) return err(errno_text(code));
  if (::fchmod(held->fd(), entry.mode) != 0 || ::fdatasync(held->fd()) != 0) return err(errno_text(errno));
  return held->commit(name);
}

// The text of a file entry, its line ends trimmed.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

struct SnapshotCheck::State {
  int tree_fd = -1;
  fs::path tree;
  SnapshotBounds bounds;
  std::unique_lock<std::mutex> held;
  Snapshot before;
  PutAside put_aside{fs::path()};
  bool checked = false;
};

SnapshotCheck::SnapshotCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
SnapshotCheck::SnapshotCheck(SnapshotCheck&& other) noexcept = default;

SnapshotCheck::~SnapshotCheck() {
  if (state_ && !state_->checked) (void)after({});
}

Result<SnapshotCheck> SnapshotCheck::before(int tree_fd, const fs::path& tree, const fs::path& put_aside,
                                            SnapshotBounds bounds) {
  auto state = std::make_unique<State>();
  state->tree_fd = tree_fd;
  state->tree = tree;
  state->bounds = bounds;
  state->put_aside = PutAside(put_aside);
  state->held = std::unique_lock(workspace_run_lock(tree));
  auto snapshot = take_snapshot(tree_fd, tree, true, bounds);
  if (!snapshot.ok()) {
    return err("The repositories in this workspace could not be looked through whole (" + snapshot.error() +
               "); git tools cannot run" + kWhileShellNeedsApproval);
  }
  state->before = std::move(snapshot).value();
  return SnapshotCheck(std::move(state));
}

namespace {

// One git folder as the comparison sees it: what it was, and where and what it is now.
struct Compared {
  const GitFolder* was = nullptr;  // nullptr: the run made it
  const GitFolder* now = nullptr;  // nullptr: gone
  std::string path;                // where it is now (where it was, when gone)
  os::UniqueFd fd;                 // held while it is compared and undone; invalid when gone
  std::optional<LockFile> config_lock;
};

// The files the judge reads to open a repository, from a git folder's recorded entries.
std::vector<std::pair<std::string, Entry>> opening_files(const std::map<std::string, Recorded>& entries,
                                                         const std::map<std::string, Recorded>* common,
                                                         const std::string& common_prefix) {
  std::vector<std::pair<std::string, Entry>> files;
  for (const std::string_view name : kOpeningFiles) {
    const auto found = entries.find(std::string(name));
    if (found != entries.end()) files.emplace_back(name, found->second.entry);
  }
  if (common != nullptr) {
    const auto found = common->find("config");
    if (found != common->end()) files.emplace_back(common_prefix + "config", found->second.entry);
  }
  return files;
}

// The same files as they are now, read from the folder.
std::vector<std::pair<std::string, Entry>> opening_files_now(int folder_fd, int tree_fd,
                                                             const std::optional<std::string>& common_path,
                                                             const std::string& common_prefix) {
  std::vector<std::pair<std::string, Entry>> files;
  for (const std::string_view name : kOpeningFiles) {
    auto read = read_entry(folder_fd, std::string(name));
    if (read.ok() && read->has_value()) files.emplace_back(name, std::move(**read));
  }
  if (common_path) {
    const os::OpenedFd common = os::open_folder_beneath(tree_fd, *common_path);
    if (common.ok()) {
      auto read = read_entry(common.fd.get(), "config");
      if (read.ok() && read->has_value()) files.emplace_back(common_prefix + "config", std::move(**read));
    }
  }
  return files;
}

// The common folder a git folder's commondir names, from the tree's top, and the prefix of its
// files as seen from the git folder; nullopt when it has none.
std::optional<std::pair<std::string, std::string>> common_of(const std::string& folder,
                                                             const std::map<std::string, Recorded>& entries,
                                                             const fs::path& tree) {
  const auto found = entries.find("commondir");
  if (found == entries.end() || found->second.entry.type != Entry::Type::kFile) return std::nullopt;
  const std::string named = trimmed(found->second.entry.bytes);
  if (named.empty()) return std::nullopt;
  fs::path target(named);
  target = target.is_absolute() ? target.lexically_relative(tree) : (fs::path(folder) / target);
  std::string path = target.lexically_normal().generic_string();
  while (path.ends_with('/')) path.pop_back();
  if (path == ".") path.clear();
  return std::make_pair(path, named.ends_with('/') ? named : named + "/");
}

}  // namespace

std::string SnapshotCheck::after(const std::vector<std::string>& args) {
  if (!state_ || state_->checked) return {};
  state_->checked = true;
  State& state = *state_;
  const int tree_fd = state.tree_fd;
  const auto named =
      std::find_if(args.begin(), args.end(), [](const std::string& word) { return !word.starts_with('-'); });
  const std::string subcommand = named == args.end() ? std::string() : *named + " ";

  auto walked = take_snapshot(tree_fd, state.tree, false, state.bounds);
  const bool whole = walked.ok();
  Snapshot now = whole ? std::move(walked).value() : Snapshot();
  if (!whole) {
    // What could not be walked cannot be judged: every git folder recorded is looked at alone,
    // where it was, and everything in it goes back to what it was.
    for (const GitFolder& was : state.before.folders) {
      if (now.by_path.contains(was.path)) continue;
      const os::OpenedFd opened = os::open_folder_beneath(tree_fd, was.path);
      struct stat seen {};
      if (!opened.ok() || ::fstat(opened.fd.get(), &seen) != 0 || seen.st_ino != was.inode ||
          seen.st_dev != was.device) {
        continue;
      }
      Snapshot alone;
      Recorder recorder(alone, tree_fd, state.tree, false);
      std::size_t budget = state.bounds.max_folders;
      GitFolder folder{was.path, was.device, was.inode, {}};
      if (recorder.walk(opened.fd.get(), was.path, true, state.bounds, budget).ok()) {
        for (GitFolder& found : alone.folders) {
          if (now.by_path.contains(found.path)) continue;
          now.by_path.emplace(found.path, now.folders.size());
          now.folders.push_back(std::move(found));
        }
      } else {
        // Too much inside it to list: the entries recorded are put back, and what was added there
        // stays unseen.
        for (const auto& [key, recorded] : was.entries) {
          const fs::path key_path(key);
          const os::OpenedFd parent = os::open_folder_beneath(opened.fd.get(), key_path.parent_path());
          struct stat entry {};
          if (parent.ok() &&
              ::fstatat(parent.fd.get(), key_path.filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
            Recorded current;
            current.stamp = stamp_of(entry);
            current.entry.mode = entry.st_mode & 07777;
            current.entry.type = S_ISDIR(entry.st_mode)   ? Entry::Type::kFolder
                                 : S_ISREG(entry.st_mode) ? Entry::Type::kFile
                                 : S_ISLNK(entry.st_mode) ? Entry::Type::kLink
                                                          : Entry::Type::kOther;
            folder.entries.emplace(key, current);
          }
        }
        now.by_path.emplace(folder.path, now.folders.size());
        now.folders.push_back(std::move(folder));
      }
    }
  }

  // Each git folder recorded, found again by identity wherever it is now; then those the run made.
  std::map<std::pair<dev_t, ino_t>, const GitFolder*> now_by_identity;
  for (const GitFolder& folder : now.folders) now_by_identity[{folder.device, folder.inode}] = &folder;
  std::vector<Compared> compared;
  std::set<const GitFolder*> matched;
  for (const GitFolder& was : state.before.folders) {
    Compared one;
    one.was = &was;
    const auto found = now_by_identity.find({was.device, was.inode});
    if (found != now_by_identity.end()) {
      one.now = found->second;
      matched.insert(found->second);
    }
    one.path = one.now != nullptr ? one.now->path : was.path;
    compared.push_back(std::move(one));
  }
  for (const GitFolder& folder : now.folders) {
    if (!matched.contains(&folder)) compared.push_back({nullptr, &folder, folder.path, {}, {}});
  }
  // The user's own git writes its configuration under config.lock: held from here on, so that
  // the comparison and any write back of config are not raced by it.
  for (Compared& one : compared) {
    if (one.now == nullptr) continue;
    os::OpenedFd opened = os::open_folder_beneath(tree_fd, one.path);
    if (!opened.ok()) continue;
    one.fd = std::move(opened.fd);
    if (!one.now->entries.contains("config")) continue;
    auto lock = LockFile::take(one.fd.get(), "config", 0600);
    if (lock.ok()) one.config_lock = std::move(lock).value();
  }

  // What changed, folder by folder.
  ChangeSet changes;
  std::vector<std::size_t> folder_of;  // changes.folders[i] is compared[folder_of[i]]
  std::vector<std::vector<const Recorded*>> before_of;
  std::vector<std::vector<std::optional<Stamp>>> seen_of;
  std::vector<std::pair<std::string, std::string>> failed;  // (folder/path, why)
  static const std::map<std::string, Recorded> kNothing;
  for (std::size_t i = 0; i < compared.size(); ++i) {
    Compared& one = compared[i];
    if (!whole && one.now == nullptr) {
      // Not where it was, and the walk that would have found it did not finish.
      failed.emplace_back(one.path, "it could not be found again");
      continue;
    }
    const auto& was = one.was != nullptr ? one.was->entries : kNothing;
    const auto& is = one.now != nullptr ? one.now->entries : kNothing;
    // config as it is under its lock: a change made before the lock was taken is seen.
    std::optional<Stamp> config_now;
    if (one.config_lock && one.config_lock->held()) {
      struct stat config {};
      if (::fstatat(one.fd.get(), "config", &config, AT_SYMLINK_NOFOLLOW) == 0) config_now = stamp_of(config);
    }
    FolderChanges folder;
    folder.folder = one.path;
    folder.existed_before = one.was != nullptr;
    std::vector<const Recorded*> befores;
    std::vector<std::optional<Stamp>> seens;
    const auto common_now = common_of(one.path, is, state.tree);
    bool sha256 = false;
    for (const GitFolder* source : {common_now ? now.enclosing(common_now->first) : one.now,
                                    common_now ? state.before.enclosing(common_now->first) : one.was}) {
      if (source == nullptr) continue;
      const auto config = source->entries.find("config");
      if (config != source->entries.end() && config_object_hex_length(config->second.entry.bytes) == kSha256Hex)
        sha256 = true;
    }
    const auto compare = [&](const std::string& key, const Recorded* before, const Recorded* after) {
      std::optional<Stamp> seen = after != nullptr ? std::optional<Stamp>(after->stamp) : std::nullopt;
      if (key == "config" && after != nullptr && config_now) seen = config_now;
      if (before != nullptr && seen) {
        const bool same_kind = (before->stamp.mode & S_IFMT) == (seen->mode & S_IFMT) &&
                               (before->stamp.mode & 07777) == (seen->mode & 07777);
        if (same_kind && (S_ISDIR(seen->mode) || before->stamp == *seen)) return;
      }
      Change change;
      change.path = key;
      if (before != nullptr) change.before = before->entry;
      if (seen) {
        // Read now, the way the judge sees it: only what changed is read after the run.
        std::optional<Entry> read;
        if (one.fd.valid()) {
          const fs::path key_path(key);
          const os::OpenedFd parent = os::open_folder_beneath(one.fd.get(), key_path.parent_path());
          if (parent.ok()) {
            auto entry = read_entry(parent.fd.get(), key_path.filename().string(), loose_object_path(key), sha256);
            if (entry.ok() && entry->has_value()) read = std::move(**entry);
          }
        }
        if (!read) {
          read = Entry();
          read->type = Entry::Type::kOther;
        }
        // Written again with the same bytes and mode: the same file.
        if (before != nullptr && before->kept && read->type == before->entry.type && read->whole &&
            read->bytes == before->entry.bytes && read->mode == before->entry.mode) {
          return;
        }
        change.after = std::move(*read);
      }
      folder.changes.push_back(std::move(change));
      befores.push_back(before);
      seens.push_back(seen);
    };
    // Both maps are sorted by path: one pass over the two.
    auto old_one = was.begin();
    auto new_one = is.begin();
    while (old_one != was.end() || new_one != is.end()) {
      if (new_one == is.end() || (old_one != was.end() && old_one->first < new_one->first)) {
        compare(old_one->first, &old_one->second, nullptr);
        ++old_one;
      } else if (old_one == was.end() || new_one->first < old_one->first) {
        compare(new_one->first, nullptr, &new_one->second);
        ++new_one;
      } else {
        compare(old_one->first, &old_one->second, &new_one->second);
        ++old_one;
        ++new_one;
      }
    }
    if (folder.changes.empty()) continue;
    const auto common_was = one.was != nullptr ? common_of(one.was->path, was, state.tree) : std::nullopt;
    folder.common_folder = common_now ? common_now->first : one.path;
    if (one.was != nullptr) {
      const GitFolder* common = common_was ? state.before.enclosing(common_was->first) : nullptr;
      const bool other = common != nullptr && common != one.was;
      folder.before_files =
          opening_files(was, other ? &common->entries : nullptr, common_was ? common_was->second : std::string());
    }
    if (one.fd.valid()) {
      const bool other = common_now && common_now->first != one.path;
      folder.after_files =
          opening_files_now(one.fd.get(), tree_fd, other ? std::optional<std::string>(common_now->first) : std::nullopt,
                            common_now ? common_now->second : std::string());
    }
    changes.folders.push_back(std::move(folder));
    folder_of.push_back(i);
    before_of.push_back(std::move(befores));
    seen_of.push_back(std::move(seens));
  }

  // What stays: the judge's word, or, when the walk could not finish, nothing.
  std::set<std::pair<std::size_t, std::size_t>> kept;
  std::vector<Refused> refused;
  if (whole) {
    Verdict verdict = judge_remembering_remotes(changes, state.tree);
    kept.insert(verdict.kept.begin(), verdict.kept.end());
    refused = std::move(verdict.refused);
  }

  // Undone: what was added is moved aside first (a folder with what it holds), then what was
  // changed or removed is written back, each folder before what it holds.
  const auto fail = [&](const FolderChanges& folder, const Change& change, const std::string& why) {
    failed.emplace_back(join(folder.folder, change.path), why);
    for (Refused& one : refused) {
      if (one.folder == folder.folder && one.path == change.path) one.why += "; it could not be put back: " + why;
    }
  };
  for (std::size_t f = 0; f < changes.folders.size(); ++f) {
    const FolderChanges& folder = changes.folders[f];
    Compared& one = compared[folder_of[f]];
    std::vector<std::string> moved;
    for (std::size_t c = 0; c < folder.changes.size(); ++c) {
      const Change& change = folder.changes[c];
      if (kept.contains({f, c}) || !change.after || !one.fd.valid()) continue;
      const bool inside_moved = std::any_of(
          moved.begin(), moved.end(), [&](const std::string& gone) { return change.path.starts_with(gone + "/"); });
      if (inside_moved) continue;
      // A folder still a folder stays (what changed inside it is undone on its own), and a file
      // or link still one is written over below, under its lock.
      if (change.before && change.before->type == change.after->type) continue;
      const fs::path key_path(change.path);
      const os::OpenedFd parent = os::open_folder_beneath(one.fd.get(), key_path.parent_path());
      auto done = parent.ok() ? state.put_aside.move(parent.fd.get(), key_path.filename().string(),
                                                     join(folder.folder, change.path))
                              : Result<void>(err(os::beneath_error_text(parent.error)));
      if (!done.ok()) {
        fail(folder, change, done.error());
        continue;
      }
      moved.push_back(change.path);
      seen_of[f][c].reset();
    }
  }
  for (std::size_t f = 0; f < changes.folders.size(); ++f) {
    const FolderChanges& folder = changes.folders[f];
    Compared& one = compared[folder_of[f]];
    if (!one.fd.valid()) {
      // A git folder that is gone comes back where it was, when nothing else took its place.
      const bool any = std::any_of(folder.changes.begin(), folder.changes.end(), [&](const Change& change) {
        return !kept.contains({f, static_cast<std::size_t>(&change - folder.changes.data())});
      });
      if (!any) continue;
      os::OpenedFd made = os::make_folders_beneath(tree_fd, one.path, 0755);
      if (!made.ok()) {
        for (const Change& change : folder.changes) fail(folder, change, os::beneath_error_text(made.error));
        continue;
      }
      one.fd = std::move(made.fd);
    }
    for (std::size_t c = 0; c < folder.changes.size(); ++c) {
      const Change& change = folder.changes[c];
      if (kept.contains({f, c}) || !change.before) continue;
      const std::optional<Stamp>& seen = seen_of[f][c];
      if (seen && change.after && change.after->type == Entry::Type::kFolder &&
          change.before->type == Entry::Type::kFolder) {
        continue;  // a folder still a folder: its mode alone changed
      }
      const fs::path key_path(change.path);
      const os::OpenedFd parent = os::open_folder_beneath(one.fd.get(), key_path.parent_path());
      if (!parent.ok()) {
        fail(folder, change, os::beneath_error_text(parent.error));
        continue;
      }
      const std::string name = key_path.filename().string();
      LockFile* lock = change.path == "config" && one.config_lock ? &*one.config_lock : nullptr;
      // A lock the run left there is the run's, not a git of the user's at work: it goes aside
      // like anything else the run added, and the write back takes the lock.
      const std::string lock_key = change.path + ".lock";
      struct stat planted {};
      if (lock == nullptr && change.before->type != Entry::Type::kFolder &&
          (one.was == nullptr || !one.was->entries.contains(lock_key)) &&
          ::fstatat(parent.fd.get(), (name + ".lock").c_str(), &planted, AT_SYMLINK_NOFOLLOW) == 0) {
        (void)state.put_aside.move(parent.fd.get(), name + ".lock", join(folder.folder, lock_key));
      }
      auto done = write_back(parent.fd.get(), name, *before_of[f][c], seen, lock);
      if (!done.ok()) fail(folder, change, done.error());
    }
  }
  for (Compared& one : compared) one.config_lock.reset();
  const std::optional<fs::path> moved_to = state.put_aside.used();
  state.held.unlock();

  if (whole) return verdict_answer(args, refused, moved_to);
  std::string text = "git " + subcommand + "ran, but the repositories in this workspace could not be checked whole (" +
                     walked.error() + "); every change git made to the repositories' own folders was put back";
  if (moved_to) text += ", what it added moved aside to " + moved_to->string();
  constexpr std::size_t kNamed = 20;
  for (std::size_t i = 0; i < failed.size() && i < kNamed; ++i) {
    text += (i == 0 ? "; except: " : "; ") + failed[i].first + " (" + failed[i].second + ")";
  }
  if (failed.size() > kNamed) text += "; and " + std::to_string(failed.size() - kNamed) + " more";
  return text + ".";
}

}  // namespace velkor::git
