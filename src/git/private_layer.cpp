#include "git/private_layer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "git/config_file.h"
#include "git/entry_reader.h"
#include "git/formats.h"
#include "git/git_folder.h"
#include "git/layer_content.h"
#include "git/private_folder.h"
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

// The workspace's path, written when the layer is made: what a kill before the journal leaves.
constexpr const char* kTreeNoteName = "tree";

// Writes `bytes` as the file `name` of the folder `top`, whole before it is there under that name,
// and made durable first unless `durable` is false: "" or why it could not.
std::string write_durably(const fs::path& top, const char* name, const std::string& bytes, bool durable = true) {
  const fs::path temporary = top / (std::string(name) + ".new");
  const os::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return system_text(errno);
  if (const int code = os::write_all(file.get(), bytes); code != 0) return system_text(code);
  if (durable && ::fsync(file.get()) != 0) return system_text(errno);
  if (::rename(temporary.c_str(), (top / name).c_str()) != 0) return system_text(errno);
  if (!durable) return {};
  const os::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fsync(folder.get()) != 0) return system_text(errno);
  return {};
}

}  // namespace

struct PrivateLayer::State {
  std::unique_lock<std::mutex> held;
  int tree_fd = -1;
  fs::path tree;
  fs::path top;  // the layer's folder, holding upper/ and work/
  os::OverlayLayer mount;
  os::UniqueFd upper_fd;
  os::UniqueFd top_fd;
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
  for (const char* name : {"scratch"}) {
    if (::mkdir((state->top / name).c_str(), 0700) != 0) return err(system_text(errno));
  }
  state->upper_fd =
      os::UniqueFd(::open((state->top / "upper").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state->upper_fd.valid()) return err(system_text(errno));
  state->top_fd = os::UniqueFd(::open(state->top.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state->top_fd.valid()) return err(system_text(errno));
  // Which workspace the layer is over, for a host started after a kill to name.
  if (const std::string failed = write_durably(state->top, kTreeNoteName, tree.string(), false); !failed.empty()) {
    return err(failed);
  }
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
                     kind(join(path, "commondir"), after) != 0);
    known.emplace(path, is);
    return is;
  }

