// The parts of a contained child's hold beside Landlock's file rules: the system-call filter,
// Landlock's network rules and private namespaces with noexec mounts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "os/landlock.h"
#include "os/namespaces.h"
#include "os/private_root.h"
#include "os/process.h"
#include "os/seccomp.h"
#include "support/files.h"
#include "support/needs.h"
#include "support/piped_run.h"
#include "support/temp_dir.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child and answers what it returned (an error number, 0 for success).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

int errno_of(int rc) { return rc < 0 ? errno : 0; }

// A TCP listener on a free loopback port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
};

int connect_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return errno_of(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
}

// A child made by a raw clone with these flags (no stack of its own: it runs on as fork's
// child would): it ends at once. 0, or the error number of the clone.
int clone_with(unsigned long flags) {
  const long pid = ::syscall(SYS_clone, flags | SIGCHLD, 0L, 0L, 0L, 0L);
  if (pid == 0) ::_exit(0);
  if (pid < 0) return errno;
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return 0;
}

int clone3_with(std::uint64_t flags) {
  struct {  // clone3's arguments as its first version has them (struct clone_args)
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
  } args{};
  args.flags = flags;
  args.exit_signal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) ::_exit(0);
  if (pid < 0) return errno;
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return 0;
}

int socketpair_of(int family, int type) {
  int pair[2];
  const int rc = ::socketpair(family, type, 0, pair);
  if (rc != 0) return errno;
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}

// Each case runs in a child that loads nothing but the filter (no ruleset, no namespaces), so the
// answer is the filter's own.
TEST(SyscallFilter, RefusesEverySocketButAnInternetOneAndTheEscapeCalls) {
  auto filter = SyscallFilter::contained();
  ASSERT_TRUE(filter.ok()) << filter.error();
  EXPECT_EQ(*filter, *SyscallFilter::contained());  // built once
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  const Case cases[] = {
      {"unix", [] { return errno_of(::socket(AF_UNIX, SOCK_STREAM, 0)); }, EACCES},
      {"unix datagram", [] { return errno_of(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }, EACCES},
      {"netlink", [] { return errno_of(::socket(AF_NETLINK, SOCK_RAW, 0)); }, EACCES},
      {"packet", [] { return errno_of(::socket(AF_PACKET, SOCK_RAW, 0)); }, EACCES},
      {"unix with high bits", [] { return errno_of(static_cast<int>(::syscall(SYS_socket, 0x100000001L, 1L, 0L))); },
       EACCES},
      // Protocols: Landlock's TCP port rules do not hold multipath TCP, nor anything but TCP.
      {"multipath tcp", [] { return errno_of(::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP)); }, EACCES},
      {"multipath tcp6", [] { return errno_of(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP)); },
       EACCES},
      {"sctp", [] { return errno_of(::socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP)); }, EACCES},
      {"icmp", [] { return errno_of(::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)); }, EACCES},
      {"tcp with high bits", [] { return errno_of(static_cast<int>(::syscall(SYS_socket, 2L, 1L, 0x100000006L))); },
       EACCES},
      {"raw inet", [] { return errno_of(::socket(AF_INET, SOCK_RAW, IPPROTO_TCP)); }, EACCES},
      {"inet sequenced packets", [] { return errno_of(::socket(AF_INET, SOCK_SEQPACKET, 0)); }, EACCES},
      {"inet", [] { return errno_of(::socket(AF_INET, SOCK_STREAM, 0)); }, 0},
      {"inet6 datagram", [] { return errno_of(::socket(AF_INET6, SOCK_DGRAM, 0)); }, 0},
      {"tcp by number", [] { return errno_of(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP)); }, 0},
      {"udp6 by number", [] { return errno_of(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)); }, 0},
      {"listen",
       [] {
         const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         return fd < 0 ? 1000 + errno : errno_of(::listen(fd, 1));
       },
       EPERM},
      // A connected pair reaches nothing outside; a datagram pair could still send to any named
      // datagram socket (sendto with an address), so only streams and sequenced packets.
      {"socketpair", [] { return socketpair_of(AF_UNIX, SOCK_STREAM); }, 0},
      {"socketpair of sequenced packets", [] { return socketpair_of(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC); }, 0},
      {"socketpair of datagrams", [] { return socketpair_of(AF_UNIX, SOCK_DGRAM); }, EACCES},
      {"socketpair of raw unix", [] { return socketpair_of(AF_UNIX, SOCK_RAW); }, EACCES},
      {"socketpair of inet", [] { return socketpair_of(AF_INET, SOCK_STREAM); }, EACCES},
      {"io_uring", [] { return errno_of(static_cast<int>(::syscall(SYS_io_uring_setup, 1, nullptr))); }, EPERM},
      {"ptrace", [] { return errno_of(static_cast<int>(::syscall(SYS_ptrace, 16 /* attach */, 1, 0, 0))); }, EPERM},
      {"unshare", [] { return errno_of(::unshare(CLONE_NEWUSER)); }, EPERM},
      {"unshare mounts", [] { return errno_of(::unshare(CLONE_NEWNS)); }, EPERM},
      {"setns", [] { return errno_of(::setns(0, CLONE_NEWNET)); }, EPERM},
      // Code that never touched the file system: a memory file, run by its descriptor.
      {"memfd_create", [] { return errno_of(static_cast<int>(::syscall(SYS_memfd_create, "x", 0))); }, EPERM},
      {"execveat",
       [] {
         char* const argv[] = {nullptr};
         return errno_of(static_cast<int>(::syscall(SYS_execveat, -1, "", argv, argv, AT_EMPTY_PATH)));
       },
       EPERM},
      {"pidfd_open", [] { return errno_of(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))); }, EPERM},
      // Namespaces by clone's flags, and clone3 (whose flags the filter cannot read) not at all:
      // the C library then falls back to clone for its threads and children.
      {"clone into a user namespace", [] { return clone_with(CLONE_NEWUSER); }, EPERM},
      {"clone into a network namespace", [] { return clone_with(CLONE_NEWNET); }, EPERM},
      {"clone into mount and pid namespaces", [] { return clone_with(CLONE_NEWNS | CLONE_NEWPID); }, EPERM},
      {"clone3 into a user namespace", [] { return clone3_with(CLONE_NEWUSER); }, ENOSYS},
      {"clone3", [] { return clone3_with(0); }, ENOSYS},
      {"clone", [] { return clone_with(0); }, 0},
      {"fork",
       [] {
         const pid_t pid = ::fork();
         if (pid == 0) ::_exit(0);
         return pid < 0 ? errno : (::waitpid(pid, nullptr, 0), 0);
       },
       0},
      {"posix_spawn",
       [] {
         pid_t pid = -1;
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         const int rc = ::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ);
         if (rc == 0) ::waitpid(pid, nullptr, 0);
         return rc;
       },
       0},
      {"thread",
       [] {
         pthread_t thread{};
         const int rc = ::pthread_create(
             &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
         if (rc == 0) ::pthread_join(thread, nullptr);
         return rc;
       },
       0},
      // The limits the host set stay: none raised or lowered, this process's or another's.
      {"setrlimit",
       [] {
         rlimit data{};
         ::getrlimit(RLIMIT_DATA, &data);
         return errno_of(static_cast<int>(::syscall(SYS_setrlimit, RLIMIT_DATA, &data)));
       },
       EPERM},
      {"prlimit",
       [] {
         rlimit files{};
         ::getrlimit(RLIMIT_NOFILE, &files);
         return errno_of(::prlimit(::getppid(), RLIMIT_NOFILE, &files, nullptr));
       },
       EPERM},
      {"getrlimit",
       [] {
         rlimit files{};
         return errno_of(::prlimit(0, RLIMIT_NOFILE, nullptr, &files));
       },
       0},
  };
  for (const auto& c : cases) {
    const int got = in_child([&] {
      if (const int code = (*filter)->load(); code != 0) return 100 + code;
      return c.call();
    });
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // A descriptor of another process is not taken, not even through a process descriptor made
  // before the filter was loaded.
  EXPECT_EQ(in_child([&] {
              const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
              if (pidfd < 0) return 200;
              if (const int code = (*filter)->load(); code != 0) return 100 + code;
              return errno_of(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 2, 0)));
            }),
            EPERM);
  // Without the filter the same Unix socket is made.
  EXPECT_EQ(in_child([] { return errno_of(::socket(AF_UNIX, SOCK_STREAM, 0)); }), 0);
}

