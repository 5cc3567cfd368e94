#include "git/private_layer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "git/config_file.h"
#include "git/entry_reader.h"
#include "git/formats.h"
#include "git/worker_remotes.h"
#include "git/workspace_lock.h"
#include "os/beneath.h"
#include "os/unique_fd.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// The attributes the layer marks its entries with (origin, opacity); none of them is the user's.
constexpr std::string_view kLayerAttributePrefix = "user.overlay.";

std::string system_text(int code) { return std::generic_category().message(code); }

// A mount point beneath `tree` in this host's mount table: a layer over the tree would hide what
// is mounted there (it covers one file system), so such a workspace is checked otherwise.
std::optional<std::string> mount_beneath(const fs::path& tree) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string prefix = tree.string() == "/" ? "/" : tree.string() + "/";
  std::string line;
  while (std::getline(table, line)) {
    // "id parent major:minor root mount-point options ...", with spaces and the like as \ooo.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at + 1);
    const std::string escaped = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size() && std::isdigit(static_cast<unsigned char>(escaped[i + 1]))) {
        point += static_cast<char>(std::stoi(escaped.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    if (point.size() > prefix.size() && point.starts_with(prefix)) return point;
  }
  return std::nullopt;
}

// Removes the folder at `path` and everything in it, each folder made writable first (the kernel
// leaves a layer's work folder without any permission); never through a link.
void remove_layer_folder(const fs::path& path) {
  std::error_code ec;
  ::chmod(path.c_str(), 0700);
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path, ec);
}

bool whiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

// The layer's marks taken off an entry it is about to hand to the workspace.
void strip_layer_attributes(int fd) {
  char names[4096];
  const ssize_t size = ::flistxattr(fd, names, sizeof names);
  for (ssize_t at = 0; at < size;) {
    const std::string_view name(names + at);
    if (name.starts_with(kLayerAttributePrefix)) ::fremovexattr(fd, std::string(name).c_str());
    at += static_cast<ssize_t>(name.size()) + 1;
  }
}

bool opaque(int folder_fd) {
  char value[2] = {};
  return ::fgetxattr(folder_fd, "user.overlay.opaque", value, sizeof value) == 1 && value[0] == 'y';
}