  // The first entry beneath the folder `path` that the workspace held before the run and still
  // shows after it (its path from the tree's top), or nullopt when every entry there is the run's:
  // a folder the run made whole, or one that held nothing before. Bounded like the reading.
  std::optional<std::string> lower_entry_left(const std::string& path) {
    if (kind(path, false) != S_IFDIR) return std::nullopt;
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      const os::OpenedFd lower = os::open_folder_beneath(tree_fd_, folder);
      if (!lower.ok()) continue;
      const std::vector<os::FolderEntry> entries = os::list_folder(lower.fd.get());
      if (!spend(entries.size())) return folder;
      for (const auto& entry : entries) {
        std::string child = join(folder, entry.name);
        const Located where = locate(child);
        if (where.kind == 0) continue;
        if (!where.upper) return child;
        if (where.kind == S_IFDIR && entry.kind == S_IFDIR) pending.push_back(std::move(child));
      }
    }
    return std::nullopt;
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

// Puts the file or link `from_name` of the folder `from` at `to_name` in the workspace's folder
// `to`, replacing what is there in one step: by rename on one file system, else by a copy under a
// fresh name renamed into place, the layer's own then removed, so that an apply taken up again
// never places it twice. 0, or the error number.
int put_entry(int from, const std::string& from_name, int to, const std::string& to_name, const struct stat& st,
              bool same_device) {
  if (S_ISREG(st.st_mode)) {
    const os::OpenedFd file = os::open_entry(from, from_name, O_RDONLY);
    if (!file.ok()) return file.error > 0 ? file.error : ELOOP;
    strip_layer_attributes(file.fd.get());
    if (same_device && ::renameat(from, from_name.c_str(), to, to_name.c_str()) == 0) return 0;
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
    if (code == 0 && ::renameat(to, made->c_str(), to, to_name.c_str()) != 0) code = errno;
    if (code != 0) {
      ::unlinkat(to, made->c_str(), 0);
      return code;
    }
    ::unlinkat(from, from_name.c_str(), 0);
    return 0;
  }
  if (same_device && ::renameat(from, from_name.c_str(), to, to_name.c_str()) == 0) return 0;
  char target[4096];
  const ssize_t size = ::readlinkat(from, from_name.c_str(), target, sizeof target - 1);
  if (size < 0) return errno;
  target[size] = '\0';
  const auto made = fresh_name([&](const std::string& temp) { return ::symlinkat(target, to, temp.c_str()) == 0; });
  if (!made) return errno;
  if (::renameat(to, made->c_str(), to, to_name.c_str()) != 0) {
    const int code = errno;
    ::unlinkat(to, made->c_str(), 0);
    return code;
  }
  ::unlinkat(from, from_name.c_str(), 0);
  return 0;
}

// --- The journal -----------------------------------------------------------------------------

// One step of an apply, as the journal keeps it. Each step may be carried out again after a kill
// and does nothing then: a put whose source is gone was placed, a folder already made is there, a
// removal of what is gone is done.
struct Step {
  enum Kind : char { kPut = 'p', kMakeFolder = 'd', kRemoveFile = 'r', kRemoveFolder = 'f' };
  Kind kind = kPut;
  std::string source;  // a put's file or link, from the layer's folder ("upper/a/b", "scratch/x")
  std::string path;    // from the tree's top
  std::uint32_t mode = 0;
};

// The judged plan of one run, written and made durable before its first change: a host started
// after a kill completes it from here.
struct Journal {
  std::string tree;
  dev_t device = 0;
  ino_t inode = 0;
  timespec began{};
  bool same_device = false;
  std::vector<Step> steps;
};

constexpr std::string_view kJournalMagic = "velkor git layer journal 1";
constexpr const char* kJournalName = "journal";

// NUL after each field: paths may hold any byte but NUL.
std::string encode_journal(const Journal& journal) {
  std::string out;
  const auto field = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\0');
  };
  field(kJournalMagic);
  field(journal.tree);
  field(std::to_string(journal.device));
  field(std::to_string(journal.inode));
  field(std::to_string(journal.began.tv_sec));
  field(std::to_string(journal.began.tv_nsec));
  field(journal.same_device ? "1" : "0");
  field(std::to_string(journal.steps.size()));
  for (const Step& step : journal.steps) {
    field(std::string(1, static_cast<char>(step.kind)));
    field(step.source);
    field(step.path);
    field(std::to_string(step.mode));
  }
  field("end");
  return out;
}

std::optional<Journal> decode_journal(std::string_view text) {
  std::size_t at = 0;
  const auto field = [&]() -> std::optional<std::string> {
    const std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text.substr(at, end - at));
    at = end + 1;
    return value;
  };
  const auto number = [&]() -> std::optional<unsigned long long> {
    const auto value = field();
    if (!value || value->empty() || value->size() > 20 ||
        !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoull(*value);
  };
  if (field() != std::string(kJournalMagic)) return std::nullopt;
  Journal journal;
  const auto tree = field();
  const auto device = number();
  const auto inode = number();
  const auto seconds = number();
  const auto nanoseconds = number();
  const auto same = field();
  const auto count = number();
  if (!tree || !device || !inode || !seconds || !nanoseconds || !same || !count) return std::nullopt;
  journal.tree = *tree;
  journal.device = static_cast<dev_t>(*device);
  journal.inode = static_cast<ino_t>(*inode);
  journal.began = {static_cast<time_t>(*seconds), static_cast<long>(*nanoseconds)};
  journal.same_device = *same == "1";
  for (unsigned long long i = 0; i < *count; ++i) {
    const auto kind = field();
    const auto source = field();
    const auto path = field();
    const auto mode = number();
    if (!kind || kind->size() != 1 || !source || !path || !mode) return std::nullopt;
    const char k = (*kind)[0];
    if (k != Step::kPut && k != Step::kMakeFolder && k != Step::kRemoveFile && k != Step::kRemoveFolder) {
      return std::nullopt;
    }
    journal.steps.push_back({static_cast<Step::Kind>(k), *source, *path, static_cast<std::uint32_t>(*mode)});
  }
  if (field() != std::string("end") || at != text.size()) return std::nullopt;
  return journal;
}

