#include "os/run_cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace velkor::os {
namespace {

using Clock = std::chrono::steady_clock;

// A path of /proc/self/mountinfo with its escapes ("\040" for a space) read back.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 3 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '3') {
      out += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 + (text[at + 3] - '0'));
      at += 3;
    } else {
      out += text[at];
    }
  }
  return out;
}

bool has_word(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == word) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The group of one hierarchy in a /proc/<pid>/cgroup text: the v2 line ("0::/path") for an empty
// `controller`, else the v1 line whose controllers include it.
std::optional<std::string> group_in(std::string_view groups, std::string_view controller) {
  std::istringstream table{std::string(groups)};
  std::string line;
  while (std::getline(table, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const bool wanted = controller.empty() ? line.compare(0, first, "0") == 0 && controllers.empty()
                                           : has_word(controllers, controller);
    if (wanted) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The folder of `group` under a mount of its hierarchy that shows the part `root` of it; nullopt
// when the group lies outside that part.
std::optional<std::string> folder_under(const std::string& mount_point, const std::string& root,
                                        std::string_view group) {
  if (root != "/") {
    if (!group.starts_with(root) || (group.size() > root.size() && group[root.size()] != '/')) return std::nullopt;
    group.remove_prefix(root.size());
  }
  std::string folder = mount_point;
  if (!group.empty() && group != "/") folder += group;
  return folder;
}

}  // namespace

std::optional<std::string> own_cgroup_folder(std::string_view mountinfo, std::string_view groups,
                                             std::string_view controller) {
  const auto group = group_in(groups, controller);
  if (!group) return std::nullopt;
  std::istringstream table{std::string(mountinfo)};
  std::string line;
  while (std::getline(table, line)) {
    // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, numbers, root, mount_point, fs_type, source, options;
    head >> id >> parent >> numbers >> root >> mount_point;
    tail >> fs_type >> source >> options;
    const bool wanted =
        controller.empty() ? fs_type == "cgroup2" : fs_type == "cgroup" && has_word(options, controller);
    if (!wanted) continue;
    if (auto folder = folder_under(unescaped(mount_point), unescaped(root), *group)) return folder;
  }
  return std::nullopt;
}

namespace {

std::string read_small_file(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text;
}

// Writes the whole text to a control file; 0 or the error number.
int write_control(const std::string& path, std::string_view text) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t wrote = ::write(fd, text.data(), text.size());
  const int code = wrote == static_cast<ssize_t>(text.size()) ? 0 : (wrote < 0 ? errno : EIO);
  ::close(fd);
  return code;
}

bool words_include(const std::string& text, std::string_view word) {
  std::istringstream words(text);
  std::string each;
  while (words >> each) {
    if (each == word) return true;
  }
  return false;
}

std::string message(int code) { return std::generic_category().message(code); }

// Makes a group named `name` in each folder and removes it again, checking that `control` (a file
// of each, in order) is there: whether groups of this kind can be had. Empty, or why not.
std::string try_groups(const std::vector<std::string>& folders, const std::vector<std::string>& controls) {
  const std::string name = "velkor-run-" + std::to_string(::getpid()) + "-try";
  for (std::size_t at = 0; at < folders.size(); ++at) {
    const std::string group = folders[at] + "/" + name;
    if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) return group + ": " + message(errno);
    struct stat st {};
    const bool has_control = ::stat((group + "/" + controls[at]).c_str(), &st) == 0;
    ::rmdir(group.c_str());
    if (!has_control) return group + " has no " + controls[at];
  }
  return "";
}

// Hands the memory and pids controllers of the host's own unified group to its children; 0 or the
// error number. A group with processes of its own may not (the kernel's "no internal processes"
// rule): where the host is its group's only process, as when a desktop or systemd starts it in a
// scope of its own, it moves into a leaf group of its own first, and back when that does not help.
// A group shared with other programs (a terminal's) is left as it is: they are not the host's to
// move.
int hand_controllers(const std::string& folder) {
  const std::string control = folder + "/cgroup.subtree_control";
  int code = write_control(control, "+memory +pids");
  if (code != EBUSY) return code;
  std::istringstream members(read_small_file(folder + "/cgroup.procs"));
  pid_t pid = 0;
  while (members >> pid) {
    if (pid != ::getpid()) return code;
  }
  const std::string leaf = folder + "/velkor-host";
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return code;
  const std::string self = std::to_string(::getpid());
  if (write_control(leaf + "/cgroup.procs", self) != 0) {
    ::rmdir(leaf.c_str());
    return code;
  }
  code = write_control(control, "+memory +pids");
  if (code != 0) {
    (void)write_control(folder + "/cgroup.procs", self);
    ::rmdir(leaf.c_str());
  }
  return code;
}

// Whether a child of the host's own group in the unified hierarchy can have the memory and pids
// controllers. Its folder, or why not.
Result<std::string> unified_folder() {
  const auto folder =
      own_cgroup_folder(read_small_file("/proc/self/mountinfo"), read_small_file("/proc/self/cgroup"), "");
  if (!folder) return err("this host's cgroup v2 group is not mounted");
  const std::string offered = read_small_file(*folder + "/cgroup.controllers");
  if (!words_include(offered, "memory") || !words_include(offered, "pids")) {
    return err("cgroup v2 offers this host's group no memory and pids controllers");
  }
  const std::string handed = read_small_file(*folder + "/cgroup.subtree_control");
  if (!words_include(handed, "memory") || !words_include(handed, "pids")) {
    if (const int code = hand_controllers(*folder); code != 0) {
      return err("cgroup v2 controllers cannot be enabled for this host's children (" + message(code) + ")");
    }
  }
  if (const std::string why = try_groups({*folder}, {"memory.max"}); !why.empty()) return err(why);
  return *folder;
}

// The host's own groups in the separate memory and pids hierarchies, where children can be made
// there; or why not.
Result<std::vector<std::string>> separate_folders() {
  std::vector<std::string> folders;
  for (const char* controller : {"memory", "pids"}) {
    const auto folder =
        own_cgroup_folder(read_small_file("/proc/self/mountinfo"), read_small_file("/proc/self/cgroup"), controller);
    if (!folder) return err(std::string("this host's cgroup v1 ") + controller + " group is not mounted");
    folders.push_back(*folder);
  }
  if (const std::string why = try_groups(folders, {"memory.limit_in_bytes", "pids.max"}); !why.empty()) {
    return err(why);
  }
  return folders;
}

struct Decided {
  CgroupSupport support;
  std::vector<std::string> folders;  // where each run's groups are made
};

const Decided& decided() {
  static const Decided kDecided = [] {
    Decided out;
#ifdef VELKOR_TEST_HOOKS
    const char* value = std::getenv("VELKOR_TEST_DISABLE_RUN_CGROUP");
    if (value != nullptr && std::string_view(value) == "1") {
      out.support.reason = "switched off for tests";
      return out;
    }
#endif
    const auto unified = unified_folder();
    if (unified.ok()) {
      out.support.kind = CgroupKind::kUnified;
      out.folders = {*unified};
      return out;
    }
    const auto separate = separate_folders();
    if (separate.ok()) {
      out.support.kind = CgroupKind::kSeparate;
      out.folders = *separate;
      return out;
    }
    out.support.reason = unified.error() + "; " + separate.error();
    return out;
  }();
  return kDecided;
}

std::atomic<std::uint64_t> RUN_SEQUENCE{0};

}  // namespace

