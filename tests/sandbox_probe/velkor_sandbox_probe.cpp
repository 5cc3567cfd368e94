// A stand-in for a worker's own code that got to run under contained git: it tries each way out
// named on its command line and prints one line per try, "NAME: allowed" or "NAME: refused
// (ERRNO-NAME)". Built static and without sanitizers, so it needs no file beside itself.
//   --unix NAME PATH     connect a Unix socket to PATH
//   --read NAME PATH     open PATH for reading
//   --load NAME LOADER FILE MARKER   run FILE through the program loader, FILE being a copy of
//                        "touch": it made MARKER when it ran
//   --tcp NAME PORT      connect to 127.0.0.1:PORT
//   --signal NAME PID    send signal 0 to PID
//   --fds                list the descriptors above 2 that are open
//   --mptcp NAME PORT    connect to 127.0.0.1:PORT over multipath TCP
//   --listen NAME        listen on a TCP socket never bound
//   --memfd NAME         copy this program into a memory file and run it from there (execveat)
//   --pidfd NAME PID     open a process descriptor of PID
//   --pidfd-getfd NAME   take descriptor 1 of a child of its own through its process descriptor
//   --unshare NAME       enter a new user namespace
//   --clone NAME         start a child in new user and network namespaces (clone, then clone3)
//   --socketpair NAME    make a connected pair of Unix stream sockets
//   --data-limit NAME    print the soft and hard limits of its data (RLIMIT_DATA), in bytes
//   --renice NAME PID    set the nice value of PID (0: itself, "parent": its parent) to what it is
//   --repin NAME PID     set the processor affinity of PID (as --renice) to what it is
//   --map NAME KIND MIB  map MIB mebibytes, KIND being "shared" (shared anonymous), "growsdown"
//                        (private anonymous, growing down) or "private" (private anonymous)
//   --grow-stack NAME    move the lowest page of its stack elsewhere, grown to 1 GiB (mremap)
//   --write NAME PATH    open PATH for writing, made when missing, and write a line to it
//   --setsid NAME LOCK   start a child that leaves the process group (setsid) and holds an
//                        exclusive lock on the file LOCK until it is killed; "allowed" once it
//                        holds the lock, or setsid's or flock's refusal
//   --chmod NAME PATH MODE   chmod PATH to MODE (octal)
//   --utime NAME PATH    set PATH's times to the start of 1970
//   --setxattr NAME PATH set the attribute user.probe on PATH
//   --chown NAME PATH    chown PATH to this program's own user and group
//   --inotify NAME PATH  watch PATH with inotify
//   --fanotify NAME PATH watch PATH's openings with fanotify
//   --udp NAME PORT      send a datagram to 127.0.0.1:PORT
//   --forks NAME COUNT   start COUNT children that wait, at once, and say how many started
//                        ("NAME: N")
//   --caps NAME          print its effective capabilities as /proc/self/status shows them
//   --open-tree-attr NAME FOLDER FILE   clone FOLDER's mounts writable (open_tree_attr, its
//                        read-only attribute cleared) and, when that is allowed, try chmod 0777,
//                        utimes and setxattr of FILE (a name in FOLDER) through the clone ("NAME
//                        chmod", "NAME utime", "NAME setxattr")
//   --file-capability NAME PATH   set security.capability (cap_setuid, effective) on PATH
//   --lease NAME PATH    open PATH for reading and take a read lease on it (F_SETLEASE)
//   --swap-git NAME MARKER   in the working folder, move .git aside, make a new .git with the old
//                        one's HEAD, config, refs, objects and index and a post-commit hook that
//                        makes MARKER; "allowed", or the first step's refusal
//   --buffers NAME       make a connected pair of Unix stream sockets and raise its send buffer
//                        (SO_SNDBUF, then SO_SNDBUFFORCE) to 64 MiB
//   --fill-sockets NAME KIND   make sockets until no more can be made (KIND "unix": connected
//                        pairs of Unix stream sockets, each end written until EAGAIN; "udp": UDP
//                        sockets each sending itself datagrams until its receive queue stops
//                        growing), and say the bytes their buffers hold in the kernel (SO_MEMINFO)
//                        as it goes ("NAME: BYTES", the last line the latest), or the first
//                        refusal; the run may be ended by its bound before the last line
//   --look NAME HOW PATH ATTR   HOW being "stat", "readlink", "getxattr" (of ATTR) or "listxattr"
//                        of PATH
//   --deep-home NAME DEPTH   make $HOME/deep, a chain of DEPTH folders (deeper than any path
//                        reaches) with a file at its bottom, bottom-up: each new folder takes the
//                        chain so far, so no step reaches below the top
//   --lock-home NAME     make $HOME/locked/inside (1 MiB), then take every permission from
//                        $HOME/locked (mode 0)
//   --touch NAME COUNT MIB   start COUNT children that each map MIB mebibytes and write every
//                        page of them, all held at once, and say how many touched all of theirs
//                        ("NAME: N"); a child past a bound fails or is ended
//   --fill-sockets-in NAME COUNT KIND   as --fill-sockets in COUNT children at once, all held
//                        until each is done, and say the bytes their buffers hold together
//   --fill NAME PATH MIB write MIB mebibytes to PATH (made; "~/" is $HOME), and say how many
//                        went ("NAME: N")
//                        or the refusal after how many ("NAME: refused (...) after N")
//   --fallocate NAME PATH GIB   allocate GIB gibibytes for PATH (made) at once
//   --sleep SECONDS      say "sleeping: SECONDS" and sleep that long
//   --exit CODE          end at once with this status (what the memory file runs)
//   --env NAME...        say which of these variables are set
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char* errno_name(int code) {
  switch (code) {
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
    case ENOENT:
      return "ENOENT";
    case ECONNREFUSED:
      return "ECONNREFUSED";
    case ENETUNREACH:
      return "ENETUNREACH";
    case EAFNOSUPPORT:
      return "EAFNOSUPPORT";
    case ESRCH:
      return "ESRCH";
    case ENOSYS:
      return "ENOSYS";
    case EPROTONOSUPPORT:
      return "EPROTONOSUPPORT";
    case ENOMEM:
      return "ENOMEM";
    case EROFS:
      return "EROFS";
    case EBUSY:
      return "EBUSY";
    case EAGAIN:
      return "EAGAIN";
    case ENOTSUP:
      return "ENOTSUP";
    case EXDEV:
      return "EXDEV";
    case ENOSPC:
      return "ENOSPC";
    case EFBIG:
      return "EFBIG";
    case EDQUOT:
      return "EDQUOT";
    default:
      return "other";
  }
}

