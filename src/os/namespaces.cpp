#include "os/namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "os/landlock.h"
#include "os/private_root.h"
#include "os/process.h"
#include "os/unique_fd.h"

// The mount API of Linux 5.12 and later, spelt out: the C library's headers may predate it, and
// the system call numbers are the same on every architecture.
#ifndef SYS_open_tree
#define SYS_open_tree 428
#endif
#ifndef SYS_move_mount
#define SYS_move_mount 429
#endif
#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kOpenTreeClone = 1;                    // OPEN_TREE_CLONE
constexpr unsigned kOpenTreeCloexec = O_CLOEXEC;          // OPEN_TREE_CLOEXEC
constexpr unsigned kAtRecursive = 0x8000;                 // AT_RECURSIVE
constexpr unsigned kMoveMountFromEmptyPath = 0x00000004;  // MOVE_MOUNT_F_EMPTY_PATH

struct MountAttr {
  std::uint64_t attr_set;
  std::uint64_t attr_clr;
  std::uint64_t propagation;
  std::uint64_t userns_fd;
};

constexpr std::uint64_t kMountReadOnly = 0x00000001;
constexpr std::uint64_t kMountNoSuid = 0x00000002;
constexpr std::uint64_t kMountNoDev = 0x00000004;
constexpr std::uint64_t kMountNoExec = 0x00000008;

// Writes the whole text to a file of /proc; 0 or the error number.
int write_proc_file(const char* path, const std::string& text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t wrote = ::write(fd, text.data(), text.size());
  const int code = wrote == static_cast<ssize_t>(text.size()) ? 0 : (wrote < 0 ? errno : EIO);
  ::close(fd);
  return code;
}

// Mounts `path` (and what is mounted beneath it) again on itself with the attributes `set`, and
// without those of `clear`: a link as its last part is not followed (it would move the mount
// elsewhere).
int mount_again(const char* path, std::uint64_t set, std::uint64_t clear = 0) noexcept {
  const long tree =
      ::syscall(SYS_open_tree, AT_FDCWD, path, kOpenTreeClone | kOpenTreeCloexec | kAtRecursive | AT_SYMLINK_NOFOLLOW);
  if (tree < 0) return errno;
  const int fd = static_cast<int>(tree);
  MountAttr attr{set, clear, 0, 0};
  long rc = ::syscall(SYS_mount_setattr, fd, "", AT_EMPTY_PATH | kAtRecursive, &attr, sizeof attr);
  // A mount the host itself has read-only stays so (the kernel locks it: EPERM).
  if (rc != 0 && errno == EPERM && clear != 0) {
    attr.attr_clr = 0;
    rc = ::syscall(SYS_mount_setattr, fd, "", AT_EMPTY_PATH | kAtRecursive, &attr, sizeof attr);
  }
  int code = 0;
  if (rc != 0 || ::syscall(SYS_move_mount, fd, "", AT_FDCWD, path, kMoveMountFromEmptyPath) != 0) code = errno;
  ::close(fd);
  return code;
}

constexpr std::uint64_t kNoExec = kMountNoExec | kMountNoSuid | kMountNoDev;

// Every mount of the namespace read-only: those of the host are copies here, so nothing changes
// for anyone else.
int make_everything_read_only() noexcept {
  MountAttr attr{kMountReadOnly, 0, 0, 0};
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", kAtRecursive, &attr, sizeof attr) != 0) return errno;
  return 0;
}

// RLIMIT_NPROC, soft and hard, at most `most` (never raised). In a user namespace of its own the
// kernel counts the processes and threads of that namespace against it.
int bound_processes(std::uint64_t most) noexcept {
  rlimit now{};
  if (::getrlimit(RLIMIT_NPROC, &now) != 0) return errno;
  const rlim_t bound = static_cast<rlim_t>(most);
  const rlimit limit{.rlim_cur = now.rlim_cur < bound ? now.rlim_cur : bound,
                     .rlim_max = now.rlim_max < bound ? now.rlim_max : bound};
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0 ? 0 : errno;
}