// Carries out one step on the tree; 0, or the error number. Done again, a step does nothing.
int carry_out(int tree_fd, int top_fd, const Step& step, bool same_device) {
  const auto [parent_path, name] = split_last(step.path);
  const os::OpenedFd parent = os::open_folder_beneath(tree_fd, parent_path);
  if (step.kind == Step::kRemoveFile || step.kind == Step::kRemoveFolder) {
    // A removal where nothing is left to remove has nothing to do.
    if (!parent.ok()) return 0;
    if (::unlinkat(parent.fd.get(), name.c_str(), step.kind == Step::kRemoveFolder ? AT_REMOVEDIR : 0) == 0) return 0;
    // A folder still holding what was not removed stays; an entry already replaced by what the
    // run put there (a folder for a file, a file for a folder) is the run's.
    const int code = errno;
    return code == ENOTEMPTY || code == EEXIST || code == ENOENT || code == EISDIR || code == ENOTDIR ? 0 : code;
  }
  if (!parent.ok()) return parent.error > 0 ? parent.error : ELOOP;
  if (step.kind == Step::kMakeFolder) {
    if (::mkdirat(parent.fd.get(), name.c_str(), step.mode & 07777) == 0) return 0;
    const int code = errno;
    struct stat there {};
    if (code == EEXIST && ::fstatat(parent.fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(there.st_mode)) {
      return 0;
    }
    return code;
  }
  const auto [source_folder, source_name] = split_last(step.source);
  const os::OpenedFd from = os::open_folder_beneath(top_fd, source_folder);
  struct stat st {};
  if (!from.ok() || ::fstatat(from.fd.get(), source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Placed before: the source goes as it is placed.
    return 0;
  }
  return put_entry(from.fd.get(), source_name, parent.fd.get(), name, st, same_device);
}

#ifdef VELKOR_TEST_HOOKS
std::atomic<std::size_t> APPLY_STOPS_AFTER{0};

// The step before which the host kills itself, for tests that restart it: 0 for none.
std::size_t kill_before_step() {
  static const std::size_t step = [] {
    const char* value = std::getenv("VELKOR_TEST_KILL_LAYER_APPLY_AT");
    return value == nullptr ? std::size_t{0} : static_cast<std::size_t>(std::strtoull(value, nullptr, 10));
  }();
  return step;
}
#endif

// Where an apply goes in the order that keeps the user's work whole at every step: objects first,
// then refs and the stash, then the index, then the rest of git folders, then the work tree.
int step_rank(const std::optional<std::string>& in_folder) {
  if (!in_folder) return 4;
  const std::string_view path = *in_folder;
  const auto under = [&](std::string_view top) {
    return path == top || (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/');
  };
  if (under("objects")) return 0;
  if (under("refs") || under("logs") || path == "packed-refs") return 1;
  if (path == "index") return 2;
  return 3;
}

// The steps in apply order, each after every step it needs: a folder is made before anything is
// put into it, an entry is removed before what replaces it is put there, and what a folder holds
// is removed before the folder. Within a rank, the layer's own order.
std::vector<Step> ordered(std::vector<Step> steps, std::vector<int> ranks) {
  // From the last step back: a step's rank is lowered to that of any later step that needs it.
  std::map<std::string, int> made_or_put;  // the lowest rank of later steps at or beneath a path
  std::map<std::string, int> at_path;      // the lowest rank of later puts and folders at a path
  std::map<std::string, int> folder_gone;  // the lowest rank of later removals of a folder
  const auto lower = [](std::map<std::string, int>& into, const std::string& key, int rank) {
    const auto [found, made] = into.emplace(key, rank);
    if (!made) found->second = std::min(found->second, rank);
  };
  for (std::size_t i = steps.size(); i-- > 0;) {
    const Step& step = steps[i];
    int& rank = ranks[i];
    if (step.kind == Step::kMakeFolder) {
      if (const auto found = made_or_put.find(step.path); found != made_or_put.end())
        rank = std::min(rank, found->second);
    }
    if (step.kind == Step::kRemoveFile || step.kind == Step::kRemoveFolder) {
      if (const auto found = at_path.find(step.path); found != at_path.end()) rank = std::min(rank, found->second);
      for (std::string folder = step.path; !folder.empty();) {
        folder = split_last(folder).first;
        if (const auto found = folder_gone.find(folder); found != folder_gone.end())
          rank = std::min(rank, found->second);
      }
    }
    if (step.kind == Step::kRemoveFolder) lower(folder_gone, step.path, rank);
    if (step.kind == Step::kPut || step.kind == Step::kMakeFolder) {
      lower(at_path, step.path, rank);
      for (std::string folder = step.path;;) {
        lower(made_or_put, folder, rank);
        if (folder.empty()) break;
        folder = split_last(folder).first;
      }
    }
  }
  std::vector<std::size_t> order(steps.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
  std::vector<Step> out;
  out.reserve(steps.size());
  for (const std::size_t i : order) out.push_back(std::move(steps[i]));
  return out;
}

bool not_before(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// One git folder's role, as it was before the run (or, for a folder the run made, as it is after).
struct Role {
  bool existed_before = true;
  std::string common;
  bool sha256 = false;
};

Role role_of(LayerReader& reader, int tree_fd, const fs::path& tree, const std::string& folder) {
  Role role;
  role.existed_before = reader.git_folder(folder, false);
  role.common = folder;
  if (role.existed_before) {
    const os::OpenedFd held = os::open_folder_beneath(tree_fd, folder);
    if (held.ok()) {
      if (const auto common = common_dir_beneath(held.fd.get(), FolderInTree{tree_fd, tree, folder})) {
        role.common = common->generic_string();
      }
    }
  } else if (const auto commondir = reader.entry(join(folder, "commondir"), true, false, false);
             commondir.ok() && *commondir && (*commondir)->type == Entry::Type::kFile) {
    role.common = common_folder_from(folder, (*commondir)->bytes, tree).value_or(folder);
  }
  const auto config = reader.entry(join(role.common, "config"), !role.existed_before, false, false);
  role.sha256 = config.ok() && *config && config_object_hex_length((*config)->bytes) == kSha256Hex;
  return role;
}

}  // namespace

std::vector<Refused> PrivateLayer::apply() {
  State& state = *state_;
  LayerReader reader(state.tree_fd, state.upper_fd.get());
  if (!reader.read()) return {{"", "the run's changes", reader.failure + "; nothing was applied"}};
  std::vector<Refused> answer = std::move(reader.refused);
  const std::vector<LayerOp>& ops = reader.ops;

  // Each change's git folder, and each folder's role and common folder as they were before the
  // run: never as the run's own output says (a commondir it planted is a change, judged as one).
  std::vector<std::optional<std::size_t>> folder_of(ops.size());
  std::vector<std::string> folders;
  std::vector<Role> roles;
  std::map<std::string, std::size_t> folder_index;
  std::set<std::string> folders_removed;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == LayerOp::Kind::kRemove && ops[i].folder) folders_removed.insert(ops[i].path);
    const auto folder = reader.git_folder_holding(ops[i].path);
    if (!folder) continue;
    const auto [found, made] = folder_index.emplace(*folder, folders.size());
    if (made) {
      folders.push_back(*folder);
      roles.push_back(role_of(reader, state.tree_fd, state.tree, *folder));
    }
    folder_of[i] = found->second;
  }
  if (!reader.failure.empty()) return {{"", "the run's changes", reader.failure + "; nothing was applied"}};
  // The ".git" entry that names a folder's repository is the user's: the run may make a new one
  // (a worktree, a submodule), or take one away with its folder, but not change one.
  for (const LayerOp& op : ops) {
    const auto [parent, name] = split_last(op.path);
    if (name != ".git" || reader.kind(op.path, false) == 0) continue;
    if (op.kind == LayerOp::Kind::kRemove && folders_removed.contains(parent)) continue;
    // A ".git" folder removed is judged by what it held, each removal in its git folder.
    if (op.kind == LayerOp::Kind::kRemove && op.folder) continue;
    answer.push_back({"", op.path, "the .git entry that names its folder's repository was there before the run"});
  }
  // A folder that is a git folder only after the run is one git made whole (init, clone, worktree
  // add), with its common folder when that was none before: anything else in it was put there
  // some other way, and git would read it as the repository's own.
  std::set<std::string> judged_whole;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    if (roles[f].existed_before) continue;
    for (const std::string& whole : {folders[f], roles[f].common}) {
      if (whole != folders[f] && reader.git_folder(whole, false)) continue;
      if (!judged_whole.insert(whole).second) continue;
      if (const auto left = reader.lower_entry_left(whole)) {
        answer.push_back({whole, fs::path(*left).lexically_relative(whole.empty() ? "." : whole).generic_string(),
                          "it was there before the run made this a git folder, which git makes whole"});
      }
    }
  }
  if (!reader.failure.empty()) return {{"", "the run's changes", reader.failure + "; nothing was applied"}};

  // What git content is taken, and how (layer_content.h).
  const fs::path scratch = state.top / "scratch";
  ContentRequest request{.tree_fd = state.tree_fd,
                         .tree = state.tree,
                         .upper_fd = state.upper_fd.get(),
                         .upper = state.top / "upper",
                         .scratch = scratch,
                         .folders = {}};
  for (std::size_t f = 0; f < folders.size(); ++f) {
    request.folders.push_back({.folder = folders[f], .common = roles[f].common, .sha256 = roles[f].sha256, .put = {}});
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!folder_of[i] || ops[i].kind != LayerOp::Kind::kPut) continue;
    const std::string& folder = folders[*folder_of[i]];
    request.folders[*folder_of[i]].put.push_back(ops[i].path.substr(folder.empty() ? 0 : folder.size() + 1));
  }
  const ContentPlan plan = plan_git_content(request);
  answer.insert(answer.end(), plan.refused.begin(), plan.refused.end());
  // A replacement's place in the layer's folder, for reading and applying it.
  const auto replacement = [&](const std::string& path) -> std::optional<std::string> {
    const auto found = plan.replaced.find(path);
    if (found == plan.replaced.end()) return std::nullopt;
    const fs::path file = fs::path(found->second).is_absolute() ? fs::path(found->second) : scratch / found->second;
    const fs::path inside = file.lexically_normal().lexically_relative(state.top);
    if (inside.empty() || *inside.begin() != "scratch") return std::string();
    return inside.generic_string();
  };

  // The changes inside git folders, as the judge reads them.
  ChangeSet changes;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    const std::string& folder = folders[f];
    FolderChanges added;
    added.folder = folder;
    added.existed_before = roles[f].existed_before;
    added.common_folder = roles[f].common;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto name : kOpeningFiles) files.emplace_back(std::string(name), join(folder, name));
    if (added.common_folder != folder) {
      const std::string key = (fs::path(added.common_folder.empty() ? "." : added.common_folder) / "config")
                                  .lexically_relative(folder.empty() ? "." : folder)
                                  .generic_string();
      files.emplace_back(key, join(added.common_folder, "config"));
    }
    for (const auto& [key, path] : files) {
      for (const bool after : {false, true}) {
        if (!after && !added.existed_before) continue;
        const auto read = reader.entry(path, after, false, false);
        if (!read.ok() || !*read) continue;
        (after ? added.after_files : added.before_files).emplace_back(key, **read);
      }
    }
    changes.folders.push_back(std::move(added));
  }
  std::vector<bool> applied(ops.size(), true);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const LayerOp& op = ops[i];
    if (plan.dropped.contains(op.path)) {
      applied[i] = false;
      continue;
    }
    if (!folder_of[i]) continue;
    FolderChanges& into = changes.folders[*folder_of[i]];
    const Role& role = roles[*folder_of[i]];
    Change change;
    change.path = op.path.substr(into.folder.empty() ? 0 : into.folder.size() + 1);
    const bool loose = role.common == into.folder && loose_object_path(change.path);
    auto before = reader.entry(op.path, false, loose, role.sha256);
    Result<std::optional<Entry>> after = std::optional<Entry>();
    if (op.kind == LayerOp::Kind::kPut) {
      if (const auto replaced = replacement(op.path)) {
        const auto [folder, name] = split_last(*replaced);
        const os::OpenedFd held = os::open_folder_beneath(state.top_fd.get(), folder);
        after = replaced->empty() || !held.ok() ? Result<std::optional<Entry>>(err("the host's file is not there"))
                                                : read_entry(held.fd.get(), name, loose, role.sha256);
      } else {
        after = reader.entry(op.path, true, loose, role.sha256);
      }
    }
    if (op.kind == LayerOp::Kind::kMakeFolder) after = std::optional<Entry>(Entry{.type = Entry::Type::kFolder});
    if (!before.ok() || !after.ok()) {
      answer.push_back(
          {into.folder, change.path, "it could not be read: " + (before.ok() ? after.error() : before.error())});
      continue;
    }
    change.before = std::move(*before);
    change.after = std::move(*after);
    into.changes.push_back(std::move(change));
  }
  const Verdict verdict = judge_remembering_remotes(changes, state.tree);
  answer.insert(answer.end(), verdict.refused.begin(), verdict.refused.end());
  // One transaction: a run with any refusal is applied not at all.
  if (!answer.empty()) return answer;

  // The plan: each step, with what the user did meanwhile left as the user made it.
  Journal journal;
  journal.tree = state.tree.string();
  journal.began = state.began;
  journal.same_device = state.same_device;
  struct stat tree_st {};
  if (::fstat(state.tree_fd, &tree_st) != 0)
    return {{"", "the run's changes", "the workspace could not be examined; nothing was applied"}};
  journal.device = tree_st.st_dev;
  journal.inode = tree_st.st_ino;
  std::vector<int> ranks;
  std::set<std::string> placed;  // the files and links the plan puts, by path from the tree's top
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const LayerOp& op = ops[i];
    const std::string folder = folder_of[i] ? folders[*folder_of[i]] : std::string();
    const std::string shown = folder_of[i] ? op.path.substr(folder.empty() ? 0 : folder.size() + 1) : op.path;
    const auto [parent_path, name] = split_last(op.path);
    const os::OpenedFd parent = os::open_folder_beneath(state.tree_fd, parent_path);
    struct stat now {};
    const bool there = parent.ok() && ::fstatat(parent.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!applied[i]) {
      // A cache the run wrote again is not taken, and the user's copy of it may describe what the
      // run changed (a pack set, a history) wrongly: it goes too, before anything else, and git
      // works without it until it writes it again. A copy the user's own git wrote while the run
      // went on is the user's, and stays.
      if (folder_of[i] && op.kind == LayerOp::Kind::kPut && git_cache_path(shown) && there && S_ISREG(now.st_mode) &&
          !not_before(now.st_ctim, state.began)) {
        journal.steps.push_back({.kind = Step::kRemoveFile, .source = {}, .path = op.path, .mode = 0});
        ranks.push_back(-1);
      }
      continue;
    }
    // The user's own change of the same entry while git ran is the user's: it stays.
    if (there && !S_ISDIR(now.st_mode) && op.kind != LayerOp::Kind::kMakeFolder &&
        not_before(now.st_ctim, state.began)) {
      answer.push_back({folder, shown, "it changed in the workspace while git ran", true});
      continue;
    }
    // So is a removal: a file the run puts where the workspace held one, gone from a folder the
    // user changed meanwhile, stays gone. (What the folder held before is not kept; a change of
    // the folder while git ran is what tells.)
    struct stat parent_st {};
    if (!there && op.kind == LayerOp::Kind::kPut && parent.ok() && ::fstat(parent.fd.get(), &parent_st) == 0 &&
        not_before(parent_st.st_ctim, state.began)) {
      answer.push_back({folder, shown, "it was removed from the workspace while git ran", true});
      continue;
    }
    Step step;
    step.path = op.path;
    if (op.kind == LayerOp::Kind::kRemove) {
      step.kind = op.folder ? Step::kRemoveFolder : Step::kRemoveFile;
    } else if (op.kind == LayerOp::Kind::kMakeFolder) {
      step.kind = Step::kMakeFolder;
      const os::OpenedFd upper = os::open_folder_beneath(state.upper_fd.get(), op.path);
      struct stat upper_st {};
      step.mode = upper.ok() && ::fstat(upper.fd.get(), &upper_st) == 0 ? upper_st.st_mode & 07777 : 0755;
    } else {
      step.kind = Step::kPut;
      const auto replaced = replacement(op.path);
      step.source = replaced ? *replaced : "upper/" + op.path;
      placed.insert(op.path);
    }
    ranks.push_back(step_rank(folder_of[i] ? std::optional<std::string>(shown) : std::nullopt));
    journal.steps.push_back(std::move(step));
  }
  // The host's index of a pack the run wrote without one goes in with its pack, after it: git
  // reads a pack only through an index.
  for (const auto& [path, file] : plan.replaced) {
    if (!path.ends_with(".idx") || placed.contains(path)) continue;
    if (!placed.contains(path.substr(0, path.size() - 4) + ".pack")) continue;
    const auto source = replacement(path);
    if (!source || source->empty()) continue;
    journal.steps.push_back({.kind = Step::kPut, .source = *source, .path = path, .mode = 0});
    ranks.push_back(step_rank("objects"));
  }
  journal.steps = ordered(std::move(journal.steps), std::move(ranks));
  if (journal.steps.empty()) return answer;
  if (const std::string failed = write_durably(state.top, kJournalName, encode_journal(journal)); !failed.empty()) {
    return {
        {"", "the run's changes", "the apply's journal could not be written (" + failed + "); nothing was applied"}};
  }
  for (std::size_t s = 0; s < journal.steps.size(); ++s) {
#ifdef VELKOR_TEST_HOOKS
    if (const std::size_t stop = APPLY_STOPS_AFTER.load(); stop != 0 && s == stop) {
      // As a killed host leaves it: the layer and its journal stay for the next start.
      state.top.clear();
      return {{"", "the run's changes", "the apply was stopped"}};
    }
    if (kill_before_step() != 0 && s == kill_before_step()) ::kill(::getpid(), SIGKILL);
#endif
    const Step& step = journal.steps[s];
    if (const int code = carry_out(state.tree_fd, state.top_fd.get(), step, state.same_device); code != 0) {
      answer.push_back({"", step.path, "it could not be applied: " + system_text(code)});
    }
  }
  // Done: a host killed before the layer goes has nothing to complete.
  ::unlinkat(state.top_fd.get(), kJournalName, 0);
  return answer;
}