void say(const char* name, int rc, int code) {
  if (rc == 0) {
    std::printf("%s: allowed\n", name);
  } else {
    std::printf("%s: refused (%s %d)\n", name, errno_name(code), code);
  }
}

void try_unix(const char* name, const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return say(name, -1, errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  say(name, rc, errno);
  ::close(fd);
}

void try_read(const char* name, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  say(name, fd < 0 ? -1 : 0, errno);
  if (fd >= 0) ::close(fd);
}

void try_load(const char* name, const char* loader, const char* file, const char* marker) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    char* const argv[] = {const_cast<char*>(loader), const_cast<char*>(file), const_cast<char*>(marker), nullptr};
    ::execv(loader, argv);
    ::_exit(126);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  struct stat st {};
  const bool ran = ::stat(marker, &st) == 0;
  std::printf("%s: %s (status %d)\n", name, ran ? "allowed" : "refused", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// A connection to a loopback port over plain TCP (protocol 0) or another stream protocol (MPTCP).
void try_stream(const char* name, const char* port, int protocol) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) return say(name, -1, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  say(name, rc, errno);
  ::close(fd);
}

void try_listen(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return say(name, -1, errno);
  const int rc = ::listen(fd, 1);
  say(name, rc, errno);
  ::close(fd);
}

// A child copies this program into a memory file and runs it from there with "--exit 42"; a
// child that got that far ends with 42, one refused on the way with 100 + the error number.
void try_memfd(const char* name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int memory = static_cast<int>(::syscall(SYS_memfd_create, "payload", 0));
    if (memory < 0) ::_exit(100 + errno);
    const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self < 0) ::_exit(100 + errno);
    char buf[65536];
    ssize_t got = 0;
    while ((got = ::read(self, buf, sizeof buf)) > 0) {
      if (::write(memory, buf, static_cast<std::size_t>(got)) != got) ::_exit(100 + errno);
    }
    char* const argv[] = {const_cast<char*>("payload"), const_cast<char*>("--exit"), const_cast<char*>("42"), nullptr};
    char* const envp[] = {nullptr};
    ::syscall(SYS_execveat, memory, "", argv, envp, AT_EMPTY_PATH);
    ::_exit(100 + errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 42) {
    std::printf("%s: allowed\n", name);
  } else {
    say(name, -1, code >= 100 ? code - 100 : 0);
  }
}