std::pair<std::string, std::string> split_last(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

struct PrivateLayer::State {
  std::unique_lock<std::mutex> held;
  int tree_fd = -1;
  fs::path tree;
  fs::path top;  // the layer's folder, holding upper/ and work/
  os::OverlayLayer mount;
  os::UniqueFd upper_fd;
  bool same_device = false;
  timespec began{};
};

PrivateLayer::PrivateLayer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateLayer::PrivateLayer(PrivateLayer&& other) noexcept = default;

PrivateLayer::~PrivateLayer() {
  if (state_ && !state_->top.empty()) remove_layer_folder(state_->top);
}

const os::OverlayLayer& PrivateLayer::mount() const { return state_->mount; }

Result<PrivateLayer> PrivateLayer::make(int tree_fd, const fs::path& tree, const fs::path& beside) {
  auto state = std::make_unique<State>();
  state->held = std::unique_lock(workspace_run_lock(tree));
  state->tree_fd = tree_fd;
  state->tree = tree;
  if (const auto point = mount_beneath(tree)) return err("a file system is mounted beneath the workspace at " + *point);
  std::error_code ec;
  const fs::path real_beside = fs::canonical(beside, ec);
  if (ec) return err(beside.string() + ": " + ec.message());
  const auto within = [](const fs::path& inner, const fs::path& outer) {
    const auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
  };
  if (within(real_beside, tree) || within(tree, real_beside))
    return err("the layer's folder would lie in the workspace");
  std::string pattern = (real_beside / "git-layer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return err(system_text(errno));
  state->top = pattern;
  for (const char* name : {"upper", "work"}) {
    if (::mkdir((state->top / name).c_str(), 0700) != 0) return err(system_text(errno));
  }
  state->upper_fd =
      os::UniqueFd(::open((state->top / "upper").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state->upper_fd.valid()) return err(system_text(errno));
  // The layer keeps removals and replaced folders as user attributes of its upper folder.
  if (::fsetxattr(state->upper_fd.get(), "user.overlay.velkor", "", 0, 0) != 0) {
    return err("the layer's file system keeps no user attributes (" + system_text(errno) + ")");
  }
  ::fremovexattr(state->upper_fd.get(), "user.overlay.velkor");
  struct stat upper {};
  struct stat held_tree {};
  if (::fstat(state->upper_fd.get(), &upper) != 0 || ::fstat(tree_fd, &held_tree) != 0) return err(system_text(errno));
  state->same_device = upper.st_dev == held_tree.st_dev;
  state->mount = os::OverlayLayer{.folder = tree.string(),
                                  .folder_fd = tree_fd,
                                  .upper = (state->top / "upper").string(),
                                  .work = (state->top / "work").string()};
  // File systems stamp a change with the coarse clock, which lags the true time by up to a tick
  // of the kernel's, or with a finer time when someone looked since (newer kernels). The run
  // begins now, by the true time, once the coarse clock has caught up with it: whatever changed
  // before is stamped earlier, and whatever changes from then on no earlier. A tick is a few
  // milliseconds; past a tenth of a second the run begins anyway.
  ::clock_gettime(CLOCK_REALTIME, &state->began);
  const auto not_before = [](const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
  };
  for (int wait = 0; wait < 500; ++wait) {
    timespec coarse{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (not_before(coarse, state->began)) break;
    const timespec pause{0, 200000};
    ::nanosleep(&pause, nullptr);
  }
  return PrivateLayer(std::move(state));
}

namespace {

// What the run did to one path of the tree, as the layer holds it.
struct LayerOp {
  enum class Kind { kPut, kMakeFolder, kRemove };
  Kind kind = Kind::kPut;
  std::string path;     // from the tree's top
  bool folder = false;  // kRemove of a folder (after everything in it)
};

// Reads a layer: the changes it holds, and whether each lies in a git folder before or after.
class LayerReader {
 public:
  LayerReader(int tree_fd, int upper_fd) : tree_fd_(tree_fd), upper_fd_(upper_fd) {}

  std::vector<LayerOp> ops;
  std::vector<Refused> refused;
  std::string failure;  // set when the layer could not be read whole: nothing is applied

  bool read() {
    struct Frame {
      std::string path;
      os::UniqueFd fd;
      bool lower_folder = false;
      bool opaque = false;
      std::size_t depth = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({"", os::UniqueFd(::dup(upper_fd_)), true, false, 0});
    if (!stack.back().fd.valid()) return fail("the layer could not be read (" + system_text(errno) + ")");
    while (!stack.empty()) {
      Frame frame = std::move(stack.back());
      stack.pop_back();
      const std::vector<os::FolderEntry> entries = os::list_folder(frame.fd.get());
      if (!spend(entries.size())) return false;
      std::set<std::string> names;
      for (const auto& entry : entries) {
        names.insert(entry.name);
        const std::string child = join(frame.path, entry.name);
        struct stat upper {};
        if (::fstatat(frame.fd.get(), entry.name.c_str(), &upper, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail("the layer could not be read at " + child + " (" + system_text(errno) + ")");
        }
        struct stat lower {};
        const bool in_lower = frame.lower_folder && lower_stat(child, lower);
        if (whiteout(upper)) {
          if (in_lower && !remove_lower(child, lower)) return false;
        } else if (S_ISDIR(upper.st_mode)) {
          os::OpenedFd opened = os::open_entry(frame.fd.get(), entry.name, O_RDONLY | O_DIRECTORY);
          if (!opened.ok()) return fail("the layer could not be read at " + child);
          if (frame.depth + 1 > kMaxLayerDepth) return fail("the run's changes nest deeper than the layer may hold");
          const bool merged = in_lower && S_ISDIR(lower.st_mode);
          if (!merged) {
            if (in_lower && !remove_lower(child, lower)) return false;
            ops.push_back({LayerOp::Kind::kMakeFolder, child});
          }
          const bool replaced = merged && opaque(opened.fd.get());
          stack.push_back({child, os::UniqueFd(opened.fd.release()), merged, replaced, frame.depth + 1});
        } else if (S_ISREG(upper.st_mode) || S_ISLNK(upper.st_mode)) {
          if (in_lower && S_ISDIR(lower.st_mode) && !remove_lower(child, lower)) return false;
          ops.push_back({LayerOp::Kind::kPut, child});
        } else {
          refused.push_back({"", child, "it is not a file, folder or link"});
        }
      }
      if (!frame.opaque) continue;
      // A folder the run removed and made again: what the workspace holds there and the new one
      // does not is gone.
      const os::OpenedFd lower = os::open_folder_beneath(tree_fd_, frame.path);
      if (!lower.ok()) continue;
      for (const auto& entry : os::list_folder(lower.fd.get())) {
        if (names.contains(entry.name)) continue;
        const std::string child = join(frame.path, entry.name);
        struct stat st {};
        if (lower_stat(child, st) && !remove_lower(child, st)) return false;
      }
    }
    return true;
  }

  // The kind (S_IFMT) of the entry at `path` in the workspace (`after` false) or in the workspace
  // with the layer over it (`after` true); 0 when there is none.
  mode_t kind(const std::string& path, bool after) {
    if (path.empty()) return S_IFDIR;
    if (!after) {
      struct stat st {};
      return lower_stat(path, st) ? st.st_mode & S_IFMT : 0;
    }
    const Located where = locate(path);
    return where.kind;
  }

  // Whether git could take the folder at `path` for a git folder, before the run or after it: HEAD
  // (a file or a link) and either objects/ and refs/ beside it (git only asks that they be there,
  // and follows a link to them) or a commondir file naming where they are. Wider than git's own
  // test (git_folder.h), which reads what HEAD holds and where commondir points: every folder that
  // test takes is taken here, so nothing git would open is applied unjudged. Known once per path
  // and view.
  bool git_folder(const std::string& path, bool after) {
    auto& known = after ? after_known_ : before_known_;
    if (const auto found = known.find(path); found != known.end()) return found->second;
    const mode_t head = kind(join(path, "HEAD"), after);
    const bool is = (head == S_IFREG || head == S_IFLNK) &&
                    ((kind(join(path, "objects"), after) != 0 && kind(join(path, "refs"), after) != 0) ||
                     kind(join(path, "commondir"), after) == S_IFREG);
    known.emplace(path, is);
    return is;
  }

  // The innermost git folder, before or after the run, that holds `path`.
  std::optional<std::string> git_folder_holding(const std::string& path) {
    std::string folder = path;
    while (!folder.empty()) {
      folder = split_last(folder).first;
      if (git_folder(folder, false) || git_folder(folder, true)) return folder;
    }
    return std::nullopt;
  }

  // The entry at `path`, as the workspace holds it (`after` false) or as the run left it.
  Result<std::optional<Entry>> entry(const std::string& path, bool after, bool loose, bool sha256) {
    const auto [folder, name] = split_last(path);
    if (after) {
      const Located where = locate(path);
      if (where.kind == 0) return std::optional<Entry>();
      if (where.upper) {
        const os::OpenedFd parent = os::open_folder_beneath(upper_fd_, folder);
        if (!parent.ok()) return err(os::beneath_error_text(parent.error));
        return read_entry(parent.fd.get(), name, loose, sha256);
      }
    }
    const os::OpenedFd parent = os::open_folder_beneath(tree_fd_, folder);
    if (!parent.ok()) return std::optional<Entry>();
    return read_entry(parent.fd.get(), name, loose, sha256);
  }

 private:
  struct Located {
    mode_t kind = 0;
    bool upper = false;
  };

  int tree_fd_;
  int upper_fd_;
  std::size_t entries_ = 0;
  std::map<std::string, bool> before_known_;
  std::map<std::string, bool> after_known_;

  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }

  bool spend(std::size_t count) {
    entries_ += count;
    if (entries_ <= kMaxLayerEntries) return true;
    return fail("the run changed more than " + std::to_string(kMaxLayerEntries) + " entries");
  }

  bool lower_stat(const std::string& path, struct stat& st) {
    const auto [folder, name] = split_last(path);
    const os::OpenedFd parent = os::open_folder_beneath(tree_fd_, folder);
    return parent.ok() && ::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Where the entry at `path` is found with the layer over the workspace.
  Located locate(const std::string& path) {
    os::UniqueFd held(::dup(upper_fd_));
    bool lower_visible = true;
    std::size_t at = 0;
    while (held.valid()) {
      const std::size_t slash = path.find('/', at);
      const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      struct stat st {};
      if (::fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (whiteout(st)) return {};
      if (slash == std::string::npos) return {st.st_mode & S_IFMT, true};
      if (!S_ISDIR(st.st_mode)) return {};
      const os::OpenedFd next = os::open_entry(held.get(), name, O_RDONLY | O_DIRECTORY);
      if (!next.ok()) return {};
      if (opaque(next.fd.get())) lower_visible = false;
      held = os::UniqueFd(::dup(next.fd.get()));
      at = slash + 1;
    }
    if (!lower_visible) return {};
    struct stat st {};
    return lower_stat(path, st) ? Located{st.st_mode & S_IFMT, false} : Located{};
  }

  // The workspace's entry at `path` removed by the run: everything beneath a folder first.
  bool remove_lower(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
      ops.push_back({LayerOp::Kind::kRemove, path, false});
      return spend(1);
    }
    struct Frame {
      std::string path;
      std::vector<os::FolderEntry> entries;
      std::size_t next = 0;
    };
    const auto listing = [&](const std::string& folder) {
      const os::OpenedFd fd = os::open_folder_beneath(tree_fd_, folder);
      return fd.ok() ? os::list_folder(fd.fd.get()) : std::vector<os::FolderEntry>();
    };
    std::vector<Frame> stack;
    stack.push_back({path, listing(path)});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.entries.size()) {
        ops.push_back({LayerOp::Kind::kRemove, top.path, true});
        stack.pop_back();
        continue;
      }
      const os::FolderEntry& entry = top.entries[top.next++];
      if (!spend(1)) return false;
      std::string child = join(top.path, entry.name);
      if (entry.kind == S_IFDIR) {
        if (stack.size() > kMaxLayerDepth) return fail("the run removed folders nested deeper than the layer may hold");
        auto entries = listing(child);
        stack.push_back({std::move(child), std::move(entries)});
      } else {
        ops.push_back({LayerOp::Kind::kRemove, std::move(child), false});
      }
    }
    return true;
  }
};

// The lexical join of a git folder and what its commondir names, or the folder itself when that
// leaves the tree or names nothing.
std::string common_folder_of(const std::string& folder, const std::optional<Entry>& commondir) {
  if (!commondir || commondir->type != Entry::Type::kFile) return folder;
  std::string named = commondir->bytes;
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
  if (named.empty() || named.starts_with('/')) return folder;
  const fs::path joined = (fs::path(folder.empty() ? "." : folder) / named).lexically_normal();
  const std::string text = joined.generic_string();
  if (text == ".." || text.starts_with("../")) return folder;
  if (text == "." || text == "./") return "";
  return text.ends_with('/') ? text.substr(0, text.size() - 1) : text;
}

// A fresh entry of the folder `fd` made by `make` under a name of the form
// ".velkor-layer-{random}" (O_EXCL or its like, tried again on a clash): whatever a worker planted
// there stops nothing. The name, or nullopt with errno set.
template <class Make>
std::optional<std::string> fresh_name(Make&& make) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = ".velkor-layer-XXXXXX";
    // mktemp's letters, for a name only: the entry itself is made exclusively by `make`.
    char letters[] = "XXXXXX";
    unsigned char random[6];
    if (::getentropy(random, sizeof random) != 0) return std::nullopt;
    for (int i = 0; i < 6; ++i) letters[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random[i] % 36];
    name.replace(name.size() - 6, 6, letters);
    if (make(name)) return name;
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

// Puts the layer's file or link `name` of the folder `from` in the workspace's folder `to`,
// replacing what is there in one step: by rename on one file system, else by a copy under a fresh
// name renamed into place. 0, or the error number.
int put_entry(int from, int to, const std::string& name, const struct stat& st, bool same_device) {
  if (S_ISREG(st.st_mode)) {
    const os::OpenedFd file = os::open_entry(from, name, O_RDONLY);
    if (!file.ok()) return file.error > 0 ? file.error : ELOOP;
    strip_layer_attributes(file.fd.get());
    if (same_device && ::renameat(from, name.c_str(), to, name.c_str()) == 0) return 0;
    int out = -1;
    const auto made = fresh_name([&](const std::string& temp) {
      out = ::openat(to, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return out >= 0;
    });
    if (!made) return errno;
    const os::UniqueFd target(out);
    int code = 0;
    char buffer[1 << 16];
    while (code == 0) {
      const ssize_t got = ::read(file.fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) code = errno;
        break;
      }
      code = os::write_all(target.get(), std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    if (code == 0 && ::fchmod(target.get(), st.st_mode & 07777) != 0) code = errno;
    if (code == 0 && ::renameat(to, made->c_str(), to, name.c_str()) != 0) code = errno;
    if (code != 0) ::unlinkat(to, made->c_str(), 0);
    return code;
  }
  if (same_device && ::renameat(from, name.c_str(), to, name.c_str()) == 0) return 0;
  char target[4096];
  const ssize_t size = ::readlinkat(from, name.c_str(), target, sizeof target - 1);
  if (size < 0) return errno;
  target[size] = '\0';
  const auto made = fresh_name([&](const std::string& temp) { return ::symlinkat(target, to, temp.c_str()) == 0; });
  if (!made) return errno;
  if (::renameat(to, made->c_str(), to, name.c_str()) != 0) {
    const int code = errno;
    ::unlinkat(to, made->c_str(), 0);
    return code;
  }
  return 0;
}

}  // namespace

std::vector<Refused> PrivateLayer::apply() {
  State& state = *state_;
  LayerReader reader(state.tree_fd, state.upper_fd.get());
  if (!reader.read()) return {{"", "the run's changes", reader.failure + "; nothing was applied"}};
  std::vector<Refused> answer = std::move(reader.refused);

  // The changes inside git folders, as the judge reads them.
  ChangeSet changes;
  std::map<std::string, std::size_t> folder_index;
  std::map<std::string, bool> sha256_of;
  // For each op: the (folder, change) it is, or none when it lies outside every git folder.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> placed(reader.ops.size());
  for (std::size_t i = 0; i < reader.ops.size(); ++i) {
    const LayerOp& op = reader.ops[i];
    const auto folder = reader.git_folder_holding(op.path);
    if (!folder) continue;
    auto [found, made] = folder_index.emplace(*folder, changes.folders.size());
    if (made) {
      FolderChanges added;
      added.folder = *folder;
      added.existed_before = reader.git_folder(*folder, false);
      const auto commondir = reader.entry(join(*folder, "commondir"), true, false, false);
      added.common_folder = common_folder_of(*folder, commondir.ok() ? *commondir : std::nullopt);
      std::vector<std::pair<std::string, std::string>> files;
      for (const auto name : kOpeningFiles) files.emplace_back(std::string(name), join(*folder, name));
      if (added.common_folder != *folder) {
        const std::string key = (fs::path(added.common_folder.empty() ? "." : added.common_folder) / "config")
                                    .lexically_relative(folder->empty() ? "." : *folder)
                                    .generic_string();
        files.emplace_back(key, join(added.common_folder, "config"));
      }
      for (const auto& [key, path] : files) {
        for (const bool after : {false, true}) {
          if (after ? false : !added.existed_before) continue;
          const auto read = reader.entry(path, after, false, false);
          if (!read.ok() || !*read) continue;
          (after ? added.after_files : added.before_files).emplace_back(key, **read);
        }
      }
      const auto config = reader.entry(join(added.common_folder, "config"), true, false, false);
      sha256_of[*folder] = config.ok() && *config && config_object_hex_length((*config)->bytes) == kSha256Hex;
      changes.folders.push_back(std::move(added));
    }
    FolderChanges& into = changes.folders[found->second];
    Change change;
    change.path = op.path.substr(folder->empty() ? 0 : folder->size() + 1);
    const bool loose = into.common_folder == *folder && loose_object_path(change.path);
    const bool sha256 = sha256_of[*folder];
    auto before = reader.entry(op.path, false, loose, sha256);
    Result<std::optional<Entry>> after = std::optional<Entry>();
    if (op.kind == LayerOp::Kind::kPut) after = reader.entry(op.path, true, loose, sha256);
    if (op.kind == LayerOp::Kind::kMakeFolder) after = std::optional<Entry>(Entry{.type = Entry::Type::kFolder});
    if (!before.ok() || !after.ok()) {
      answer.push_back(
          {*folder, change.path, "it could not be read: " + (before.ok() ? after.error() : before.error())});
      placed[i] = std::pair<std::size_t, std::size_t>(found->second, SIZE_MAX);
      continue;
    }
    change.before = std::move(*before);
    change.after = std::move(*after);
    placed[i] = std::pair(found->second, into.changes.size());
    into.changes.push_back(std::move(change));
  }
  const Verdict verdict = judge_remembering_remotes(changes, state.tree);
  std::set<std::pair<std::size_t, std::size_t>> kept(verdict.kept.begin(), verdict.kept.end());
  answer.insert(answer.end(), verdict.refused.begin(), verdict.refused.end());

  // What stands, applied in the order the layer was read: a folder before what it holds, and what
  // a removed folder held before the folder.
  for (std::size_t i = 0; i < reader.ops.size(); ++i) {
    if (placed[i] && !kept.contains(*placed[i])) continue;
    const LayerOp& op = reader.ops[i];
    const std::string folder = placed[i] ? changes.folders[placed[i]->first].folder : std::string();
    const std::string shown = placed[i] ? op.path.substr(folder.empty() ? 0 : folder.size() + 1) : op.path;
    const auto [parent_path, name] = split_last(op.path);
    const os::OpenedFd parent = os::open_folder_beneath(state.tree_fd, parent_path);
    if (!parent.ok()) {
      // A removal where nothing is left to remove has nothing to do.
      if (op.kind != LayerOp::Kind::kRemove) {
        answer.push_back({folder, shown, "it could not be applied: " + os::beneath_error_text(parent.error)});
      }
      continue;
    }
    struct stat now {};
    const bool there = ::fstatat(parent.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    // The user's own change of the same entry while git ran is the user's: it stays.
    const bool changed = there && !S_ISDIR(now.st_mode) &&
                         (now.st_ctim.tv_sec > state.began.tv_sec ||
                          (now.st_ctim.tv_sec == state.began.tv_sec && now.st_ctim.tv_nsec >= state.began.tv_nsec));
    if (changed && op.kind != LayerOp::Kind::kMakeFolder) {
      answer.push_back({folder, shown, "it changed in the workspace while git ran"});
      continue;
    }
    int code = 0;
    if (op.kind == LayerOp::Kind::kRemove) {
      if (there && ::unlinkat(parent.fd.get(), name.c_str(), op.folder ? AT_REMOVEDIR : 0) != 0) code = errno;
      // A folder still holding what was not removed stays.
      if (code == ENOTEMPTY || code == EEXIST || code == ENOENT) code = 0;
    } else {
      const os::OpenedFd upper_parent = os::open_folder_beneath(state.upper_fd.get(), parent_path);
      struct stat upper {};
      if (!upper_parent.ok() || ::fstatat(upper_parent.fd.get(), name.c_str(), &upper, AT_SYMLINK_NOFOLLOW) != 0) {
        code = upper_parent.ok() ? errno : ENOENT;
      } else if (op.kind == LayerOp::Kind::kMakeFolder) {
        if (::mkdirat(parent.fd.get(), name.c_str(), upper.st_mode & 07777) != 0 &&
            !(errno == EEXIST && there && S_ISDIR(now.st_mode))) {
          code = errno;
        }
      } else {
        code = put_entry(upper_parent.fd.get(), parent.fd.get(), name, upper, state.same_device);
      }
    }
    if (code != 0) answer.push_back({folder, shown, "it could not be applied: " + system_text(code)});
  }
  return answer;
}

}  // namespace velkor::git