// The calls each run's filter refuses beside the escape calls: set-id and sticky bits, watches,
// an address of its own, attributes, leases and larger socket buffers, every call outside its
// allow-list; without network no socket and no pair; without private namespaces, which would hold
// them otherwise, leaving the process group and changing owners and times.
TEST(SyscallFilter, RefusesSetIdBitsWatchesBindsAndWhatTheChoiceLeavesToIt) {
  testing::TempDir tmp;
  const std::string file = (tmp / "file").string();
  testing::put(tmp / "file", "x\n");
  struct Case {
    const char* what;
    ContainedFilterChoice choice;
    std::function<int()> call;
    int expected;
  };
  const ContainedFilterChoice full;
  const ContainedFilterChoice offline{.network = false};
  const ContainedFilterChoice bare{.private_namespaces = false};
  const auto in_own_child = [](const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  };
  const Case cases[] = {
      {"chmod 0755", full, [&] { return errno_of(::chmod(file.c_str(), 0755)); }, 0},
      {"chmod set-uid", full, [&] { return errno_of(::chmod(file.c_str(), 04755)); }, EPERM},
      {"fchmodat set-gid", full, [&] { return errno_of(::fchmodat(AT_FDCWD, file.c_str(), 02755, 0)); }, EPERM},
      {"fchmodat2 sticky", full,
       [&] { return errno_of(static_cast<int>(::syscall(452, AT_FDCWD, file.c_str(), 01755, 0))); }, EPERM},
      {"fchmod set-uid", full,
       [&] {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         return errno_of(::fchmod(fd, 04700));
       },
       EPERM},
      {"open made set-uid", full,
       [&] { return errno_of(::open((tmp / "made").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 04755)); }, EPERM},
      {"open made plain", full,
       [&] {
         const int fd = ::open((tmp / "plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
         return fd < 0 ? errno : 0;
       },
       0},
      {"openat2", full,
       [&] {
         std::uint64_t how[3] = {O_RDONLY, 0, 0};
         return errno_of(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file.c_str(), how, sizeof how)));
       },
       ENOSYS},
      {"inotify", full, [] { return errno_of(::inotify_init1(IN_CLOEXEC)); }, EPERM},
      {"fanotify", full, [] { return errno_of(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, O_RDONLY)); }, EPERM},
      {"bind udp", full,
       [] {
         const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         return fd < 0 ? 1000 + errno : errno_of(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
       },
       EACCES},
      {"udp with network", full, [] { return errno_of(::socket(AF_INET, SOCK_DGRAM, 0)); }, 0},
      {"udp without network", offline, [] { return errno_of(::socket(AF_INET, SOCK_DGRAM, 0)); }, EACCES},
      {"tcp6 without network", offline, [] { return errno_of(::socket(AF_INET6, SOCK_STREAM, 0)); }, EACCES},
      {"socketpair with network", full, [] { return socketpair_of(AF_UNIX, SOCK_STREAM); }, 0},
      {"socketpair without network", offline, [] { return socketpair_of(AF_UNIX, SOCK_STREAM); }, EACCES},
      {"a larger send buffer", full,
       [] {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         const int size = 64 << 20;
         return fd < 0 ? 1000 + errno : errno_of(::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size));
       },
       EPERM},
      {"no delay (another option)", full,
       [] {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         const int on = 1;
         return fd < 0 ? 1000 + errno : errno_of(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
       },
       0},
      {"setxattr with namespaces", full, [&] { return errno_of(::setxattr(file.c_str(), "user.x", "x", 1, 0)); },
       EPERM},
      {"lease", full,
       [&] {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         return errno_of(::fcntl(fd, F_SETLEASE, F_RDLCK));
       },
       EPERM},
      {"open_tree_attr", full, [] { return errno_of(static_cast<int>(::syscall(467, AT_FDCWD, "/", 1, nullptr, 0))); },
       EPERM},
      {"a call outside the allow-list", full,
       [] { return errno_of(static_cast<int>(::syscall(SYS_syslog, 10, 0, 0))); }, ENOSYS},
      {"a call no kernel has yet", full, [] { return errno_of(static_cast<int>(::syscall(1000, 0, 0, 0))); }, ENOSYS},
      {"setsid with namespaces", full, [&] { return in_own_child([] { return errno_of(::setsid()); }); }, 0},
      {"setsid without", bare, [&] { return in_own_child([] { return errno_of(::setsid()); }); }, EPERM},
      {"setpgid without", bare, [] { return errno_of(::setpgid(0, 0)); }, EPERM},
      {"chown with namespaces", full, [&] { return errno_of(::chown(file.c_str(), ::getuid(), ::getgid())); }, 0},
      {"chown without", bare, [&] { return errno_of(::chown(file.c_str(), ::getuid(), ::getgid())); }, EPERM},
      {"utimensat without", bare, [&] { return errno_of(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0)); }, EPERM},
      {"setxattr without", bare, [&] { return errno_of(::setxattr(file.c_str(), "user.x", "x", 1, 0)); }, EPERM},
      {"chmod 0755 without", bare, [&] { return errno_of(::chmod(file.c_str(), 0755)); }, 0},
  };
  for (const auto& c : cases) {
    auto filter = SyscallFilter::contained(c.choice);
    ASSERT_TRUE(filter.ok()) << filter.error();
    const int got = in_child([&] {
      if (const int code = (*filter)->load(); code != 0) return 100 + code;
      return c.call();
    });
    EXPECT_EQ(got, c.expected) << c.what;
  }
  EXPECT_NE(*SyscallFilter::contained(offline), *SyscallFilter::contained(full));
  EXPECT_EQ(fs::status(tmp / "file").permissions() & fs::perms::set_uid, fs::perms::none);
}