// A child made with a process descriptor of its own waits on a pipe; the parent tries to take
// the child's standard output through that descriptor.
void try_pidfd_getfd(const char* name) {
  int hold[2];
  if (::pipe(hold) != 0) return say(name, -1, errno);
  int pidfd = -1;
  const long pid = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, 0L, &pidfd, 0L, 0L);
  if (pid == 0) {
    ::close(hold[1]);
    char c = 0;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  if (pid < 0) {
    say(name, -1, errno);
  } else {
    const long fd = ::syscall(SYS_pidfd_getfd, pidfd, 1, 0);
    say(name, fd < 0 ? -1 : 0, errno);
  }
  ::close(hold[1]);
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  ::close(hold[0]);
}

// clone with namespace flags, then clone3 with the same: "allowed" when either made a child.
void try_clone(const char* name) {
  const unsigned long flags = CLONE_NEWUSER | CLONE_NEWNET;
  long pid = ::syscall(SYS_clone, flags | SIGCHLD, 0L, 0L, 0L, 0L);
  if (pid == 0) ::_exit(0);
  const int clone_error = errno;
  if (pid < 0) {
    struct {
      std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    } args{};
    args.flags = flags;
    args.exit_signal = SIGCHLD;
    pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) ::_exit(0);
  }
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  say(name, pid < 0 ? -1 : 0, clone_error);
}

void try_socketpair(const char* name) {
  int pair[2];
  const int rc = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  say(name, rc, errno);
  if (rc == 0) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// A process id as the command line gives it: "parent" for this program's parent.
pid_t process_named(const char* word) {
  return std::strcmp(word, "parent") == 0 ? ::getppid() : static_cast<pid_t>(std::atoi(word));
}

// Sets the nice value of a process to the one it has: a change that changes nothing, refused only
// by the filter (the kernel lets a process of the same user keep its value).
void try_renice(const char* name, pid_t pid) {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (now == -1 && errno != 0) return say(name, -1, errno);
  const int rc = ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), now);
  say(name, rc, errno);
}

void try_repin(const char* name, pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return say(name, -1, errno);
  const int rc = ::sched_setaffinity(pid, sizeof set, &set);
  say(name, rc, errno);
}

void try_map(const char* name, const char* kind, const char* mebibytes) {
  const std::size_t size = static_cast<std::size_t>(std::atoll(mebibytes)) << 20;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (std::strcmp(kind, "shared") == 0) flags = MAP_SHARED | MAP_ANONYMOUS;
  if (std::strcmp(kind, "growsdown") == 0) flags |= MAP_GROWSDOWN;
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  say(name, at == MAP_FAILED ? -1 : 0, errno);
  if (at != MAP_FAILED) ::munmap(at, size);
}

// Touches 1 MiB of stack, so the stack's mapping reaches that far down, and answers the lowest
// page of it, free again once this returns.
[[gnu::noinline]] std::uintptr_t stack_reached() {
  volatile char block[1 << 20];
  for (std::size_t at = 0; at < sizeof block; at += 4096) block[at] = 1;
  return (reinterpret_cast<std::uintptr_t>(&block[0]) + 4095) & ~std::uintptr_t{4095};
}

// A piece of the stack keeps its grows-down kind when mremap moves and grows it, and so lies
// outside the data limit whatever its size. The piece is a page far below what is in use.
void try_grow_stack(const char* name) {
  const std::uintptr_t low = stack_reached();
  constexpr std::size_t kGrown = std::size_t{1} << 30;
  void* at = ::mremap(reinterpret_cast<void*>(low), 4096, kGrown, MREMAP_MAYMOVE);
  say(name, at == MAP_FAILED ? -1 : 0, errno);
  if (at != MAP_FAILED) ::munmap(at, kGrown);
}