// Appends the decimal `number` to the buffer at `at` (nullptr: passed on), which ends at `end`;
// the end of what was written, or nullptr when it does not fit. No allocation: it runs between
// fork and exec.
char* append_number(char* at, const char* end, std::uint64_t number) noexcept {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) {
    if (at == nullptr || at + 1 >= end) return nullptr;
    *at++ = digits[--count];
  }
  if (at != nullptr) *at = '\0';
  return at;
}

// Appends `text` and then the decimal `number` (when not negative), as append_number does.
char* append_text(char* at, const char* end, const char* text, int number = -1) noexcept {
  for (; *text != '\0'; ++text) {
    if (at + 1 >= end) return nullptr;
    *at++ = *text;
  }
  *at = '\0';
  return number >= 0 ? append_number(at, end, static_cast<std::uint64_t>(number)) : at;
}

// Opens the folder at `path` (its last part no link) as this mount namespace sees it; with
// `held` not -1, it must be that very folder (ESTALE otherwise). The descriptor, or -errno.
int open_same_folder(const char* path, int held) noexcept {
  const int fd = ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (held < 0) return fd;
  struct stat want {};
  struct stat now {};
  int code = 0;
  if (::fstat(held, &want) != 0 || ::fstat(fd, &now) != 0) {
    code = errno;
  } else if (want.st_dev != now.st_dev || want.st_ino != now.st_ino) {
    code = ESTALE;
  }
  if (code == 0) return fd;
  ::close(fd);
  return -code;
}

