#include "git/private_layer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "git/layer_apply.h"
#include "git/layer_content.h"
#include "git/private_folder.h"
#include "git/worker_remotes.h"
#include "git/workspace_lock.h"
#include "os/beneath.h"
#include "os/unique_fd.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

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

bool opaque(int folder_fd) {
  char value[2] = {};
  return ::fgetxattr(folder_fd, "user.overlay.opaque", value, sizeof value) == 1 && value[0] == 'y';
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

namespace {

// One git folder's role, as it was before the run (or, for a folder the run made, as it is after).
struct Role {
  bool existed_before = true;
  std::string common;
  bool sha256 = false;
};

// A git folder's role when the run began, held by the folder's identity.
struct StartRole {
  std::string folder;  // from the tree's top
  dev_t device = 0;
  ino_t inode = 0;
  Role role;
};

std::vector<StartRole> roles_at_start(int tree_fd, const fs::path& tree, int upper_fd);

// What a layer holds from its making to its end.
struct LayerState {
  int tree_fd = -1;
  fs::path tree;
  fs::path top;   // the layer's folder, holding upper/ and work/
  fs::path kept;  // where the run's version of an entry the user changed goes
  os::OverlayLayer mount;
  os::UniqueFd upper_fd;
  os::UniqueFd top_fd;
  bool same_device = false;
  timespec began{};
  std::vector<StartRole> start_roles;
};

}  // namespace

struct PrivateLayer::State : LayerState {
  std::unique_lock<std::mutex> held;
};

PrivateLayer::PrivateLayer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateLayer::PrivateLayer(PrivateLayer&& other) noexcept = default;

PrivateLayer::~PrivateLayer() {
  if (state_ && !state_->top.empty()) remove_layer_folder(state_->top);
}

const os::OverlayLayer& PrivateLayer::mount() const { return state_->mount; }

Result<PrivateLayer> PrivateLayer::make(int tree_fd, const fs::path& tree, const fs::path& beside,
                                        const fs::path& kept) {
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
  state->kept = (kept.empty() ? real_beside / "git-kept-aside" : kept) / state->top.filename();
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
  // Which folders are git folders, and of what repository, is decided now, as the run begins.
  state->start_roles = roles_at_start(tree_fd, tree, state->upper_fd.get());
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
      folder = split_layer_path(folder).first;
      if (git_folder(folder, false) || git_folder(folder, true)) return folder;
    }
    return std::nullopt;
  }

  // The entry at `path`, as the workspace holds it (`after` false) or as the run left it.
  Result<std::optional<Entry>> entry(const std::string& path, bool after, bool loose, bool sha256) {
    const auto [folder, name] = split_layer_path(path);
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
    const auto [folder, name] = split_layer_path(path);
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

// Where an apply goes in the order that keeps the user's work whole at every step: objects first,
// then refs and the stash, then the index, then the rest of git folders, then the work tree.
int step_rank(const std::optional<std::string>& in_folder) {
  if (!in_folder) return kRankTree;
  const std::string_view path = *in_folder;
  const auto under = [&](std::string_view top) {
    return path == top || (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/');
  };
  if (under("objects")) return kRankObjects;
  if (under("refs") || under("logs") || path == "packed-refs") return kRankRefs;
  if (path == "index") return kRankIndex;
  return kRankGit;
}

// The steps in apply order, each after every step it needs: a folder is made before anything is
// put into it, an entry is removed before what replaces it is put there, and what a folder holds
// is removed before the folder. Within a rank, the layer's own order.
std::vector<Step> ordered(std::vector<Step> steps) {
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
    int& rank = steps[i].rank;
    if (step.kind == Step::kMakeFolder) {
      if (const auto found = made_or_put.find(step.path); found != made_or_put.end())
        rank = std::min(rank, found->second);
    }
    if (step.kind == Step::kRemoveFile || step.kind == Step::kRemoveFolder) {
      if (const auto found = at_path.find(step.path); found != at_path.end()) rank = std::min(rank, found->second);
      for (std::string folder = step.path; !folder.empty();) {
        folder = split_layer_path(folder).first;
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
        folder = split_layer_path(folder).first;
      }
    }
  }
  std::vector<std::size_t> order(steps.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return steps[a].rank < steps[b].rank; });
  std::vector<Step> out;
  out.reserve(steps.size());
  for (const std::size_t i : order) out.push_back(std::move(steps[i]));
  return out;
}