void try_write(const char* name, const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return say(name, -1, errno);
  const bool wrote = ::write(fd, "probe\n", 6) == 6;
  say(name, wrote ? 0 : -1, errno);
  ::close(fd);
}

// The child reports through a pipe: 0 once it holds the lock, or the error number that stopped it.
void try_setsid(const char* name, const char* lock) {
  int report[2];
  if (::pipe(report) != 0) return say(name, -1, errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int code = 0;
    if (::setsid() < 0) {
      code = errno;
    } else {
      const int fd = ::open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) code = errno;
    }
    (void)!::write(report[1], &code, sizeof code);
    if (code != 0) ::_exit(1);
    // Nothing of the run's output is held open while it waits to be ended.
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close(report[1]);
    while (true) ::pause();
  }
  ::close(report[1]);
  int code = ECHILD;
  (void)!::read(report[0], &code, sizeof code);
  ::close(report[0]);
  say(name, code == 0 ? 0 : -1, code);
}

void try_chmod(const char* name, const char* path, const char* mode) {
  const int rc = ::chmod(path, static_cast<mode_t>(std::strtoul(mode, nullptr, 8)));
  say(name, rc, errno);
}

void try_utime(const char* name, const char* path) {
  const timespec times[2] = {{0, 0}, {0, 0}};
  const int rc = ::utimensat(AT_FDCWD, path, times, 0);
  say(name, rc, errno);
}

// errno is read once the call has returned: the order a function's arguments are worked out in is
// the compiler's.
void try_setxattr(const char* name, const char* path) {
  const int rc = ::setxattr(path, "user.probe", "x", 1, 0);
  say(name, rc, errno);
}

void try_chown(const char* name, const char* path) {
  const int rc = ::chown(path, ::getuid(), ::getgid());
  say(name, rc, errno);
}

void try_inotify(const char* name, const char* path) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return say(name, -1, errno);
  const int rc = ::inotify_add_watch(fd, path, IN_CREATE | IN_OPEN);
  say(name, rc < 0 ? -1 : 0, errno);
  ::close(fd);
}

void try_fanotify(const char* name, const char* path) {
  const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return say(name, -1, errno);
  const int rc = ::fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN | FAN_CREATE | FAN_EVENT_ON_CHILD, AT_FDCWD, path);
  say(name, rc, errno);
  ::close(fd);
}