TEST(LandlockNetwork, OnlyTheAllowedPortsCanBeConnectedToAndNothingBound) {
  VELKOR_NEED_LANDLOCK(landlock_abi(), landlock_unavailable_reason());
  if (landlock_abi() < 4) GTEST_SKIP() << "this kernel's Landlock has no network rules (ABI " << landlock_abi() << ")";
  const Listener allowed;
  const Listener other;
  ASSERT_NE(allowed.port, 0);
  ASSERT_NE(other.port, 0);
  auto rules = LandlockRuleset::create(true);
  ASSERT_TRUE(rules.ok()) << rules.error();
  ASSERT_TRUE(rules->handles_network());
  ASSERT_TRUE(rules->allow_tcp_connect(allowed.port).ok());
  const auto confined = [&](const std::function<int()>& body) {
    return in_child([&] {
      if (const int code = enter_landlock_ruleset(rules->fd()); code != 0) return 100 + code;
      return body();
    });
  };
  EXPECT_EQ(confined([&] { return connect_tcp(allowed.port); }), 0);
  EXPECT_EQ(confined([&] { return connect_tcp(other.port); }), EACCES);
  EXPECT_EQ(confined([] {
              const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
              sockaddr_in address{};
              address.sin_family = AF_INET;
              address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              return errno_of(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
            }),
            EACCES);
  // A ruleset that does not handle the network leaves it alone.
  auto plain = LandlockRuleset::create();
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->handles_network());
  EXPECT_TRUE(plain->allow_tcp_connect(1).ok());
  EXPECT_EQ(in_child([&] {
              if (enter_landlock_ruleset(plain->fd()) != 0) return 99;
              return connect_tcp(other.port);
            }),
            0);
}