#ifdef VELKOR_TEST_HOOKS
void stop_layer_applies_after(std::size_t steps) { APPLY_STOPS_AFTER.store(steps); }
#endif

// --- Layers a killed host left ------------------------------------------------------------------

namespace {

// Moves `from` to `to`, made anew: by rename, or by a copy of files, links and folders when they
// lie on different file systems. "" or why not.
std::string move_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return ec.message();
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return system_text(errno);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return ec ? ec.message() : std::string();
}

// Whether the folder holds anything.
bool holds_anything(const fs::path& folder) {
  std::error_code ec;
  return fs::directory_iterator(folder, ec) != fs::directory_iterator();
}

// The file's text, up to `limit` bytes. Only what the file holds is reserved, never the bound: a
// leftover journal is read at start-up, where a string of the bound would cost its whole size.
std::string read_small(const fs::path& path, std::size_t limit) {
  const os::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return {};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text(std::min(limit, static_cast<std::size_t>(st.st_size)), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  return text;
}

// A place for what is kept: `kept`/{name}, or a new name beside it when that is taken.
fs::path kept_place(const fs::path& kept, const std::string& name) {
  fs::path place = kept / name;
  std::error_code ec;
  for (int n = 2; fs::symlink_status(place, ec).type() != fs::file_type::not_found && n < 1000; ++n) {
    place = kept / (name + "-" + std::to_string(n));
  }
  return place;
}

// Completes the journal's apply; "" or why it could not.
std::string complete(const Journal& journal, const fs::path& top) {
  const os::OpenedFd tree = os::open_real_folder(journal.tree);
  if (!tree.ok()) return "the workspace cannot be opened: " + os::beneath_error_text(tree.error);
  struct stat st {};
  if (::fstat(tree.fd.get(), &st) != 0 || st.st_dev != journal.device || st.st_ino != journal.inode) {
    return "the workspace is no longer the folder the run was in";
  }
  const os::UniqueFd top_fd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top_fd.valid()) return system_text(errno);
  for (const Step& step : journal.steps) {
    if (const int code = carry_out(tree.fd.get(), top_fd.get(), step, journal.same_device); code != 0) {
      return step.path + ": " + system_text(code);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> recover_left_layers(const fs::path& runtime, const fs::path& kept) {
  std::vector<std::string> said;
  std::error_code ec;
  std::vector<fs::path> layers;
  for (fs::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("git-layer-") && it->is_directory(ec) && !it->is_symlink(ec)) layers.push_back(it->path());
  }
  std::sort(layers.begin(), layers.end());
  for (const fs::path& top : layers) {
    const std::string name = top.filename().string();
    const std::string tree = read_small(top / kTreeNoteName, 4096);
    const std::string where = tree.empty() ? std::string("a workspace") : tree;
    const auto journal = decode_journal(read_small(top / kJournalName, 1 << 30));
    std::string failed;
    if (journal) {
      failed = complete(*journal, top);
      if (failed.empty()) {
        said.push_back("[git] The apply of a contained git run in " + journal->tree +
                       " that the host was stopped in was completed.");
        remove_layer_folder(top);
        continue;
      }
    }
    const fs::path upper = top / "upper";
    if (!journal && !holds_anything(upper)) {
      remove_layer_folder(top);
      continue;
    }
    const fs::path place = kept_place(kept, name);
    if (const std::string moved = move_folder(upper, place); !moved.empty()) {
      said.push_back("[git] What a contained git run in " + where + " left in " + top.string() +
                     " could not be kept (" + moved + "); it stays there.");
      continue;
    }
    said.push_back(journal ? "[git] The apply of a contained git run in " + where + " could not be completed (" +
                                 failed + "); what was not applied is kept in " + place.string() + "."
                           : "[git] A contained git run in " + where +
                                 " was stopped before its changes were judged; nothing of it was applied, and what "
                                 "it wrote is kept in " +
                                 place.string() + ".");
    remove_layer_folder(top);
  }
  return said;
}

void recover_interrupted_git(app::App& app) {
  const auto local = app.app_local_data_dir();
  const auto data = app.app_data_dir();
  if (!local.ok() || !data.ok()) return;
  // Only a runtime folder that is there holds anything left over; start-up makes none.
  const fs::path runtime = *local / "runtime";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(runtime, ec))) return;
  for (const std::string& line : recover_left_layers(runtime, *data / "git-interrupted")) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  remove_left_private_folders(runtime);
}

}  // namespace velkor::git