bool not_before(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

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

// The folders whose roles are known when a run begins: the workspace's own, its .git folder, the
// linked worktrees' and submodules' folders in it. Bounded: past kMaxStartFolders the rest are
// known by their change times (role_at_start).
constexpr std::size_t kMaxStartFolders = 10000;

std::vector<StartRole> roles_at_start(int tree_fd, const fs::path& tree, int upper_fd) {
  LayerReader reader(tree_fd, upper_fd);
  std::vector<StartRole> known;
  std::vector<std::string> pending{"", ".git"};
  for (const char* under : {".git/worktrees", ".git/modules"}) {
    const os::OpenedFd folder = os::open_folder_beneath(tree_fd, under);
    if (!folder.ok()) continue;
    for (const auto& entry : os::list_folder(folder.fd.get())) {
      if (entry.kind == S_IFDIR) pending.push_back(join(under, entry.name));
    }
  }
  for (std::size_t visited = 0; !pending.empty() && visited < kMaxStartFolders; ++visited) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const os::OpenedFd held = os::open_folder_beneath(tree_fd, folder);
    struct stat st {};
    if (!held.ok() || ::fstat(held.fd.get(), &st) != 0) continue;
    if (reader.git_folder(folder, false)) {
      known.push_back({folder, st.st_dev, st.st_ino, role_of(reader, tree_fd, tree, folder)});
    }
    // A submodule's own submodules lie in its modules folder; a name with a "/" in folders.
    if (!folder.starts_with(".git/modules/")) continue;
    const bool git = !known.empty() && known.back().folder == folder;
    const std::string deeper = git ? join(folder, "modules") : folder;
    const os::OpenedFd inside = os::open_folder_beneath(tree_fd, deeper);
    if (!inside.ok()) continue;
    for (const auto& entry : os::list_folder(inside.fd.get())) {
      if (entry.kind == S_IFDIR) pending.push_back(join(deeper, entry.name));
    }
  }
  return known;
}

// The git folders the run's changes lie in, each with its role from before the run.
struct Placed {
  std::vector<std::optional<std::size_t>> folder_of;  // by op
  std::vector<std::string> folders;
  std::vector<Role> roles;
};

// What git content is taken, and how (layer_content.h), with where each replacement lies.
struct Content {
  ContentPlan plan;
  fs::path scratch;
  fs::path top;

  // A replacement's place in the layer's folder ("" where it is not there), or nullopt for none.
  std::optional<std::string> replacement(const std::string& path) const {
    const auto found = plan.replaced.find(path);
    if (found == plan.replaced.end()) return std::nullopt;
    const fs::path file = fs::path(found->second).is_absolute() ? fs::path(found->second) : scratch / found->second;
    const fs::path inside = file.lexically_normal().lexically_relative(top);
    if (inside.empty() || *inside.begin() != "scratch") return std::string();
    return inside.generic_string();
  }
};

ApplyOutcome refusal(const std::string& why) { return {{{"", "the run's changes", why}}, ""}; }

// The path of an op as the answer shows it: from its git folder, or from the tree's top.
std::string shown_path(const Placed& placed, const std::vector<LayerOp>& ops, std::size_t i) {
  if (!placed.folder_of[i]) return ops[i].path;
  const std::string& folder = placed.folders[*placed.folder_of[i]];
  return ops[i].path.substr(folder.empty() ? 0 : folder.size() + 1);
}

