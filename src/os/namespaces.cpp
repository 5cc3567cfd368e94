#include "os/namespaces.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "os/process.h"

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

namespace velkor::platform {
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

// Mounts `folder` (and what is mounted beneath it) again on itself, noexec, nosuid and nodev.
int mount_noexec(const char* folder) noexcept {
  const long tree = ::syscall(SYS_open_tree, AT_FDCWD, folder, kOpenTreeClone | kOpenTreeCloexec | kAtRecursive);
  if (tree < 0) return errno;
  const int fd = static_cast<int>(tree);
  MountAttr attr{kMountNoExec | kMountNoSuid | kMountNoDev, 0, 0, 0};
  int code = 0;
  if (::syscall(SYS_mount_setattr, fd, "", AT_EMPTY_PATH | kAtRecursive, &attr, sizeof attr) != 0 ||
      ::syscall(SYS_move_mount, fd, "", AT_FDCWD, folder, kMoveMountFromEmptyPath) != 0) {
    code = errno;
  }
  ::close(fd);
  return code;
}

bool namespaces_disabled_for_tests() {
#ifdef VELKOR_TEST_HOOKS
  const char* value = std::getenv("VELKOR_TEST_DISABLE_USER_NAMESPACES");
  return value != nullptr && std::string_view(value) == "1";
#else
  return false;
#endif
}

struct NamespaceProbe {
  bool available = false;
  std::string reason;
};

// Starts a child that enters a plan mounting its own private folder (the runtime's temporary
// folder is not needed: "/" is cloned, not moved) and reports how far it got.
const NamespaceProbe& namespace_probe() {
  static const NamespaceProbe kProbe = [] {
    NamespaceProbe out;
    if (namespaces_disabled_for_tests()) {
      out.reason = "switched off for tests";
      return out;
    }
    char folder[] = "/tmp/velkor-ns-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      out.reason = std::generic_category().message(errno);
      return out;
    }
    const NamespacePlan plan = plan_private_namespaces({fs::path(folder)}, false, "");
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      out.reason = std::generic_category().message(errno);
      ::rmdir(folder);
      return out;
    }
    pid_t pid = -1;
    {
      ChildListing listing;
      pid = fork_listed_child(listing, [&] {
        int code = enter_private_namespaces(plan, -1);
        if (code == 0) {
          // The mount must be noexec for the plan to be of any use.
          struct statvfs st {};
          if (::statvfs(folder, &st) != 0) {
            code = errno;
          } else if ((st.f_flag & ST_NOEXEC) == 0) {
            code = ENOTSUP;
          }
        }
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(0);
      });
    }
    ::close(report[1]);
    int code = EAGAIN;
    if (pid > 0) {
      ssize_t got = -1;
      while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
      }
      if (got != static_cast<ssize_t>(sizeof code)) code = ECHILD;
      int status = 0;
      (void)reap_child(pid, &status, 0);
    } else {
      code = errno;
    }
    ::close(report[0]);
    ::rmdir(folder);
    if (code == 0) {
      out.available = true;
    } else {
      out.reason = std::generic_category().message(code);
    }
    return out;
  }();
  return kProbe;
}

}  // namespace

bool private_namespaces_available() { return namespace_probe().available; }

std::string private_namespaces_unavailable_reason() { return namespace_probe().reason; }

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

int enter_private_namespaces(const NamespacePlan& plan, int cwd_fd) noexcept {
  const int flags = CLONE_NEWUSER | CLONE_NEWNS | (plan.own_network ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) return errno;
  // Groups cannot be mapped by an unprivileged user while setgroups is allowed.
  if (int code = write_proc_file("/proc/self/setgroups", "deny"); code != 0 && code != ENOENT) return code;
  if (int code = write_proc_file("/proc/self/uid_map", plan.uid_map); code != 0) return code;
  if (int code = write_proc_file("/proc/self/gid_map", plan.gid_map); code != 0) return code;
  // Nothing mounted here reaches the host's namespace, nor anything of the host's this one.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  for (const auto& folder : plan.noexec_folders) {
    if (int code = mount_noexec(folder.c_str()); code != 0) return code;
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
  } else if (held.st_dev != now.st_dev || held.st_ino != now.st_ino || (mount.f_flag & ST_NOEXEC) == 0) {
    code = ESTALE;
  } else if (::fchdir(fd) != 0) {
    code = errno;
  }
  ::close(fd);
  return code;
}

}  // namespace velkor::platform