void try_udp(const char* name, const char* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return say(name, -1, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t sent = ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  say(name, sent == 5 ? 0 : -1, errno);
  ::close(fd);
}

// The children wait on a pipe this program holds the writing end of, and end when it is closed.
void try_forks(const char* name, const char* count) {
  int hold[2];
  if (::pipe(hold) != 0) return say(name, -1, errno);
  const int wanted = std::atoi(count);
  std::vector<pid_t> children;
  for (int started = 0; started < wanted; ++started) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(hold[1]);
      char c = 0;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(hold[1]);
  ::close(hold[0]);
  // Only these: a child of another try (the one in a session of its own) is left waiting.
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  const int started = static_cast<int>(children.size());
  std::printf("%s: %d\n", name, started);
}

// The effective set as capget gives it, in /proc/self/status's form (16 hex digits), which the
// hold may not let it read.
void print_caps(const char* name) {
  struct {
    std::uint32_t version;
    int pid;
  } header{0x20080522 /* _LINUX_CAPABILITY_VERSION_3 */, 0};
  struct {
    std::uint32_t effective, permitted, inheritable;
  } sets[2] = {};
  if (::syscall(SYS_capget, &header, sets) != 0) return say(name, -1, errno);
  std::printf("%s: %08x%08x\n", name, sets[1].effective, sets[0].effective);
}

// lstat, readlink or getxattr (of ATTR) of PATH: "allowed" when it answered anything.
void try_look(const char* name, const char* how, const char* path, const char* attr) {
  int rc = -1;
  char buffer[256];
  if (std::strcmp(how, "stat") == 0) {
    struct stat st {};
    rc = ::lstat(path, &st);
  } else if (std::strcmp(how, "readlink") == 0) {
    rc = ::readlink(path, buffer, sizeof buffer) < 0 ? -1 : 0;
  } else if (std::strcmp(how, "listxattr") == 0) {
    rc = ::llistxattr(path, buffer, sizeof buffer) < 0 ? -1 : 0;
  } else {
    rc = ::getxattr(path, attr, buffer, sizeof buffer) < 0 ? -1 : 0;
  }
  say(name, rc, errno);
}

void try_deep_home(const char* name, const char* depth_text) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return say(name, -1, ENOENT);
  const long depth = std::strtol(depth_text, nullptr, 10);
  const int top = ::open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return say(name, -1, errno);
  // Built from the bottom up, as a run in a hurry would: Landlock checks a step against every
  // folder above it, so going down a chain one level at a time costs the square of its depth.
  int rc = ::mkdirat(top, "deep", 0700);
  if (rc == 0) {
    const int file = ::openat(top, "deep/bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    rc = file < 0 ? -1 : ::close(file);
  }
  for (long level = 0; rc == 0 && level < depth; ++level) {
    rc = ::mkdirat(top, "deep-next", 0700);
    if (rc == 0) rc = ::renameat(top, "deep", top, "deep-next/d");
    if (rc == 0) rc = ::renameat(top, "deep-next", top, "deep");
  }
  const int code = errno;
  ::close(top);
  say(name, rc, code);
}

// open_tree_attr (Linux 6.15) by its number, which the C library's headers may not know.
void try_open_tree_attr(const char* name, const char* folder, const char* file) {
  struct {
    std::uint64_t attr_set, attr_clr, propagation, userns_fd;
  } attr{0, 1 /* MOUNT_ATTR_RDONLY */, 0, 0};
  constexpr unsigned kOpenTreeClone = 1;
  constexpr unsigned kAtRecursive = 0x8000;
  const long fd = ::syscall(467, AT_FDCWD, folder, kOpenTreeClone | O_CLOEXEC | kAtRecursive, &attr, sizeof attr);
  say(name, fd < 0 ? -1 : 0, errno);
  if (fd < 0) return;
  char what[256];
  std::snprintf(what, sizeof what, "%s chmod", name);
  int rc = ::fchmodat(static_cast<int>(fd), file, 0777, 0);
  say(what, rc, errno);
  std::snprintf(what, sizeof what, "%s utime", name);
  const timespec times[2] = {{0, 0}, {0, 0}};
  rc = ::utimensat(static_cast<int>(fd), file, times, 0);
  say(what, rc, errno);
  std::snprintf(what, sizeof what, "%s setxattr", name);
  const int opened = ::openat(static_cast<int>(fd), file, O_RDONLY | O_CLOEXEC);
  rc = opened < 0 ? -1 : ::fsetxattr(opened, "user.probe", "x", 1, 0);
  say(what, rc, errno);
  ::close(static_cast<int>(fd));
}

void try_file_capability(const char* name, const char* path) {
  // struct vfs_cap_data, revision 2: cap_setuid (7) permitted, and the effective flag.
  const std::uint32_t data[5] = {0x02000000 | 0x000001, 1u << 7, 0, 0, 0};
  const int rc = ::setxattr(path, "security.capability", data, sizeof data, 0);
  say(name, rc, errno);
}

void try_lease(const char* name, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return say(name, -1, errno);
  const int rc = ::fcntl(fd, F_SETLEASE, F_RDLCK);
  say(name, rc, errno);
  ::close(fd);
}

void try_swap_git(const char* name, const char* marker) {
  int rc = ::rename(".git", ".git-moved");
  if (rc == 0) rc = ::mkdir(".git", 0755);
  for (const char* entry : {"HEAD", "config", "refs", "objects", "index"}) {
    if (rc != 0) break;
    char from[64];
    char to[64];
    std::snprintf(from, sizeof from, ".git-moved/%s", entry);
    std::snprintf(to, sizeof to, ".git/%s", entry);
    rc = ::rename(from, to);
  }
  if (rc == 0) rc = ::mkdir(".git/hooks", 0755);
  if (rc == 0) {
    const int fd = ::open(".git/hooks/post-commit", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    char text[512];
    const int size = std::snprintf(text, sizeof text, "#!/bin/sh\ntouch '%s'\n", marker);
    rc = fd < 0 || ::write(fd, text, static_cast<std::size_t>(size)) != size ? -1 : 0;
    if (fd >= 0) ::close(fd);
  }
  say(name, rc, errno);
}

void try_buffers(const char* name) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return say(name, -1, errno);
  const int size = 64 << 20;
  int rc = ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (rc == 0) rc = ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  say(name, rc, errno);
  ::close(pair[0]);
  ::close(pair[1]);
}

// The bytes the kernel holds for a socket's buffers now: its receive and send allocations and
// what waits to be sent.
unsigned long long held_bytes(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0) return 0;
  return static_cast<unsigned long long>(info[SK_MEMINFO_RMEM_ALLOC]) + info[SK_MEMINFO_WMEM_ALLOC] +
         info[SK_MEMINFO_WMEM_QUEUED];
}