CgroupSupport run_cgroup_support() { return decided().support; }

std::uint64_t memory_per_open_file() {
  std::uint64_t largest = 0;
  for (const char* setting : {"/proc/sys/net/core/wmem_default", "/proc/sys/net/core/rmem_default"}) {
    largest = std::max<std::uint64_t>(largest, std::strtoull(read_small_file(setting).c_str(), nullptr, 10));
  }
  // Unreadable, the kernel's own default stands in.
  if (largest == 0) largest = 212992;
  return 2 * largest + (64 << 10);
}

Result<std::optional<RunCgroup>> RunCgroup::make(const RunBounds& bounds) {
  const Decided& here = decided();
  if (here.support.kind == CgroupKind::kNone) return std::optional<RunCgroup>();
  const std::string name =
      "velkor-run-" + std::to_string(::getpid()) + "-" + std::to_string(RUN_SEQUENCE.fetch_add(1) + 1);
  RunCgroup group(here.support.kind, {}, {});
  const auto failed = [](const std::string& path, int code) {
    return err("the run's control group could not be made (" + path + ": " + message(code) + ")");
  };
  for (const auto& base : here.folders) {
    const std::string folder = base + "/" + name;
    if (::mkdir(folder.c_str(), 0755) != 0) return failed(folder, errno);
    group.folders_.push_back(folder);
    UniqueFd procs(::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs.valid()) return failed(folder + "/cgroup.procs", errno);
    group.procs_.push_back(std::move(procs));
  }
  // Each bound is written in order; an optional file (a kernel without swap accounting, without
  // the separate count of TCP and UDP buffers) may be missing.
  struct Bound {
    std::size_t folder;
    const char* file;
    std::uint64_t value;
    bool optional;
  };
  std::vector<Bound> writes;
  if (group.kind_ == CgroupKind::kUnified) {
    writes = {{0, "memory.max", bounds.memory, false},
              {0, "memory.swap.max", 0, true},
              // Past the bound, the whole run ends at once rather than one process of it.
              {0, "memory.oom.group", 1, true},
              {0, "pids.max", bounds.processes, false}};
  } else {
    const std::uint64_t rest = bounds.memory - std::min(bounds.memory, bounds.socket_memory);
    writes = {{0, "memory.limit_in_bytes", rest, false},
              {0, "memory.memsw.limit_in_bytes", rest, true},
              {0, "memory.kmem.tcp.limit_in_bytes", bounds.socket_memory, true},
              {1, "pids.max", bounds.processes, false}};
  }
  for (const Bound& bound : writes) {
    const std::string path = group.folders_[bound.folder] + "/" + bound.file;
    const int code = write_control(path, std::to_string(bound.value));
    if (code != 0 && !(bound.optional && code == ENOENT)) return failed(path, code);
  }
  return std::optional<RunCgroup>(std::move(group));
}