// Mounts the layer on its folder. Every path reaches the kernel as a descriptor of this mount
// namespace ("/proc/self/fd/N"): the kernel takes a layer's folders only from the namespace it is
// mounted in, and no name in them (a comma, a colon) can be read as another option.
int mount_layer(const OverlayLayer& layer) noexcept {
  int fds[3] = {-1, -1, -1};
  int code = 0;
  const char* paths[3] = {layer.folder.c_str(), layer.upper.c_str(), layer.work.c_str()};
  for (int i = 0; i < 3 && code == 0; ++i) {
    const int fd = open_same_folder(paths[i], i == 0 ? layer.folder_fd : -1);
    if (fd < 0) {
      code = -fd;
    } else {
      fds[i] = fd;
    }
  }
  char options[160];
  char target[32];
  char* at = options;
  const char* end = options + sizeof options;
  if (code == 0) {
    at = append_text(at, end, "lowerdir=/proc/self/fd/", fds[0]);
    if (at != nullptr) at = append_text(at, end, ",upperdir=/proc/self/fd/", fds[1]);
    if (at != nullptr) at = append_text(at, end, ",workdir=/proc/self/fd/", fds[2]);
    // An unprivileged layer keeps its marks in the user.overlay.* attributes.
    if (at != nullptr) at = append_text(at, end, ",userxattr");
    if (at == nullptr || append_text(target, target + sizeof target, "/proc/self/fd/", fds[0]) == nullptr) {
      code = ENAMETOOLONG;
    }
  }
  if (code == 0 && ::mount("overlay", target, "overlay", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0) {
    code = errno;
  }
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return code;
}

// Allows the layer, as mounted on its folder now, in the child's ruleset.
int allow_layer(const OverlayLayer& layer) noexcept {
  if (layer.landlock_ruleset_fd < 0) return 0;
  const int fd = open_same_folder(layer.folder.c_str(), -1);
  if (fd < 0) return -fd;
  const int code = add_landlock_rule(layer.landlock_ruleset_fd, fd, layer.landlock_rights);
  ::close(fd);
  return code;
}

// The mount trees a private root is built from, cloned (open_tree) from the namespace as it stands
// before the root's tmpfs covers anything, each with the place it goes; closed when done. A fixed
// table: the child may not allocate.
struct RootClones {
  int fds[kMostPrivateRootBinds];
  const char* places[kMostPrivateRootBinds];
  std::size_t count = 0;

  RootClones() = default;
  RootClones(const RootClones&) = delete;
  RootClones& operator=(const RootClones&) = delete;
  ~RootClones() {
    for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
  }

  // Clones the tree at `path` (its last part no link), with the attributes `set` added; a path
  // that is gone is passed over. 0, or the error number.
  int add(const char* path, std::uint64_t set) noexcept {
    if (count == kMostPrivateRootBinds) return E2BIG;
    const long tree = ::syscall(SYS_open_tree, AT_FDCWD, path,
                                kOpenTreeClone | kOpenTreeCloexec | kAtRecursive | AT_SYMLINK_NOFOLLOW);
    if (tree < 0) return errno == ENOENT ? 0 : errno;
    const int fd = static_cast<int>(tree);
    MountAttr attr{set, 0, 0, 0};
    if (set != 0 && ::syscall(SYS_mount_setattr, fd, "", AT_EMPTY_PATH | kAtRecursive, &attr, sizeof attr) != 0) {
      const int code = errno;
      ::close(fd);
      return code;
    }
    fds[count] = fd;
    places[count++] = path;
    return 0;
  }
};

// Makes the folders above the absolute `path` beneath the folder `root`, each as needed, and
// copies `path` without its leading "/" into `relative`. 0, or the error number.
int make_parents_at(int root, const char* path, char (&relative)[4096]) noexcept {
  const std::size_t size = std::strlen(path);
  if (size < 2 || path[0] != '/' || size >= sizeof relative) return ENAMETOOLONG;
  std::memcpy(relative, path + 1, size);
  for (char* at = relative; *at != '\0'; ++at) {
    if (*at != '/') continue;
    *at = '\0';
    const int made = ::mkdirat(root, relative, 0755);
    *at = '/';
    if (made != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Mounts the clone `fd` at the absolute `path` beneath the folder `root`, on a folder or an empty
// file made for it (one there already, as within a folder bound before, serves).
int place_clone(int root, int fd, const char* path) noexcept {
  char relative[4096];
  if (int code = make_parents_at(root, path, relative); code != 0) return code;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  struct stat there {};
  if (::fstatat(root, relative, &there, AT_SYMLINK_NOFOLLOW) == 0) {
    // A place within a folder bound before: mounted over as it is.
  } else if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(root, relative, 0755) != 0 && errno != EEXIST) return errno;
  } else {
    const int file = ::openat(root, relative, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0 && errno != EEXIST) return errno;
    if (file >= 0) ::close(file);
  }
  return ::syscall(SYS_move_mount, fd, "", root, relative, kMoveMountFromEmptyPath) == 0 ? 0 : errno;
}

// Makes the root's links, each at its place beneath the folder `root`.
int make_root_links(int root, const PrivateRoot& plan) noexcept {
  for (const auto& [path, target] : plan.links) {
    char relative[4096];
    if (int code = make_parents_at(root, path.c_str(), relative); code != 0) return code;
    if (::symlinkat(target.c_str(), root, relative) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Mounts a /proc of the child's PID namespace in the root (its working folder), or, where the
// kernel refuses one (a /proc partly covered, as in some containers), the host's, read-only.
int mount_root_proc(int root) noexcept {
  if (::mkdirat(root, "proc", 0555) != 0 && errno != EEXIST) return errno;
  if (::mount("proc", "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) == 0) return 0;
  if (errno != EPERM && errno != EACCES) return errno;
  RootClones host;
  if (int code = host.add("/proc", kMountReadOnly | kNoExec); code != 0) return code;
  return host.count == 0 ? 0 : place_clone(root, host.fds[0], "/proc");
}

// Clones everything the root holds: the read-only files and folders, the devices, and last the
// noexec folders (the tree or its layer, the private folder) as this namespace has them mounted,
// so that they lie on top of anything bound before them.
int clone_root_entries(const NamespacePlan& plan, RootClones& clones) noexcept {
  for (const auto& path : plan.root->read_only) {
    if (int code = clones.add(path.c_str(), kMountReadOnly | kMountNoSuid | kMountNoDev); code != 0) return code;
  }
  for (const auto& path : plan.root->devices) {
    if (int code = clones.add(path.c_str(), kMountReadOnly | kMountNoSuid | kMountNoExec); code != 0) return code;
  }
  for (const auto& folder : plan.noexec_folders) {
    if (int code = clones.add(folder.c_str(), 0); code != 0) return code;
  }
  return 0;
}

// Builds the child's own root and enters it (PrivateRoot). The root's tmpfs is mounted over the
// first noexec folder, which any folder would serve: everything it holds was cloned before. The
// host's root is then swapped out (pivot_root of the working folder onto itself) and detached.
int build_private_root(const NamespacePlan& plan) noexcept {
  if (plan.noexec_folders.empty()) return EINVAL;
  RootClones clones;
  if (int code = clone_root_entries(plan, clones); code != 0) return code;
  const char* staging = plan.noexec_folders.front().c_str();
  if (::mount("none", staging, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) return errno;
  const UniqueFd root(::open(staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return errno;
  if (int code = make_root_links(root.get(), *plan.root); code != 0) return code;
  for (std::size_t i = 0; i < clones.count; ++i) {
    if (int code = place_clone(root.get(), clones.fds[i], clones.places[i]); code != 0) return code;
  }
  if (::fchdir(root.get()) != 0) return errno;
  if (plan.own_proc && plan.own_processes) {
    if (int code = mount_root_proc(root.get()); code != 0) return code;
  }
  MountAttr attr{kMountReadOnly, 0, 0, 0};
  if (::syscall(SYS_mount_setattr, root.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return errno;
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return errno;
  // The host's root now lies over the new one, at the same place: let go of it, with everything
  // mounted beneath it.
  if (::umount2(".", MNT_DETACH) != 0) return errno;
  return ::chdir("/") == 0 ? 0 : errno;
}

// Copies the regular file `name` of the folder `from` into the folder `to`, made anew there with
// the same permissions. 0, or the error number.
int copy_file_into(int from, int to, const char* name) noexcept {
  const int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  int code = ::fstat(in, &st) != 0 ? errno : 0;
  const int out =
      code != 0 ? -1 : ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (code == 0 && out < 0) code = errno;
  char buffer[8192];
  while (code == 0) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      code = got < 0 ? errno : 0;
      break;
    }
    for (ssize_t done = 0; done < got && code == 0;) {
      const ssize_t wrote = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno != EINTR) code = errno;
      if (wrote > 0) done += wrote;
    }
  }
  if (out >= 0) ::close(out);
  ::close(in);
  return code;
}

// Copies the regular files at the top of the folder `from` into the folder `to`. 0, or the error
// number.
int copy_top_files(int from, int to) noexcept {
  alignas(8) char entries[4096];
  while (true) {
    const long got = ::syscall(SYS_getdents64, from, entries, sizeof entries);
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (long at = 0; at < got;) {
      struct Entry {
        std::uint64_t inode;
        std::int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->length;
      struct stat st {};
      const bool regular =
          entry->type == DT_REG || (entry->type == DT_UNKNOWN &&
                                    ::fstatat(from, entry->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
      if (!regular) continue;
      if (const int code = copy_file_into(from, to, entry->name); code != 0) return code;
    }
  }
}

}  // namespace

int mount_private_tmpfs(const PrivateTmpfs& tmpfs) noexcept {
  char options[96];
  char* at = append_text(options, options + sizeof options, "mode=0700,size=");
  at = append_number(at, options + sizeof options, tmpfs.size);
  if (at != nullptr) at = append_text(at, options + sizeof options, ",nr_inodes=");
  at = append_number(at, options + sizeof options, tmpfs.entries);
  if (at == nullptr) return ENAMETOOLONG;
  const int held = ::open(tmpfs.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return errno;
  int code = 0;
  if (::mount("none", tmpfs.folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0) code = errno;
  const int fresh = code != 0 ? -1 : ::open(tmpfs.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (code == 0 && fresh < 0) code = errno;
  if (code == 0) code = copy_top_files(held, fresh);
  if (code == 0 && tmpfs.landlock_ruleset_fd >= 0) {
    code = add_landlock_rule(tmpfs.landlock_ruleset_fd, fresh, tmpfs.landlock_rights);
  }
  if (fresh >= 0) ::close(fresh);
  ::close(held);
  return code;
}

namespace {

bool namespaces_disabled_for_tests() {
#ifdef VELKOR_TEST_HOOKS
  const char* value = std::getenv("VELKOR_TEST_DISABLE_USER_NAMESPACES");
  return value != nullptr && std::string_view(value) == "1";
#else
  return false;
#endif
}

#ifdef VELKOR_TEST_HOOKS
std::string USER_NAMESPACES_SETTING = "/proc/sys/user/max_user_namespaces";
#else
const std::string USER_NAMESPACES_SETTING = "/proc/sys/user/max_user_namespaces";
#endif

// Whether the system's setting allows no user namespace at all (user.max_user_namespaces is 0),
// which the kernel answers with ENOSPC as though as many as allowed were made.
bool user_namespaces_switched_off() {
  const UniqueFd fd(::open(USER_NAMESPACES_SETTING.c_str(), O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  const ssize_t got = fd.valid() ? ::read(fd.get(), text, sizeof text - 1) : -1;
  return got > 0 && std::strtol(text, nullptr, 10) == 0;
}

constexpr const char* kSwitchedOff = "user namespaces are switched off: user.max_user_namespaces is 0";

// ENOSPC where the system allows namespaces: as many as its limits allow exist already (a limit,
// not the disk). Names the limits, their values and the remedy.
std::string namespace_limit_reached() {
  const auto value = [](const fs::path& setting) {
    const UniqueFd fd(::open(setting.c_str(), O_RDONLY | O_CLOEXEC));
    char text[32] = {};
    const ssize_t got = fd.valid() ? ::read(fd.get(), text, sizeof text - 1) : -1;
    return got > 0 ? std::to_string(std::strtol(text, nullptr, 10)) : std::string("unknown");
  };
  const fs::path user = USER_NAMESPACES_SETTING;
  return "the system's limit of namespaces is reached (user.max_user_namespaces is " + value(user) +
         ", user.max_mnt_namespaces is " + value(user.parent_path() / "max_mnt_namespaces") +
         "): end programs that hold namespaces, or raise the limit (sysctl -w user.max_user_namespaces=N "
         "user.max_mnt_namespaces=N)";
}

// Whether a failure to make them may pass: the system allows them, but had no room, processes,
// descriptors or memory to spare this time.
bool passing_failure(int code) {
  switch (code) {
    case EAGAIN:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EINTR:
    case EBUSY:
    case EIO:
    case ECHILD:  // the child ended before it reported
      return true;
    case ENOSPC:
      // As many user namespaces as allowed exist, or none is allowed at all: that is a setting.
      return !user_namespaces_switched_off();
    default:
      return false;
  }
}

// Starts a child that enters the plan, then runs `then` (system calls only; 0 or an error number),
// and reports how far it got. 0, or the error number of what failed.
template <class Then>
int try_plan(const NamespacePlan& plan, Then&& then) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t pid = -1;
  int fork_error = 0;
  {
    ChildListing listing;
    pid = fork_listed_child(
        listing,
        [&] {
          int code = enter_private_namespaces(plan, -1);
          if (code == 0) code = then();
          (void)!::write(report[1], &code, sizeof code);
          ::_exit(0);
        },
        namespace_clone_flags(plan));
    if (pid < 0) fork_error = errno;
  }
  ::close(report[1]);
  int code = fork_error;
  if (pid > 0) {
    ssize_t got = -1;
    while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof code)) code = ECHILD;
    int status = 0;
    (void)reap_child(pid, &status, 0);
  }
  ::close(report[0]);
  return code;
}

// Starts a child that enters a plan mounting the temporary folder again (in its own namespace:
// nothing changes for anyone else, and nothing has to be made there) and reports how far it got.
// 0, or the error number of what failed.
int try_private_namespaces() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  // As a contained run enters them: in a PID namespace of its own, with everything read-only.
  NamespacePlan plan = plan_private_namespaces({folder}, false, "");
  plan.own_processes = true;
  plan.read_only_elsewhere = true;
  plan.own_proc = true;
  // In a root of its own, where the system offers no other.
  auto root = plan_private_root({}, plan.noexec_folders);
  if (!root.ok()) return E2BIG;
  plan.root = std::move(*root);
  const std::string& mounted = plan.noexec_folders.front();
  return try_plan(plan, [&] {
    // The mount must be noexec for the plan to be of any use.
    struct statvfs st {};
    if (::statvfs(mounted.c_str(), &st) != 0) return errno;
    return (st.f_flag & ST_NOEXEC) == 0 ? ENOTSUP : 0;
  });
}

// Removes the folder at `path` and everything in it, its folders made writable first (the kernel
// leaves a layer's work folder without any permission); never through a link.
void remove_scratch(const fs::path& path) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path, ec);
}

// Starts a child that mounts a layer over a scratch folder in `scratch`, makes a file and removes
// one there, and reports how far it got; the layer's upper folder must then hold the new file and
// the removal's whiteout. 0, or the error number of what failed.
int try_private_layer(const fs::path& scratch) {
  std::string pattern = (scratch / "layer-probe-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return errno;
  const fs::path top(pattern);
  int code = 0;
  for (const char* name : {"lower", "upper", "work"}) {
    if (::mkdir((top / name).c_str(), 0700) != 0) code = errno;
  }
  if (code == 0) {
    const UniqueFd file(::open((top / "lower" / "old").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid()) code = errno;
  }
  NamespacePlan plan = plan_private_namespaces({top / "lower"}, false, "");
  plan.own_processes = true;
  plan.read_only_elsewhere = true;
  plan.layer = OverlayLayer{
      .folder = plan.noexec_folders.front(), .upper = (top / "upper").string(), .work = (top / "work").string()};
  const std::string made = plan.layer->folder + "/new";
  const std::string removed = plan.layer->folder + "/old";
  if (code == 0) {
    code = try_plan(plan, [&] {
      const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const int got = fd < 0 || ::unlink(removed.c_str()) != 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      return got;
    });
  }
  if (code == 0) {
    struct stat st {};
    if (::lstat((top / "upper" / "new").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::lstat((top / "upper" / "old").c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != 0) {
      code = ENOTSUP;
    }
  }
  remove_scratch(top);
  return code;
}

std::mutex PROBE_MU;
// Whether a try has succeeded: from then on they are expected, and not tried again.
bool NAMESPACES_MADE = false;
#ifdef VELKOR_TEST_HOOKS
int PROBE_FAILURES_LEFT = 0;
int PROBE_FAILURE_CODE = 0;
#endif

}  // namespace

NamespaceProbe probe_private_namespaces() {
  if (namespaces_disabled_for_tests()) return {NamespaceSupport::kUnavailable, "switched off for tests"};
  std::lock_guard lock(PROBE_MU);
  if (NAMESPACES_MADE) return {NamespaceSupport::kAvailable, ""};
  int code = 0;
#ifdef VELKOR_TEST_HOOKS
  if (PROBE_FAILURES_LEFT > 0) {
    --PROBE_FAILURES_LEFT;
    code = PROBE_FAILURE_CODE;
  } else {
    code = try_private_namespaces();
  }
#else
  code = try_private_namespaces();
#endif
  if (code == 0) {
    NAMESPACES_MADE = true;
    return {NamespaceSupport::kAvailable, ""};
  }
  if (code == ENOSPC && user_namespaces_switched_off()) return {NamespaceSupport::kUnavailable, kSwitchedOff};
  if (code == ENOSPC) return {NamespaceSupport::kFailedNow, namespace_limit_reached()};
  return {passing_failure(code) ? NamespaceSupport::kFailedNow : NamespaceSupport::kUnavailable,
          std::generic_category().message(code)};
}

std::optional<std::string> private_layer_unavailable_reason(const fs::path& scratch) {
#ifdef VELKOR_TEST_HOOKS
  const char* value = std::getenv("VELKOR_TEST_DISABLE_PRIVATE_LAYER");
  if (value != nullptr && std::string_view(value) == "1") return "switched off for tests";
#endif
  if (const NamespaceProbe probe = probe_private_namespaces(); probe.support != NamespaceSupport::kAvailable) {
    return "no private namespaces: " + probe.reason;
  }
  static std::mutex lock;
  static std::optional<std::optional<std::string>> answer;
  const std::lock_guard held(lock);
  if (!answer) {
    const int code = try_private_layer(scratch);
    answer.emplace(code == 0 ? std::nullopt : std::optional<std::string>(std::generic_category().message(code)));
  }
  return *answer;
}

bool private_namespaces_available() { return probe_private_namespaces().support == NamespaceSupport::kAvailable; }

std::string private_namespaces_unavailable_reason() { return probe_private_namespaces().reason; }

#ifdef VELKOR_TEST_HOOKS
void fail_namespace_probes_for_testing(int count, int code, const std::string& setting) {
  std::lock_guard lock(PROBE_MU);
  NAMESPACES_MADE = false;
  PROBE_FAILURES_LEFT = count;
  PROBE_FAILURE_CODE = code;
  USER_NAMESPACES_SETTING = setting.empty() ? "/proc/sys/user/max_user_namespaces" : setting;
}
#endif

NamespacePlan plan_private_namespaces(const std::vector<fs::path>& noexec_folders, bool own_network,
                                      const std::string& cwd) {
  NamespacePlan plan;
  for (const auto& folder : noexec_folders) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    plan.noexec_folders.push_back(ec ? folder.string() : real.string());
  }
  plan.own_network = own_network;
  plan.cwd = cwd;
  plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  return plan;
}

unsigned long namespace_clone_flags(const NamespacePlan& plan) noexcept {
  return plan.own_processes ? CLONE_NEWUSER | CLONE_NEWPID : 0;
}

int enter_private_namespaces(const NamespacePlan& plan, int cwd_fd) noexcept {
  // Made by clone, the child is the first process of its PID namespace, already in its user one.
  if (plan.own_processes && ::getpid() != 1) return EINVAL;
  const int flags = (plan.own_processes ? 0 : CLONE_NEWUSER) | CLONE_NEWNS | (plan.own_network ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) return errno;
  // Groups cannot be mapped by an unprivileged user while setgroups is allowed.
  if (int code = write_proc_file("/proc/self/setgroups", "deny"); code != 0 && code != ENOENT) return code;
  if (int code = write_proc_file("/proc/self/uid_map", plan.uid_map); code != 0) return code;
  if (int code = write_proc_file("/proc/self/gid_map", plan.gid_map); code != 0) return code;
  if (plan.process_limit != 0) {
    if (int code = bound_processes(plan.process_limit); code != 0) return code;
  }
  // Nothing mounted here reaches the host's namespace, nor anything of the host's this one.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // The working folder is known by what the host holds before a layer covers it: the layer shows
  // the same folder under another device.
  int cwd_checked = -1;
  if (cwd_fd >= 0 && !plan.cwd.empty() && plan.layer) {
    cwd_checked = open_same_folder(plan.cwd.c_str(), cwd_fd);
    if (cwd_checked < 0) return -cwd_checked;
    ::close(cwd_checked);
  }
  if (plan.layer) {
    if (int code = mount_layer(*plan.layer); code != 0) return code;
  }
  if (plan.read_only_elsewhere) {
    if (int code = make_everything_read_only(); code != 0) return code;
  }
  for (const auto& folder : plan.noexec_folders) {
    if (int code = mount_again(folder.c_str(), kNoExec, plan.read_only_elsewhere ? kMountReadOnly : 0); code != 0) {
      return code;
    }
  }
  if (plan.private_tmpfs) {
    if (int code = mount_private_tmpfs(*plan.private_tmpfs); code != 0) return code;
  }
  // Bound after the folders they lie in, so each lands on top of that folder's noexec mount.
  for (const auto& path : plan.pinned) {
    if (int code = mount_again(path.c_str(), kNoExec); code != 0 && code != ENOENT) return code;
  }
  for (const auto& path : plan.read_only) {
    if (int code = mount_again(path.c_str(), kNoExec | kMountReadOnly); code != 0 && code != ENOENT) return code;
  }
  if (plan.layer) {
    if (int code = allow_layer(*plan.layer); code != 0) return code;
  }
  if (plan.root) {
    if (int code = build_private_root(plan); code != 0) return code;
  }
  if (!plan.root && plan.own_proc && plan.own_processes &&
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0 && errno != EPERM &&
      errno != EACCES) {
    return errno;
  }
  if (cwd_fd < 0 || plan.cwd.empty()) return 0;
  const int fd = ::open(plan.cwd.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat held {};
  struct stat now {};
  struct statvfs mount {};
  int code = 0;
  if (::fstat(cwd_fd, &held) != 0 || ::fstat(fd, &now) != 0 || ::fstatvfs(fd, &mount) != 0) {
    code = errno;
  } else if ((!plan.layer && (held.st_dev != now.st_dev || held.st_ino != now.st_ino)) ||
             (mount.f_flag & ST_NOEXEC) == 0) {
    code = ESTALE;
  } else if (::fchdir(fd) != 0) {
    code = errno;
  }
  ::close(fd);
  return code;
}

}  // namespace velkor::os