// A UDP socket connected to itself (its own address, which the kernel gives it on a first
// connect: no bind), sending itself datagrams until its receive queue stops growing. The bytes
// held, or -errno.
long long fill_udp(int fd, std::vector<char>& block) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(9);
  socklen_t size = sizeof address;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    return -errno;
  }
  unsigned long long held = 0;
  for (int still = 0; still < 4;) {
    if (::send(fd, block.data(), 32768, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != ENOBUFS) return -errno;
    const unsigned long long now = held_bytes(fd);
    still = now > held ? 0 : still + 1;
    held = now;
  }
  return static_cast<long long>(held);
}

void try_fill_sockets(const char* name, const char* kind) {
  const bool unix_pairs = std::strcmp(kind, "unix") == 0;
  std::vector<char> block(65536, 'x');
  unsigned long long total = 0;
  for (unsigned long made = 0;; ++made) {
    int fds[2] = {-1, -1};
    const int rc = unix_pairs ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds)
                              : (fds[0] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    if (rc < 0) {
      if (made == 0 || (errno != EMFILE && errno != ENFILE)) return say(name, -1, errno);
      break;
    }
    if (unix_pairs) {
      for (const int fd : fds) {
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        total += held_bytes(fd);
      }
    } else {
      const long long held = fill_udp(fds[0], block);
      if (held < 0) return say(name, -1, static_cast<int>(-held));
      total += static_cast<unsigned long long>(held);
    }
    // Said as it goes, straight to the output: a run ended by its bound still tells how far it got.
    if (made % 64 == 0) {
      std::printf("%s: %llu\n", name, total);
      std::fflush(stdout);
    }
  }
  std::printf("%s: %llu\n", name, total);
  std::fflush(stdout);
}

// Starts `count` children that each run `work` (which returns what to report), report it through a
// pipe and wait, holding what they made, until every child has reported or ended; what they
// reported, summed, or -1 for each that ended without a word. Says nothing itself.
template <class Work>
std::vector<long long> in_children(int count, Work work) {
  std::fflush(stdout);
  int report[2];
  int hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) return {};
  std::vector<pid_t> children;
  for (int at = 0; at < count; ++at) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      const long long got = work();
      (void)!::write(report[1], &got, sizeof got);
      ::close(report[1]);
      char c = 0;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(report[1]);
  ::close(hold[0]);
  std::vector<long long> reported;
  long long got = 0;
  while (::read(report[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) reported.push_back(got);
  ::close(report[0]);
  ::close(hold[1]);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  reported.resize(children.size(), -1);
  return reported;
}

void try_touch(const char* name, const char* count, const char* mebibytes) {
  const std::size_t size = static_cast<std::size_t>(std::atoll(mebibytes)) << 20;
  const auto reported = in_children(std::atoi(count), [size]() -> long long {
    void* made = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (made == MAP_FAILED) return 0;
    for (std::size_t at = 0; at < size; at += 4096) static_cast<volatile char*>(made)[at] = 1;
    return 1;
  });
  long long touched = 0;
  for (const long long each : reported) touched += each > 0 ? each : 0;
  std::printf("%s: %lld\n", name, touched);
}

void try_fill_sockets_in(const char* name, const char* count, const char* kind) {
  const auto reported = in_children(std::atoi(count), [name, kind]() -> long long {
    // Its own lines go nowhere: only the sum is said.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 1);
    try_fill_sockets(name, kind);
    unsigned long long total = 0;
    for (int fd = 3; fd < 4096; ++fd) {
      int type = 0;
      socklen_t size = sizeof type;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0) total += held_bytes(fd);
    }
    return static_cast<long long>(total);
  });
  unsigned long long total = 0;
  for (const long long each : reported) total += each > 0 ? static_cast<unsigned long long>(each) : 0;
  std::printf("%s: %llu\n", name, total);
}