// A git folder's role as it was when the run began: as known then, where the folder is still the
// one it was (by device and inode); else, for a folder not known then, as the workspace holds it,
// where what makes it a git folder did not change since the run began.
Role role_at_start(LayerReader& reader, const LayerState& state, const std::string& folder,
                   std::vector<Refused>& answer) {
  const os::OpenedFd held = os::open_folder_beneath(state.tree_fd, folder);
  struct stat now {};
  const bool there = held.ok() && ::fstat(held.fd.get(), &now) == 0;
  for (const StartRole& start : state.start_roles) {
    if (start.folder != folder) continue;
    if (!there || now.st_dev != start.device || now.st_ino != start.inode) {
      answer.push_back({folder, "", "its git folder was replaced in the workspace while git ran"});
    }
    return start.role;
  }
  Role role = role_of(reader, state.tree_fd, state.tree, folder);
  if (!role.existed_before || !there) return role;
  for (const char* name : {"HEAD", "commondir"}) {
    struct stat st {};
    if (::fstatat(held.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && not_before(st.st_ctim, state.began)) {
      answer.push_back({folder, name, "what makes this a git folder changed in the workspace while git ran"});
    }
  }
  return role;
}

// Each change's git folder, and each folder's role and common folder as they were when the run
// began: never as the run's own output says (a commondir it planted is a change, judged as one).
Placed place_changes(LayerReader& reader, const LayerState& state, std::vector<Refused>& answer) {
  Placed placed;
  placed.folder_of.resize(reader.ops.size());
  std::map<std::string, std::size_t> folder_index;
  for (std::size_t i = 0; i < reader.ops.size(); ++i) {
    const auto folder = reader.git_folder_holding(reader.ops[i].path);
    if (!folder) continue;
    const auto [found, made] = folder_index.emplace(*folder, placed.folders.size());
    if (made) {
      placed.folders.push_back(*folder);
      placed.roles.push_back(role_at_start(reader, state, *folder, answer));
    }
    placed.folder_of[i] = found->second;
  }
  return placed;
}

// The ".git" entry that names a folder's repository is the user's: the run may make a new one (a
// worktree, a submodule), or take one away with its folder, but not change one.
void refuse_changed_dot_git(LayerReader& reader, std::vector<Refused>& answer) {
  std::set<std::string> folders_removed;
  for (const LayerOp& op : reader.ops) {
    if (op.kind == LayerOp::Kind::kRemove && op.folder) folders_removed.insert(op.path);
  }
  for (const LayerOp& op : reader.ops) {
    const auto [parent, name] = split_layer_path(op.path);
    if (name != ".git" || reader.kind(op.path, false) == 0) continue;
    if (op.kind == LayerOp::Kind::kRemove && folders_removed.contains(parent)) continue;
    // A ".git" folder removed is judged by what it held, each removal in its git folder.
    if (op.kind == LayerOp::Kind::kRemove && op.folder) continue;
    answer.push_back({"", op.path, "the .git entry that names its folder's repository was there before the run"});
  }
}

// A folder that is a git folder only after the run is one git made whole (init, clone, worktree
// add), with its common folder when that was none before: anything else in it was put there some
// other way, and git would read it as the repository's own.
void refuse_partial_new_folders(LayerReader& reader, const Placed& placed, std::vector<Refused>& answer) {
  std::set<std::string> judged_whole;
  for (std::size_t f = 0; f < placed.folders.size(); ++f) {
    if (placed.roles[f].existed_before) continue;
    for (const std::string& whole : {placed.folders[f], placed.roles[f].common}) {
      if (whole != placed.folders[f] && reader.git_folder(whole, false)) continue;
      if (!judged_whole.insert(whole).second) continue;
      if (const auto left = reader.lower_entry_left(whole)) {
        answer.push_back({whole, fs::path(*left).lexically_relative(whole.empty() ? "." : whole).generic_string(),
                          "it was there before the run made this a git folder, which git makes whole"});
      }
    }
  }
}

Content plan_content(const LayerState& state, const Placed& placed, const std::vector<LayerOp>& ops) {
  Content content{.plan = {}, .scratch = state.top / "scratch", .top = state.top};
  ContentRequest request{.tree_fd = state.tree_fd,
                         .tree = state.tree,
                         .upper_fd = state.upper_fd.get(),
                         .upper = state.top / "upper",
                         .scratch = content.scratch,
                         .folders = {}};
  for (std::size_t f = 0; f < placed.folders.size(); ++f) {
    request.folders.push_back(
        {.folder = placed.folders[f], .common = placed.roles[f].common, .sha256 = placed.roles[f].sha256, .put = {}});
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!placed.folder_of[i] || ops[i].kind != LayerOp::Kind::kPut) continue;
    const std::string& folder = placed.folders[*placed.folder_of[i]];
    request.folders[*placed.folder_of[i]].put.push_back(ops[i].path.substr(folder.empty() ? 0 : folder.size() + 1));
  }
  content.plan = plan_git_content(request);
  return content;
}

// The files git opens a folder by, before and after the run, for the judge.
FolderChanges opening_files(LayerReader& reader, const std::string& folder, const Role& role) {
  FolderChanges added;
  added.folder = folder;
  added.existed_before = role.existed_before;
  added.common_folder = role.common;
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
  return added;
}