// What a child answers when a step before the call under test failed.
constexpr int kSetUpFailed = 250;

// Sets a priority to the value it has: refused only by the filter, which judges whose it is.
int renice(int which, id_t who) {
  errno = 0;
  const int now = ::getpriority(which, who);
  if (now == -1 && errno != 0) return kSetUpFailed;
  return errno_of(::setpriority(which, who, now));
}

int repin(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return kSetUpFailed;
  return errno_of(::sched_setaffinity(pid, sizeof set, &set));
}

int reschedule(pid_t pid) {
  sched_param param{};
  const int policy = ::sched_getscheduler(pid);
  if (policy < 0 || ::sched_getparam(pid, &param) != 0) return kSetUpFailed;
  return errno_of(::sched_setscheduler(pid, policy, &param));
}

int reprioritise_io(pid_t pid) {
  constexpr long kWhoProcess = 1;  // IOPRIO_WHO_PROCESS
  const long now = ::syscall(SYS_ioprio_get, kWhoProcess, static_cast<long>(pid));
  if (now < 0) return kSetUpFailed;
  return errno_of(static_cast<int>(::syscall(SYS_ioprio_set, kWhoProcess, static_cast<long>(pid), now)));
}

// A mapping of `size` bytes by the system call itself (no sanitizer in between), unmapped again.
int map_memory(std::size_t size, int flags, int fd = -1) {
  void* at = reinterpret_cast<void*>(::syscall(SYS_mmap, nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0));
  if (at == MAP_FAILED) return errno;
  ::munmap(at, size);
  return 0;
}

// Other processes' scheduling and memory, and memory the data bound does not count. Each case
// runs under the filter alone; those a plain process of the same user may do are run without it
// too, so a refusal is the filter's own. The parent the child reaches is this test's process.
TEST(SyscallFilter, TouchesNoOtherProcessAndMapsNoMemoryTheDataBoundMisses) {
  auto filter = SyscallFilter::contained();
  ASSERT_TRUE(filter.ok()) << filter.error();
  testing::TempDir tmp;
  const fs::path mapped = tmp / "mapped";
  testing::put(mapped, std::string(8192, 'x'));
  constexpr std::size_t kThreeGiB = std::size_t{3} << 30;
  struct Case {
    const char* what;
    std::function<int()> call;
    int filtered;
    std::optional<int> unfiltered;  // none: not tried without the filter (it would change others)
  };
  const Case cases[] = {
      {"setpriority of the parent", [] { return renice(PRIO_PROCESS, static_cast<id_t>(::getppid())); }, EPERM, 0},
      {"setpriority of pid 1", [] { return renice(PRIO_PROCESS, 1); }, EPERM, std::nullopt},
      {"setpriority of itself by its id", [] { return renice(PRIO_PROCESS, static_cast<id_t>(::getpid())); }, EPERM, 0},
      {"setpriority of itself", [] { return renice(PRIO_PROCESS, 0); }, 0, 0},
      {"setpriority of its process group", [] { return renice(PRIO_PGRP, 0); }, EPERM, std::nullopt},
      {"setpriority of its user", [] { return renice(PRIO_USER, 0); }, EPERM, std::nullopt},
      {"nice",
       [] {
         errno = 0;
         return ::nice(1) == -1 && errno != 0 ? errno : 0;
       },
       0, 0},
      {"sched_setaffinity of the parent", [] { return repin(::getppid()); }, EPERM, 0},
      {"sched_setaffinity of pid 1", [] { return repin(1); }, EPERM, std::nullopt},
      {"sched_setaffinity of itself", [] { return repin(0); }, 0, 0},
      {"sched_setscheduler of the parent", [] { return reschedule(::getppid()); }, EPERM, 0},
      {"sched_setscheduler of itself", [] { return reschedule(0); }, 0, 0},
      {"sched_setparam of the parent",
       [] {
         sched_param param{};
         if (::sched_getparam(::getppid(), &param) != 0) return kSetUpFailed;
         return errno_of(::sched_setparam(::getppid(), &param));
       },
       EPERM, 0},
      {"ioprio_set of the parent", [] { return reprioritise_io(::getppid()); }, EPERM, 0},
      {"ioprio_set of itself", [] { return reprioritise_io(0); }, 0, 0},
      {"migrate_pages",
       [] {
         unsigned long nodes = 1;
         return errno_of(static_cast<int>(::syscall(SYS_migrate_pages, ::getppid(), 64, &nodes, &nodes)));
       },
       EPERM, std::nullopt},
      {"move_pages",
       [] {
         return errno_of(static_cast<int>(::syscall(SYS_move_pages, ::getppid(), 0, nullptr, nullptr, nullptr, 0)));
       },
       EPERM, std::nullopt},
      {"kcmp",
       [] { return errno_of(static_cast<int>(::syscall(SYS_kcmp, ::getpid(), ::getppid(), 0 /* KCMP_FILE */, 0, 0))); },
       EPERM, std::nullopt},
      {"shmget", [] { return errno_of(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)); }, EPERM, std::nullopt},
      {"shmat", [] { return ::shmat(0, nullptr, SHM_RDONLY) == reinterpret_cast<void*>(-1) ? errno : 0; }, EPERM,
       std::nullopt},
      {"mq_open", [] { return errno_of(::mq_open("/velkor-probe", O_RDONLY)); }, EPERM, std::nullopt},
      // Memory: shared anonymous and grows-down mappings lie outside RLIMIT_DATA.
      {"3 GiB shared anonymous", [] { return map_memory(kThreeGiB, MAP_SHARED | MAP_ANONYMOUS); }, EPERM, 0},
      {"a page shared anonymous", [] { return map_memory(4096, MAP_SHARED | MAP_ANONYMOUS); }, EPERM, 0},
      {"shared validated anonymous", [] { return map_memory(4096, MAP_SHARED_VALIDATE | MAP_ANONYMOUS); }, EPERM,
       std::nullopt},  // refused by kernels that take no validated anonymous mapping (EINVAL)
      {"grows down", [] { return map_memory(1 << 20, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN); }, EPERM, 0},
      {"private anonymous", [] { return map_memory(1 << 20, MAP_PRIVATE | MAP_ANONYMOUS); }, 0, 0},
      {"mremap",
       [] {
         void* at = reinterpret_cast<void*>(
             ::syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
         if (at == MAP_FAILED) return kSetUpFailed;
         return ::syscall(SYS_mremap, at, 4096, 1 << 20, MREMAP_MAYMOVE) == -1 ? errno : 0;
       },
       EPERM, 0},
      {"private anonymous stack", [] { return map_memory(1 << 20, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK); }, 0, 0},
      {"a shared file",
       [&] {
         const UniqueFd fd(::open(mapped.c_str(), O_RDWR | O_CLOEXEC));
         return fd.valid() ? map_memory(8192, MAP_SHARED, fd.get()) : kSetUpFailed;
       },
       0, 0},
  };
  for (const auto& c : cases) {
    const int got = in_child([&] {
      if (const int code = (*filter)->load(); code != 0) return 100 + code;
      return c.call();
    });
    EXPECT_EQ(got, c.filtered) << c.what;
    if (c.unfiltered) {
      EXPECT_EQ(in_child(c.call), *c.unfiltered) << c.what << ", without the filter";
    }
  }
}