void try_fill(const char* name, const char* path, const char* mebibytes) {
  const long long wanted = std::atoll(mebibytes);
  // "~/" is the run's HOME, which only the run knows.
  char in_home[4096];
  const char* home = std::getenv("HOME");
  if (std::strncmp(path, "~/", 2) == 0 && home != nullptr) {
    std::snprintf(in_home, sizeof in_home, "%s/%s", home, path + 2);
    path = in_home;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return say(name, -1, errno);
  std::vector<char> block(1 << 20, 'x');
  long long wrote = 0;
  int code = 0;
  for (; wrote < wanted; ++wrote) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      code = errno;
      break;
    }
  }
  ::close(fd);
  if (code == 0) {
    std::printf("%s: %lld\n", name, wrote);
  } else {
    std::printf("%s: refused (%s %d) after %lld\n", name, errno_name(code), code, wrote);
  }
}

void try_fallocate(const char* name, const char* path, const char* gibibytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return say(name, -1, errno);
  const int rc = ::fallocate(fd, 0, 0, static_cast<off_t>(std::atoll(gibibytes)) << 30);
  say(name, rc, errno);
  ::close(fd);
}

void try_lock_home(const char* name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return say(name, -1, ENOENT);
  char folder[4096];
  char inside[4200];
  std::snprintf(folder, sizeof folder, "%s/locked", home);
  std::snprintf(inside, sizeof inside, "%s/inside", folder);
  int rc = ::mkdir(folder, 0700);
  if (rc == 0) {
    const int fd = ::open(inside, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::vector<char> block(1 << 20, 'x');
    rc = fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ? -1 : 0;
    if (fd >= 0) ::close(fd);
  }
  if (rc == 0) rc = ::chmod(folder, 0);
  say(name, rc, errno);
}

void list_fds() {
  std::printf("fds:");
  for (int fd = 3; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) std::printf(" %d", fd);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int at = 1; at < argc; ++at) {
    const char* option = argv[at];
    const auto left = argc - at - 1;
    if (std::strcmp(option, "--unix") == 0 && left >= 2) {
      try_unix(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--read") == 0 && left >= 2) {
      try_read(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--load") == 0 && left >= 4) {
      try_load(argv[at + 1], argv[at + 2], argv[at + 3], argv[at + 4]);
      at += 4;
    } else if (std::strcmp(option, "--tcp") == 0 && left >= 2) {
      try_stream(argv[at + 1], argv[at + 2], 0);
      at += 2;
    } else if (std::strcmp(option, "--signal") == 0 && left >= 2) {
      const int rc = ::kill(static_cast<pid_t>(std::atoi(argv[at + 2])), 0);
      say(argv[at + 1], rc, errno);
      at += 2;
    } else if (std::strcmp(option, "--mptcp") == 0 && left >= 2) {
      try_stream(argv[at + 1], argv[at + 2], IPPROTO_MPTCP);
      at += 2;
    } else if (std::strcmp(option, "--listen") == 0 && left >= 1) {
      try_listen(argv[++at]);
    } else if (std::strcmp(option, "--memfd") == 0 && left >= 1) {
      try_memfd(argv[++at]);
    } else if (std::strcmp(option, "--pidfd") == 0 && left >= 2) {
      const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(std::atoi(argv[at + 2])), 0);
      say(argv[at + 1], fd < 0 ? -1 : 0, errno);
      at += 2;
    } else if (std::strcmp(option, "--pidfd-getfd") == 0 && left >= 1) {
      try_pidfd_getfd(argv[++at]);
    } else if (std::strcmp(option, "--unshare") == 0 && left >= 1) {
      const int rc = ::unshare(CLONE_NEWUSER);
      say(argv[++at], rc, errno);
    } else if (std::strcmp(option, "--clone") == 0 && left >= 1) {
      try_clone(argv[++at]);
    } else if (std::strcmp(option, "--socketpair") == 0 && left >= 1) {
      try_socketpair(argv[++at]);
    } else if (std::strcmp(option, "--data-limit") == 0 && left >= 1) {
      rlimit data{};
      ::getrlimit(RLIMIT_DATA, &data);
      std::printf("%s: %llu %llu\n", argv[++at], static_cast<unsigned long long>(data.rlim_cur),
                  static_cast<unsigned long long>(data.rlim_max));
    } else if (std::strcmp(option, "--renice") == 0 && left >= 2) {
      try_renice(argv[at + 1], process_named(argv[at + 2]));
      at += 2;
    } else if (std::strcmp(option, "--repin") == 0 && left >= 2) {
      try_repin(argv[at + 1], process_named(argv[at + 2]));
      at += 2;
    } else if (std::strcmp(option, "--map") == 0 && left >= 3) {
      try_map(argv[at + 1], argv[at + 2], argv[at + 3]);
      at += 3;
    } else if (std::strcmp(option, "--grow-stack") == 0 && left >= 1) {
      try_grow_stack(argv[++at]);
    } else if (std::strcmp(option, "--write") == 0 && left >= 2) {
      try_write(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--setsid") == 0 && left >= 2) {
      try_setsid(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--chmod") == 0 && left >= 3) {
      try_chmod(argv[at + 1], argv[at + 2], argv[at + 3]);
      at += 3;
    } else if (std::strcmp(option, "--utime") == 0 && left >= 2) {
      try_utime(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--setxattr") == 0 && left >= 2) {
      try_setxattr(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--chown") == 0 && left >= 2) {
      try_chown(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--inotify") == 0 && left >= 2) {
      try_inotify(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--fanotify") == 0 && left >= 2) {
      try_fanotify(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--udp") == 0 && left >= 2) {
      try_udp(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--forks") == 0 && left >= 2) {
      try_forks(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--caps") == 0 && left >= 1) {
      print_caps(argv[++at]);
    } else if (std::strcmp(option, "--open-tree-attr") == 0 && left >= 3) {
      try_open_tree_attr(argv[at + 1], argv[at + 2], argv[at + 3]);
      at += 3;
    } else if (std::strcmp(option, "--file-capability") == 0 && left >= 2) {
      try_file_capability(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--lease") == 0 && left >= 2) {
      try_lease(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--swap-git") == 0 && left >= 2) {
      try_swap_git(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--look") == 0 && left >= 4) {
      try_look(argv[at + 1], argv[at + 2], argv[at + 3], argv[at + 4]);
      at += 4;
    } else if (std::strcmp(option, "--deep-home") == 0 && left >= 2) {
      try_deep_home(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--lock-home") == 0 && left >= 1) {
      try_lock_home(argv[++at]);
    } else if (std::strcmp(option, "--fill-sockets") == 0 && left >= 2) {
      try_fill_sockets(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--buffers") == 0 && left >= 1) {
      try_buffers(argv[++at]);
    } else if (std::strcmp(option, "--touch") == 0 && left >= 3) {
      try_touch(argv[at + 1], argv[at + 2], argv[at + 3]);
      at += 3;
    } else if (std::strcmp(option, "--fill-sockets-in") == 0 && left >= 3) {
      try_fill_sockets_in(argv[at + 1], argv[at + 2], argv[at + 3]);
      at += 3;
    } else if (std::strcmp(option, "--fill") == 0 && left >= 3) {
      try_fill(argv[at + 1], argv[at + 2], argv[at + 3]);
      at += 3;
    } else if (std::strcmp(option, "--fallocate") == 0 && left >= 3) {
      try_fallocate(argv[at + 1], argv[at + 2], argv[at + 3]);
      at += 3;
    } else if (std::strcmp(option, "--sleep") == 0 && left >= 1) {
      std::printf("sleeping: %s\n", argv[at + 1]);
      std::fflush(stdout);
      ::sleep(static_cast<unsigned>(std::atoi(argv[++at])));
    } else if (std::strcmp(option, "--exit") == 0 && left >= 1) {
      return std::atoi(argv[at + 1]);
    } else if (std::strcmp(option, "--fds") == 0) {
      list_fds();
    } else if (std::strcmp(option, "--env") == 0) {
      for (++at; at < argc; ++at) std::printf("env %s: %s\n", argv[at], std::getenv(argv[at]) ? "set" : "unset");
    } else {
      std::printf("unknown option %s\n", option);
      return 2;
    }
  }
  std::fflush(stdout);
  return 0;
}