// One change inside a git folder, its entries before and after as the judge reads them.
Result<Change> change_of(LayerReader& reader, const LayerState& state, const Content& content, const LayerOp& op,
                         const std::string& folder, const Role& role) {
  Change change;
  change.path = op.path.substr(folder.empty() ? 0 : folder.size() + 1);
  const bool loose = role.common == folder && loose_object_path(change.path);
  auto before = reader.entry(op.path, false, loose, role.sha256);
  Result<std::optional<Entry>> after = std::optional<Entry>();
  if (op.kind == LayerOp::Kind::kPut) {
    if (const auto replaced = content.replacement(op.path)) {
      const auto [in, name] = split_layer_path(*replaced);
      const os::OpenedFd held = os::open_folder_beneath(state.top_fd.get(), in);
      after = replaced->empty() || !held.ok() ? Result<std::optional<Entry>>(err("the host's file is not there"))
                                              : read_entry(held.fd.get(), name, loose, role.sha256);
    } else {
      after = reader.entry(op.path, true, loose, role.sha256);
    }
  }
  if (op.kind == LayerOp::Kind::kMakeFolder) after = std::optional<Entry>(Entry{.type = Entry::Type::kFolder});
  if (!before.ok() || !after.ok())
    return err("it could not be read: " + (before.ok() ? after.error() : before.error()));
  change.before = std::move(*before);
  change.after = std::move(*after);
  return change;
}

// The changes inside git folders, as the judge reads them, judged together; their refusals are
// added to the answer.
void judge_changes(LayerReader& reader, const LayerState& state, const Placed& placed, const Content& content,
                   std::vector<Refused>& answer) {
  ChangeSet changes;
  for (std::size_t f = 0; f < placed.folders.size(); ++f) {
    changes.folders.push_back(opening_files(reader, placed.folders[f], placed.roles[f]));
  }
  for (std::size_t i = 0; i < reader.ops.size(); ++i) {
    const LayerOp& op = reader.ops[i];
    if (content.plan.dropped.contains(op.path) || !placed.folder_of[i]) continue;
    FolderChanges& into = changes.folders[*placed.folder_of[i]];
    auto change = change_of(reader, state, content, op, into.folder, placed.roles[*placed.folder_of[i]]);
    if (!change.ok()) {
      answer.push_back({into.folder, shown_path(placed, reader.ops, i), change.error()});
      continue;
    }
    into.changes.push_back(std::move(*change));
  }
  const Verdict verdict = judge_remembering_remotes(changes, state.tree);
  answer.insert(answer.end(), verdict.refused.begin(), verdict.refused.end());
}

// Where the runtime folder's file system has (almost) no room left: what git wrote there then
// stops short (a temporary object never renamed into place), which is no fault of the run's.
std::optional<std::string> runtime_full(const LayerState& state) {
  struct statvfs room {};
  if (::fstatvfs(state.upper_fd.get(), &room) != 0) return std::nullopt;
  constexpr unsigned long long kLittle = 4ULL << 20;
  const bool no_blocks = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize < kLittle;
  const bool no_files = room.f_files != 0 && room.f_favail == 0;
  if (!no_blocks && !no_files) return std::nullopt;
  return "No space left on device in " + state.top.parent_path().string() +
         " (the host's runtime folder, where contained git writes its private layer); nothing was applied. Free "
         "space there and run it again";
}

// The run's version of an entry the user changed while git ran, moved from the layer to the kept
// folder; the answer's words for it.
std::string kept_while_running(const LayerState& state, const Content& content, const LayerOp& op) {
  if (op.kind != LayerOp::Kind::kPut) return "it changed in the workspace while git ran";
  const auto replaced = content.replacement(op.path);
  const std::string source = replaced ? *replaced : "upper/" + op.path;
  const fs::path to = state.kept / op.path;
  if (source.empty() || move_aside(state.top / source, to) != 0) return "it changed in the workspace while git ran";
  return "it changed in the workspace while git ran; the run's version is kept in " + to.string();
}