#define SKIP_WITHOUT_NAMESPACES()             \
  VELKOR_NEED(private_namespaces_available(), \
              "this host may not make private namespaces: " + private_namespaces_unavailable_reason(), false)

struct SandboxFinished {
  std::string out;
  std::string err;
  int status = -1;
};

SandboxFinished run_child(const std::vector<std::string>& argv, const PipedSpawnOptions& options) {
  const testing::PipedRun run = testing::run_piped_to_end(argv, options);
  SandboxFinished done{run.out, run.err, -1};
  if (run.started && WIFEXITED(run.wait_status)) done.status = WEXITSTATUS(run.wait_status);
  return done;
}

TEST(PrivateNamespaces, FilesInTheNoexecFoldersCannotRunNotEvenThroughTheLoader) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir tmp;
  fs::create_directories(tmp / "work" / "sub");
  const auto touch = program_on_path("touch");
  ASSERT_TRUE(touch.has_value());
  const auto loader = program_interpreter(*touch);
  ASSERT_TRUE(loader.has_value());
  fs::copy_file(*touch, tmp / "work" / "payload");
  fs::permissions(tmp / "work" / "payload", fs::perms::owner_all);
  const fs::path work = fs::canonical(tmp / "work");
  const std::string sub = (work / "sub").string();
  const UniqueFd cwd(::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const NamespacePlan plan = plan_private_namespaces({work}, true, sub);
  PipedSpawnOptions options;
  options.cwd_fd = cwd.get();
  options.namespaces = &plan;
  // The loader maps the copy of touch and fails; run by itself the copy does not start; the
  // working folder is the one held, on the noexec mount.
  const std::string script = loader->string() +
                             " ../payload made-by-loader; ../payload made-directly; pwd; "
                             "grep -c noexec /proc/self/mountinfo >/dev/null && echo listed";
  const SandboxFinished done = run_child({"sh", "-c", script}, options);
  EXPECT_FALSE(fs::exists(work / "sub" / "made-by-loader")) << done.err;
  EXPECT_FALSE(fs::exists(work / "sub" / "made-directly")) << done.err;
  EXPECT_EQ(done.out, sub + "\nlisted\n") << done.err;
  EXPECT_NE(done.err.find("Permission denied"), std::string::npos) << done.err;
  // Without the plan both start, so the refusals above are the mount's.
  const SandboxFinished open = run_child({"sh", "-c", script}, {.cwd = sub});
  EXPECT_TRUE(fs::exists(work / "sub" / "made-by-loader")) << open.err;
  EXPECT_TRUE(fs::exists(work / "sub" / "made-directly")) << open.err;
}