RunCgroup::RunCgroup(RunCgroup&& other) noexcept
    : kind_(other.kind_), folders_(std::exchange(other.folders_, {})), procs_(std::exchange(other.procs_, {})) {}

RunCgroup& RunCgroup::operator=(RunCgroup&& other) noexcept {
  if (this != &other) {
    end();
    kind_ = other.kind_;
    folders_ = std::exchange(other.folders_, {});
    procs_ = std::exchange(other.procs_, {});
  }
  return *this;
}

RunCgroup::~RunCgroup() { end(); }

bool RunCgroup::memory_bound_reached() const {
  if (folders_.empty()) return false;
  const bool unified = kind_ == CgroupKind::kUnified;
  std::istringstream lines(read_small_file(folders_.front() + (unified ? "/memory.events" : "/memory.oom_control")));
  std::string name;
  std::uint64_t count = 0;
  while (lines >> name >> count) {
    if ((name == "oom_kill" || name == "oom_group_kill") && count > 0) return true;
  }
  return false;
}

int RunCgroup::place(pid_t pid) const noexcept {
  char text[24];
  int size = 0;
  unsigned long long left = static_cast<unsigned long long>(pid);
  char digits[24];
  do {
    digits[size++] = static_cast<char>('0' + left % 10);
    left /= 10;
  } while (left > 0);
  for (int at = 0; at < size; ++at) text[at] = digits[size - 1 - at];
  for (const auto& procs : procs_) {
    if (::write(procs.get(), text, static_cast<std::size_t>(size)) != size) return errno != 0 ? errno : EIO;
  }
  return 0;
}

void RunCgroup::end() noexcept {
  if (folders_.empty()) return;
  procs_.clear();
  const std::string name = folders_.front().substr(folders_.front().rfind('/') + 1);
  // Unified: the kernel kills every process of the group at once (Linux 5.14 and later).
  if (kind_ == CgroupKind::kUnified) (void)write_control(folders_.front() + "/cgroup.kill", "1");
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<std::string> left = folders_;
  while (!left.empty() && Clock::now() < deadline) {
    std::vector<std::string> still;
    for (const auto& folder : left) {
      if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) continue;
      still.push_back(folder);
      std::istringstream members(read_small_file(folder + "/cgroup.procs"));
      pid_t pid = 0;
      while (members >> pid) {
        // Held by a process descriptor first, then known to be in this group: an id handed on to
        // another process meanwhile is never signalled.
        const long held = ::syscall(SYS_pidfd_open, pid, 0);
        if (held < 0) continue;
        const UniqueFd process(static_cast<int>(held));
        if (read_small_file("/proc/" + std::to_string(pid) + "/cgroup").find("/" + name + "\n") == std::string::npos) {
          continue;
        }
        (void)::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
      }
    }
    left = std::move(still);
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  folders_.clear();
}

}  // namespace velkor::os