// The step for one op the judge let stand, with what the plan sees at its target.
Step step_of(const LayerState& state, const Content& content, const LayerOp& op, int parent_fd,
             const std::string& name) {
  Step step;
  step.path = op.path;
  step.seen = parent_fd >= 0 ? seen_at(parent_fd, name) : Seen{};
  if (op.kind == LayerOp::Kind::kRemove) {
    step.kind = op.folder ? Step::kRemoveFolder : Step::kRemoveFile;
  } else if (op.kind == LayerOp::Kind::kMakeFolder) {
    step.kind = Step::kMakeFolder;
    const os::OpenedFd upper = os::open_folder_beneath(state.upper_fd.get(), op.path);
    struct stat upper_st {};
    step.mode = upper.ok() && ::fstat(upper.fd.get(), &upper_st) == 0 ? upper_st.st_mode & 07777 : 0755;
  } else {
    step.kind = Step::kPut;
    const auto replaced = content.replacement(op.path);
    step.source = replaced ? *replaced : "upper/" + op.path;
    const auto [folder, source_name] = split_layer_path(step.source);
    const os::OpenedFd from = os::open_folder_beneath(state.top_fd.get(), folder);
    if (from.ok()) step.source_inode = seen_at(from.fd.get(), source_name).inode;
  }
  return step;
}