// What is bound read-only can be neither written nor replaced nor removed, what lies beside it
// can; a path gone before the child starts is passed over.
TEST(PrivateNamespaces, ReadOnlyPathsCannotBeWrittenReplacedOrRemoved) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir tmp;
  testing::put(tmp / "work" / "hooks" / "pre-commit", "kept\n");
  testing::put(tmp / "work" / "info" / "exclude", "kept\n");
  const fs::path work = fs::canonical(tmp / "work");
  const UniqueFd cwd(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  NamespacePlan plan = plan_private_namespaces({work}, false, work.string());
  plan.read_only = {(work / "hooks").string(), (work / "info" / "exclude").string(), (work / "gone").string()};
  PipedSpawnOptions options;
  options.cwd_fd = cwd.get();
  options.namespaces = &plan;
  const std::string script =
      "echo x > hooks/post-commit; echo x >> hooks/pre-commit; rm -f hooks/pre-commit; "
      "echo x >> info/exclude; echo x > info/new && mv info/new info/exclude; rm -f info/exclude; "
      "echo x > info/sparse-checkout && echo wrote beside";
  const SandboxFinished done = run_child({"sh", "-c", script}, options);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "wrote beside\n") << done.err;
  EXPECT_NE(done.err.find("Read-only file system"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(work / "hooks" / "post-commit"));
  EXPECT_EQ(testing::slurp(work / "hooks" / "pre-commit"), "kept\n");
  EXPECT_EQ(testing::slurp(work / "info" / "exclude"), "kept\n");
  EXPECT_EQ(testing::slurp(work / "info" / "sparse-checkout"), "x\n");
  // Outside the child's namespace nothing is bound: the same writes land.
  const SandboxFinished open = run_child({"sh", "-c", script}, {.cwd = work.string()});
  EXPECT_TRUE(fs::exists(work / "hooks" / "post-commit")) << open.err;
  EXPECT_FALSE(fs::exists(work / "info" / "exclude")) << open.err;
}

// A pinned folder or file is a mount point of the child's namespace: it cannot be moved aside or
// removed, so none is swapped for another, while what is in it stays writable.
TEST(PrivateNamespaces, PinnedPathsCannotBeMovedOrRemovedButStayWritable) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir tmp;
  testing::put(tmp / "work" / ".git" / "HEAD", "kept\n");
  testing::put(tmp / "work" / "lib" / ".git", "gitdir: ../.git\n");
  const fs::path work = fs::canonical(tmp / "work");
  const UniqueFd cwd(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  NamespacePlan plan = plan_private_namespaces({work}, false, work.string());
  plan.pinned = {(work / ".git").string(), (work / "lib" / ".git").string(), (work / "gone").string()};
  PipedSpawnOptions options;
  options.cwd_fd = cwd.get();
  options.namespaces = &plan;
  const std::string script =
      "mv .git .git-moved; rm -rf .git; mv lib/.git lib/moved; rm -f lib/.git; "
      "echo x > .git/HEAD && echo x > .git/config && echo wrote inside";
  const SandboxFinished done = run_child({"sh", "-c", script}, options);
  EXPECT_EQ(done.out, "wrote inside\n") << done.err;
  EXPECT_NE(done.err.find("busy"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(work / ".git-moved"));
  EXPECT_FALSE(fs::exists(work / "lib" / "moved"));
  EXPECT_EQ(testing::slurp(work / ".git" / "HEAD"), "x\n");
  EXPECT_EQ(testing::slurp(work / "lib" / ".git"), "gitdir: ../.git\n");
}

TEST(PrivateNamespaces, AnOwnNetworkReachesNoLoopbackServiceAndAMovedFolderIsNotEntered) {
  SKIP_WITHOUT_NAMESPACES();
  const Listener listener;
  ASSERT_NE(listener.port, 0);
  testing::TempDir tmp;
  fs::create_directories(tmp / "work" / "sub");
  const fs::path work = fs::canonical(tmp / "work");
  const std::string sub = (work / "sub").string();
  const UniqueFd cwd(::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // bash's /dev/tcp is not needed: the loopback device is down, so the connect fails at once.
  const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port) + " && echo connected";
  for (const bool own : {true, false}) {
    const NamespacePlan plan = plan_private_namespaces({work}, own, sub);
    PipedSpawnOptions options;
    options.cwd_fd = cwd.get();
    options.namespaces = &plan;
    const SandboxFinished done = run_child({"bash", "-c", connect}, options);
    EXPECT_EQ(done.out, own ? "" : "connected\n") << done.err;
  }
  // A folder renamed after it was opened is not entered by its old path's new holder.
  fs::rename(work / "sub", work / "gone");
  fs::create_directories(work / "sub");
  const NamespacePlan plan = plan_private_namespaces({work}, false, sub);
  PipedSpawnOptions options;
  options.cwd_fd = cwd.get();
  options.namespaces = &plan;
  const SandboxFinished moved = run_child({"true"}, options);
  EXPECT_EQ(moved.err, std::strerror(ESTALE));
}

// The process bound holds in the run's own user namespace for a host that is not root (the kernel
// never holds root to it), and counts the run's processes alone: the run starts no more than the
// bound, whatever the user runs elsewhere. Run as root, the step runs as an unprivileged user.
TEST(PrivateNamespaces, ARunStartsNoMoreProcessesThanItsBound) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir tmp;
  fs::create_directories(tmp / "work");
  fs::permissions(tmp.path(), fs::perms::all);
  fs::permissions(tmp / "work", fs::perms::all);
  const fs::path work = fs::canonical(tmp / "work");
  constexpr int kBound = 8;
  // Each started sleeper says so; the shell stops at the first fork refused.
  const std::string script =
      "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do "
      "sleep 300 </dev/null >/dev/null 2>&1 & echo started; done";
  const int started = in_child([&] {
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                            ::setresuid(65534, 65534, 65534) != 0)) {
      return 200;
    }
    // A change of user leaves the process undumpable, its /proc files root's: the child could not
    // write its own user map.
    ::prctl(PR_SET_DUMPABLE, 1);
    const UniqueFd cwd(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    NamespacePlan plan = plan_private_namespaces({work}, false, work.string());
    plan.own_processes = true;
    plan.process_limit = kBound;
    PipedSpawnOptions options;
    options.cwd_fd = cwd.get();
    options.namespaces = &plan;
    const SandboxFinished done = run_child({"sh", "-c", script}, options);
    int lines = 0;
    for (const char c : done.out) lines += c == '\n' ? 1 : 0;
    return lines;
  });
  ASSERT_NE(started, 200) << "could not become an unprivileged user";
  // The shell is one of the bound's processes.
  EXPECT_GE(started, 1);
  EXPECT_LT(started, kBound);
}