// The plan: each step the judge let stand, with what the user did meanwhile left as the user made
// it (and named in the answer).
std::vector<Step> plan_steps(const LayerState& state, const LayerReader& reader, const Placed& placed,
                             const Content& content, std::vector<Refused>& answer) {
  std::vector<Step> steps;
  std::set<std::string> put;  // the files and links the plan puts, by path from the tree's top
  for (std::size_t i = 0; i < reader.ops.size(); ++i) {
    const LayerOp& op = reader.ops[i];
    const std::string folder = placed.folder_of[i] ? placed.folders[*placed.folder_of[i]] : std::string();
    const std::string shown = shown_path(placed, reader.ops, i);
    const auto [parent_path, name] = split_layer_path(op.path);
    const os::OpenedFd parent = os::open_folder_beneath(state.tree_fd, parent_path);
    struct stat now {};
    const bool there = parent.ok() && ::fstatat(parent.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (content.plan.dropped.contains(op.path)) {
      // A cache the run wrote again is not taken, and the user's copy of it may describe what the
      // run changed (a pack set, a history) wrongly: it goes too, before anything else, and git
      // works without it until it writes it again. A copy the user's own git wrote while the run
      // went on is the user's, and stays.
      if (placed.folder_of[i] && op.kind == LayerOp::Kind::kPut && git_cache_path(shown) && there &&
          S_ISREG(now.st_mode) && !not_before(now.st_ctim, state.began)) {
        Step step{.kind = Step::kRemoveFile, .source = {}, .path = op.path, .mode = 0, .rank = kRankCache};
        step.seen = seen_at(parent.fd.get(), name);
        steps.push_back(std::move(step));
      }
      continue;
    }
    // The user's own change of the same entry while git ran is the user's: it stays.
    if (there && !S_ISDIR(now.st_mode) && op.kind != LayerOp::Kind::kMakeFolder &&
        not_before(now.st_ctim, state.began)) {
      answer.push_back({folder, shown, kept_while_running(state, content, op), true});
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
    Step step = step_of(state, content, op, parent.ok() ? parent.fd.get() : -1, name);
    step.rank = step_rank(placed.folder_of[i] ? std::optional<std::string>(shown) : std::nullopt);
    if (step.kind == Step::kPut) put.insert(op.path);
    steps.push_back(std::move(step));
  }
  // The host's index of a pack the run wrote without one goes in with its pack, after it: git
  // reads a pack only through an index.
  for (const auto& [path, file] : content.plan.replaced) {
    if (!path.ends_with(".idx") || put.contains(path)) continue;
    if (!put.contains(path.substr(0, path.size() - 4) + ".pack")) continue;
    const auto source = content.replacement(path);
    if (!source || source->empty()) continue;
    steps.push_back(step_of(state, content, {LayerOp::Kind::kPut, path, false}, -1, ""));
    steps.back().source = *source;
    steps.back().rank = kRankObjects;
  }
  return steps;
}

// The answer's words for an entry the user changed while the steps were carried out.
Refused users_entry(const std::pair<std::string, std::string>& user) {
  const auto& [path, kept] = user;
  return {"", path,
          kept.empty()
              ? "it changed in the workspace while the changes were applied, and stays"
              : "it changed in the workspace while the changes were applied; the run's version is kept in " + kept,
          true};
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

// "{step}:{folder}": before that step of the first apply, the host writes {folder}/paused and waits
// until {folder}/go is there, so a test acts while an apply is under way.
void pause_before_step(std::size_t s) {
  static std::atomic<bool> paused{false};
  const char* value = std::getenv("VELKOR_TEST_PAUSE_LAYER_APPLY_AT");
  if (value == nullptr || paused.load()) return;
  const std::string text(value);
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || std::strtoull(text.c_str(), nullptr, 10) != s || paused.exchange(true)) return;
  const fs::path folder = text.substr(colon + 1);
  std::ofstream(folder / "paused") << s << "\n";
  std::error_code ec;
  // The wait only ends one that never comes.
  for (int waited = 0; !fs::exists(folder / "go", ec) && waited < 60000; ++waited) {
    const timespec pause{0, 10000000};
    ::nanosleep(&pause, nullptr);
  }
}

bool before_step(std::size_t s) {
  if (const std::size_t stop = APPLY_STOPS_AFTER.load(); stop != 0 && s == stop) return false;
  if (kill_before_step() != 0 && s == kill_before_step()) ::kill(::getpid(), SIGKILL);
  pause_before_step(s);
  return true;
}
#endif

// Writes the journal, carries out its steps and, all done, turns it into its "applied" note. The
// first failed step stops the apply: the journal and the layer stay for the next start, and the
// answer says what was applied and where the rest is.
ApplyOutcome carry_out_plan(LayerState& state, Journal journal, std::vector<Refused> answer) {
  const std::string runtime = state.top.parent_path().string();
  if (const std::string failed = write_durably(state.top, kJournalName, encode_journal(journal)); !failed.empty()) {
    return refusal("the apply's journal could not be written (" + failed + " in " + runtime + "); nothing was applied");
  }
  const ApplyPlace place{.tree_fd = state.tree_fd,
                         .top = state.top,
                         .top_fd = state.top_fd.get(),
                         .same_device = state.same_device,
                         .tree = state.tree,
                         .stem = state.top.filename().string().substr(std::string_view("git-layer-").size()),
                         .kept = state.kept};
#ifdef VELKOR_TEST_HOOKS
  const StepsDone done = carry_out_steps(place, journal.steps, before_step);
#else
  const StepsDone done = carry_out_steps(place, journal.steps);
#endif
  for (const auto& user : done.users) answer.push_back(users_entry(user));
  if (done.stopped) {
    // As a killed host leaves it: the layer and its journal stay for the next start.
    state.top.clear();
    return refusal("the apply was stopped");
  }
  std::string failure = done.failure;
  if (!done.failed) failure = finish_journal(place);
  if (failure.empty()) return {std::move(answer), ""};
  state.top.clear();
  return {std::move(answer), "the apply of its changes stopped at " + failure +
                                 ". Applied before it: " + applied_summary(journal.steps, done.done) +
                                 ". The rest is kept in " + place.top.string() +
                                 ", and the host applies it at its next start wherever the workspace still holds what "
                                 "the run saw there"};
}

}  // namespace

ApplyOutcome PrivateLayer::apply() {
  LayerState& state = *state_;
  LayerReader reader(state.tree_fd, state.upper_fd.get());
  if (!reader.read()) return refusal(reader.failure + "; nothing was applied");
  std::vector<Refused> answer = std::move(reader.refused);
  const Placed placed = place_changes(reader, state, answer);
  refuse_changed_dot_git(reader, answer);
  refuse_partial_new_folders(reader, placed, answer);
  if (!reader.failure.empty()) return refusal(reader.failure + "; nothing was applied");
  const Content content = plan_content(state, placed, reader.ops);
  answer.insert(answer.end(), content.plan.refused.begin(), content.plan.refused.end());
  judge_changes(reader, state, placed, content, answer);
  // One transaction: a run with any refusal is applied not at all.
  if (!answer.empty()) {
    if (const auto full = runtime_full(state)) return refusal(*full);
    return {std::move(answer), ""};
  }
  Journal journal;
  journal.tree = state.tree.string();
  journal.began = state.began;
  journal.same_device = state.same_device;
  struct stat tree_st {};
  if (::fstat(state.tree_fd, &tree_st) != 0) return refusal("the workspace could not be examined; nothing was applied");
  journal.device = tree_st.st_dev;
  journal.inode = tree_st.st_ino;
  journal.steps = ordered(plan_steps(state, reader, placed, content, answer));
  chain_seen(journal.steps);
  if (journal.steps.empty()) return {std::move(answer), ""};
  return carry_out_plan(state, std::move(journal), std::move(answer));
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

// A place for what is kept: `kept`/{name}, or a new name beside it when that is taken.
fs::path kept_place(const fs::path& kept, const std::string& name) {
  fs::path place = kept / name;
  std::error_code ec;
  for (int n = 2; fs::symlink_status(place, ec).type() != fs::file_type::not_found && n < 1000; ++n) {
    place = kept / (name + "-" + std::to_string(n));
  }
  return place;
}

// What completing a journal's apply did: "" or why it stopped, and the steps' account.
struct Completed {
  std::string failed;
  StepsDone done;
};

// Completes the journal's apply, each step checked against what the plan saw as the running host
// checks it: what the user saved while no host ran stays, the run's version kept in `kept`.
Completed complete(const Journal& journal, const fs::path& top, const fs::path& kept) {
  const os::OpenedFd tree = os::open_real_folder(journal.tree);
  if (!tree.ok()) return {"the workspace cannot be opened: " + os::beneath_error_text(tree.error), {}};
  struct stat st {};
  if (::fstat(tree.fd.get(), &st) != 0 || st.st_dev != journal.device || st.st_ino != journal.inode) {
    return {"the workspace is no longer the folder the run was in", {}};
  }
  const os::UniqueFd top_fd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top_fd.valid()) return {system_text(errno), {}};
  const ApplyPlace place{.tree_fd = tree.fd.get(),
                         .top = top,
                         .top_fd = top_fd.get(),
                         .same_device = journal.same_device,
                         .tree = journal.tree,
                         .stem = top.filename().string().substr(std::string_view("git-layer-").size()),
                         .kept = kept};
  Completed completed{{}, carry_out_steps(place, journal.steps)};
  if (completed.done.failed) {
    completed.failed = completed.done.failure + "; applied: " + applied_summary(journal.steps, completed.done.done);
  } else {
    completed.failed = finish_journal(place);
  }
  return completed;
}

// The line said for a journal completed, naming what the user saved meanwhile and kept.
std::string completed_line(const std::string& tree, const StepsDone& done) {
  std::string line =
      "[git] The apply of a contained git run in " + tree + " that the host was stopped in was completed";
  if (done.users.empty()) return line + ".";
  line += ", except where the workspace changed since the run: ";
  for (std::size_t i = 0; i < done.users.size(); ++i) {
    const Refused entry = users_entry(done.users[i]);
    line += (i > 0 ? "; " : "") + entry.path + " (" + entry.why + ")";
  }
  return line + ".";
}

// One layer a killed host left: completed, or kept for the user, and removed. The line to say, or
// "" for none.
std::string recover_layer(const fs::path& top, const fs::path& kept) {
  const std::string name = top.filename().string();
  const std::string tree = read_small(top / kTreeNoteName, 4096);
  const std::string where = tree.empty() ? std::string("a workspace") : tree;
  std::error_code ec;
  if (fs::exists(top / kAppliedName, ec) && !fs::exists(top / kJournalName, ec)) {
    remove_layer_folder(top);
    return "[git] The apply of a contained git run in " + where + " was completed before the host was stopped.";
  }
  // The journal is read as far as it goes, never into a string of its bound.
  const auto journal = decode_journal(read_small(top / kJournalName, std::size_t{1} << 30));
  std::string failed;
  if (journal) {
    const Completed completed = complete(*journal, top, kept_place(kept, name));
    if (completed.failed.empty()) {
      remove_layer_folder(top);
      return completed_line(journal->tree, completed.done);
    }
    failed = completed.failed;
  }
  const fs::path upper = top / "upper";
  if (!journal && !holds_anything(upper)) {
    remove_layer_folder(top);
    return {};
  }
  const fs::path place = kept_place(kept, journal ? name + "-not-applied" : name);
  if (const std::string moved = move_folder(upper, place); !moved.empty()) {
    return "[git] What a contained git run in " + where + " left in " + top.string() + " could not be kept (" + moved +
           "); it stays there.";
  }
  remove_layer_folder(top);
  if (journal) {
    return "[git] The apply of a contained git run in " + where + " could not be completed (" + failed +
           "); what was not applied is kept in " + place.string() + ".";
  }
  return "[git] A contained git run in " + where +
         " was stopped before its changes were judged; nothing of it was applied, and what it wrote is kept in " +
         place.string() + ".";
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
    if (std::string line = recover_layer(top, kept); !line.empty()) said.push_back(std::move(line));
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