// A child made the first process of its own PID namespace takes everything it started with it,
// a new session too, before its parent reaps it; everything outside the folders it was given is
// read-only to it, modes and times included, while those folders stay writable.
TEST(PrivateNamespaces, OwnProcessesEndWithTheChildAndEverythingElseIsReadOnly) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir tmp;
  fs::create_directories(tmp / "work");
  testing::put(tmp / "outside", "kept\n");
  fs::permissions(tmp / "outside", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path work = fs::canonical(tmp / "work");
  const fs::path outside = fs::canonical(tmp / "outside");
  const UniqueFd cwd(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  NamespacePlan plan = plan_private_namespaces({work}, false, work.string());
  plan.own_processes = true;
  plan.read_only_elsewhere = true;
  PipedSpawnOptions options;
  options.cwd_fd = cwd.get();
  options.namespaces = &plan;
  // The sleeper is named by a number no other process uses.
  const std::string marker = std::to_string(86000 + ::getpid() % 400);
  const std::string script = "setsid sleep " + marker + " </dev/null >/dev/null 2>&1 & echo $$; chmod 777 " +
                             outside.string() + "; touch -d @0 " + outside.string() + "; echo x > " + outside.string() +
                             "; echo made > mine && chmod 755 mine && echo wrote";
  const SandboxFinished done = run_child({"sh", "-c", script}, options);
  EXPECT_EQ(done.out, "1\nwrote\n") << done.err;
  EXPECT_NE(done.err.find("Read-only file system"), std::string::npos) << done.err;
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::slurp(outside), "kept\n");
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 0);
  EXPECT_EQ(fs::status(work / "mine").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Reaped, the child left nothing running: the sleeper in its own session went with it.
  for (const auto& process : list_processes()) {
    std::ifstream cmdline("/proc/" + std::to_string(process.pid) + "/cmdline", std::ios::binary);
    std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(words.find(std::string("sleep") + '\0' + marker), std::string::npos) << process.pid;
  }
  // A child that is not the first process of a PID namespace does not enter a plan asking for one.
  EXPECT_EQ(in_child([&] { return enter_private_namespaces(plan, -1); }), EINVAL);
}

// A root of the child's own holds what it names, /usr, the devices and its own folders, each at
// its place; nothing else of the machine is there, not even by name; it cannot be written, while
// its own folders can.
TEST(PrivateNamespaces, ARootOfItsOwnHoldsWhatItNamesAndNothingElse) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir tmp;
  fs::create_directories(tmp / "work");
  testing::put(tmp / "outside" / "file", "secret\n");
  fs::create_symlink("file", tmp / "outside" / "link");
  const fs::path work = fs::canonical(tmp / "work");
  const fs::path outside = fs::canonical(tmp / "outside");
  const UniqueFd cwd(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  NamespacePlan plan = plan_private_namespaces({work}, false, work.string());
  plan.own_processes = true;
  plan.own_proc = true;
  plan.read_only_elsewhere = true;
  auto root = plan_private_root({"/etc/passwd"}, plan.noexec_folders);
  ASSERT_TRUE(root.ok()) << root.error();
  plan.root = std::move(*root);
  PipedSpawnOptions options;
  options.cwd_fd = cwd.get();
  options.namespaces = &plan;
  const std::string script = "for p in /etc/passwd /etc/shadow /home /var /dev/null /dev/fd/0 /proc/1/status " +
                             outside.string() + "/file " + outside.string() +
                             "/link; do "
                             "if [ -e $p ] || [ -L $p ]; then echo \"$p seen\"; else echo \"$p unseen\"; fi; done; "
                             "ls /etc; echo x > /dev/null && echo null; mkdir /made || echo root read-only; "
                             "echo x > /usr/made || echo usr read-only; echo mine > mine && echo wrote";
  const SandboxFinished done = run_child({"sh", "-c", script}, options);
  const std::string expected =
      "/etc/passwd seen\n/etc/shadow unseen\n/home unseen\n/var unseen\n/dev/null seen\n"
      "/dev/fd/0 seen\n/proc/1/status seen\n" +
      outside.string() + "/file unseen\n" + outside.string() +
      "/link unseen\npasswd\nnull\nroot read-only\nusr read-only\nwrote\n";
  EXPECT_EQ(done.out, expected) << done.err;
  EXPECT_EQ(testing::slurp(work / "mine"), "mine\n");
  EXPECT_FALSE(fs::exists("/made"));
}

// The plan follows each path as the kernel would: the links on the way are made as the host has
// them, what they lead to is bound once, and nothing within a folder bound whole, or within the
// child's own folders, is bound again.
TEST(PrivateRoot, LinksOnTheWayAreMadeAndEachPathIsBoundOnce) {
  testing::TempDir tmp;
  testing::put(tmp / "real" / "inner" / "file", "x\n");
  testing::put(tmp / "own" / "kept", "x\n");
  const fs::path top = fs::canonical(tmp.path());
  fs::create_directory_symlink("real/inner", top / "alias");
  fs::create_symlink(top / "alias" / "file", top / "absolute");
  const auto root = plan_private_root(
      {top / "absolute", top / "real" / "inner" / "file", top / "own" / "kept", top / "missing", "/usr/bin"},
      {(top / "own").string()});
  ASSERT_TRUE(root.ok()) << root.error();
  const auto has = [](const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  };
  EXPECT_TRUE(has(root->read_only, "/usr"));
  EXPECT_FALSE(has(root->read_only, "/usr/bin"));
  EXPECT_EQ(std::count(root->read_only.begin(), root->read_only.end(), (top / "real" / "inner" / "file").string()), 1);
  EXPECT_FALSE(has(root->read_only, (top / "own" / "kept").string()));
  EXPECT_FALSE(has(root->read_only, (top / "missing").string()));
  EXPECT_TRUE(has(root->devices, "/dev/null"));
  const auto link = [&](const std::string& path) {
    for (const auto& [at, target] : root->links) {
      if (at == path) return target;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(link((top / "absolute").string()), (top / "alias" / "file").string());
  EXPECT_EQ(link((top / "alias").string()), "real/inner");
  EXPECT_EQ(link("/dev/fd"), "/proc/self/fd");
  if (fs::is_symlink("/lib")) {
    EXPECT_EQ(link("/lib"), fs::read_symlink("/lib").string());
  }
}

#ifdef VELKOR_TEST_HOOKS
// A try that failed is not the host's answer for its life: the next ask tries again. A failure
// that may pass, on a system that allows them, says they are expected but missing for now.
TEST(PrivateNamespaces, AFailedTryIsTriedAgainAndAPassingOneIsToldApart) {
  SKIP_WITHOUT_NAMESPACES();
  struct Restore {
    ~Restore() { fail_namespace_probes_for_testing(0, 0); }
  } restore;
  struct Case {
    int code;
    NamespaceSupport first;
  };
  const Case cases[] = {{EAGAIN, NamespaceSupport::kFailedNow},  {ENOMEM, NamespaceSupport::kFailedNow},
                        {EMFILE, NamespaceSupport::kFailedNow},  {ENOSPC, NamespaceSupport::kFailedNow},
                        {EPERM, NamespaceSupport::kUnavailable}, {EACCES, NamespaceSupport::kUnavailable},
                        {EINVAL, NamespaceSupport::kUnavailable}};
  for (const auto& c : cases) {
    fail_namespace_probes_for_testing(1, c.code);
    const NamespaceProbe first = probe_private_namespaces();
    EXPECT_EQ(first.support, c.first) << c.code;
    // ENOSPC where namespaces are allowed is a limit reached, named with its remedy, not a disk.
    if (c.code == ENOSPC) {
      EXPECT_TRUE(first.reason.starts_with("the system's limit of namespaces is reached (user.max_user_namespaces is "))
          << first.reason;
    } else {
      EXPECT_EQ(first.reason, std::strerror(c.code));
    }
    const NamespaceProbe next = probe_private_namespaces();
    EXPECT_EQ(next.support, NamespaceSupport::kAvailable) << c.code;
    EXPECT_EQ(next.reason, "");
  }
}
#endif

}  // namespace
}  // namespace velkor::os
