#include "os/seccomp.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "os/unique_fd.h"

namespace velkor::os {
namespace {

struct ContextDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextDeleter>;

std::string text_of(int rc) { return std::strerror(rc < 0 ? -rc : rc); }

// A comparison of one of a call's arguments, as SCMP_A0 and its kin make it: those macros expand
// to a C compound literal, which C++ compilers accept only as an extension. Every comparison is of
// the whole 64-bit register: a value with high bits set matches none of the small values allowed
// below and is refused, whatever the kernel would have read from its low half.
constexpr scmp_arg_cmp argument(unsigned index, scmp_compare op, std::uint64_t value, std::uint64_t mask = 0) {
  return op == SCMP_CMP_MASKED_EQ ? scmp_arg_cmp{.arg = index, .op = op, .datum_a = mask, .datum_b = value}
                                  : scmp_arg_cmp{.arg = index, .op = op, .datum_a = value, .datum_b = 0};
}

// Calls no program needs to run git, each a way out of the sandbox: io_uring performs socket and
// file operations that the filter never sees; tracing, reading another process's memory or taking
// its descriptors; changing mounts or namespaces, which could undo the mounts the child was given;
// listening for connections; running code from a memory file (memfd_create, execveat), which
// never touches the noexec mounts; changing resource limits, the child's own (its memory bound)
// or those of another process of the same user, the host among them; moving another process's
// memory between nodes or comparing its resources (migrate_pages, move_pages, kcmp); advising on
// or reaping another process's memory through a process descriptor; growing a mapping by mremap,
// which takes a piece of the stack (grows down, never counted as data) to any size, while the C
// library's realloc, its one user, copies into a new block when mremap fails; and System V and POSIX
// message queues, semaphores and shared memory, which reach every process of the user on the
// machine and whose memory outlives the run and lies outside the data bound.
constexpr int kRefusedCalls[] = {SCMP_SYS(io_uring_setup),
                                 SCMP_SYS(io_uring_enter),
                                 SCMP_SYS(io_uring_register),
                                 SCMP_SYS(ptrace),
                                 SCMP_SYS(process_vm_readv),
                                 SCMP_SYS(process_vm_writev),
                                 SCMP_SYS(pidfd_open),
                                 SCMP_SYS(pidfd_getfd),
                                 SCMP_SYS(mount),
                                 SCMP_SYS(umount2),
                                 SCMP_SYS(pivot_root),
                                 SCMP_SYS(chroot),
                                 SCMP_SYS(setns),
                                 SCMP_SYS(unshare),
                                 SCMP_SYS(open_tree),
                                 SCMP_SYS(move_mount),
                                 SCMP_SYS(fsopen),
                                 SCMP_SYS(fsconfig),
                                 SCMP_SYS(fsmount),
                                 SCMP_SYS(fspick),
                                 SCMP_SYS(mount_setattr),
                                 SCMP_SYS(listen),
                                 SCMP_SYS(memfd_create),
                                 SCMP_SYS(execveat),
                                 SCMP_SYS(setrlimit),
                                 SCMP_SYS(bpf),
                                 SCMP_SYS(userfaultfd),
                                 SCMP_SYS(perf_event_open),
                                 SCMP_SYS(keyctl),
                                 SCMP_SYS(add_key),
                                 SCMP_SYS(request_key),
                                 SCMP_SYS(migrate_pages),
                                 SCMP_SYS(move_pages),
                                 SCMP_SYS(kcmp),
                                 SCMP_SYS(process_madvise),
                                 SCMP_SYS(process_mrelease),
                                 SCMP_SYS(mremap),
                                 SCMP_SYS(shmget),
                                 SCMP_SYS(shmat),
                                 SCMP_SYS(shmctl),
                                 SCMP_SYS(shmdt),
                                 SCMP_SYS(msgget),
                                 SCMP_SYS(msgsnd),
                                 SCMP_SYS(msgrcv),
                                 SCMP_SYS(msgctl),
                                 SCMP_SYS(semget),
                                 SCMP_SYS(semop),
                                 SCMP_SYS(semtimedop),
                                 SCMP_SYS(semctl),
                                 SCMP_SYS(mq_open),
                                 SCMP_SYS(mq_unlink),
                                 SCMP_SYS(mq_timedsend),
                                 SCMP_SYS(mq_timedreceive),
                                 SCMP_SYS(mq_notify),
                                 SCMP_SYS(mq_getsetattr)};

// Calls that change how another process is scheduled, each taking the process's id as its first
// argument, 0 meaning the caller: a run may change its own, never another's (its parent, pid 1,
// any process of the same user). A filter cannot know the caller's id after a fork, so "its own"
// is the id 0 alone.
constexpr int kOwnProcessOnlyCalls[] = {SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_setscheduler),
                                        SCMP_SYS(sched_setparam), SCMP_SYS(sched_setattr)};

// mmap's flags as its fourth argument holds them: the mapping's type (private, shared, shared and
// validated) and whether it is anonymous.
constexpr std::uint64_t kMapTypeMask = 0x0f;  // MAP_TYPE

// The flags by which clone makes a process in new namespaces.
constexpr std::uint64_t kNamespaceFlags[] = {CLONE_NEWNS,   CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                             CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET};

constexpr std::uint64_t kSocketTypeMask = 0xf;  // SOCK_TYPE_MASK: the type without its flags

// Calls newer than the C library's headers, by the numbers they have on every architecture.
constexpr int kFchmodat2 = 452;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;
constexpr int kFileSetattr = 469;

// The calls that take a file's mode, with the index of the mode among their arguments: one with
// a set-id or sticky bit (07000) is refused, so no program of the run's making is set-id where the
// child's nosuid mounts do not reach (the host's own mount namespace).
struct ModeArgument {
  int call;
  unsigned index;
};
const std::array<ModeArgument, 9> kModeCalls = {{{SCMP_SYS(chmod), 1},
                                                 {SCMP_SYS(fchmod), 1},
                                                 {SCMP_SYS(fchmodat), 2},
                                                 {kFchmodat2, 2},
                                                 {SCMP_SYS(open), 2},
                                                 {SCMP_SYS(openat), 3},
                                                 {SCMP_SYS(creat), 1},
                                                 {SCMP_SYS(mknod), 1},
                                                 {SCMP_SYS(mknodat), 2}}};
constexpr std::uint64_t kSpecialModeBits[] = {04000, 02000, 01000};

// Watches on files and folders: another process's opening and reading of the user's files would
// be seen (inotify, fanotify). git on Linux needs none.
constexpr int kWatchCalls[] = {SCMP_SYS(inotify_init), SCMP_SYS(inotify_init1), SCMP_SYS(inotify_add_watch),
                               SCMP_SYS(fanotify_init), SCMP_SYS(fanotify_mark)};

// What private namespaces hold when there are any, refused outright when there are none: leaving
// the child's process group (the run is then ended as that group), and changing an owner or a
// time, which Landlock does not cover and which the read-only mounts would refuse outside the
// workspace (git itself does none of these but freshen an object's time, which it writes again
// when that fails).
constexpr int kWithoutNamespacesCalls[] = {SCMP_SYS(setsid),    SCMP_SYS(setpgid),  SCMP_SYS(chown), SCMP_SYS(fchown),
                                           SCMP_SYS(lchown),    SCMP_SYS(fchownat), SCMP_SYS(utime), SCMP_SYS(utimes),
                                           SCMP_SYS(futimesat), SCMP_SYS(utimensat)};

// Setting or removing an extended attribute, of any name: a filter cannot read the name, which
// lies in memory, and git sets none. So no file of the run's carries a capability
// (security.capability), a security label or a trusted attribute, whoever runs the host.
constexpr int kAttributeWriteCalls[] = {SCMP_SYS(setxattr),    SCMP_SYS(lsetxattr),    SCMP_SYS(fsetxattr),
                                        SCMP_SYS(removexattr), SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr),
                                        kSetxattrat,           kRemovexattrat,         kFileSetattr};

// Calls newer than the C library's headers that reach mounts: open_tree_attr clones a tree of
// mounts with its attributes changed (a read-only one made writable).
constexpr int kOpenTreeAttr = 467;

// fcntl's commands that hold another process's opening of a file (a lease), watch a folder
// (dnotify), or raise a pipe's buffer (memory outside the data bound).
constexpr std::uint64_t kRefusedFcntlCommands[] = {F_SETLEASE, F_NOTIFY, F_SETPIPE_SZ};

// The socket options that raise a socket's buffers past the system's default: memory no bound of
// the process counts.
constexpr std::uint64_t kBufferOptions[] = {SO_SNDBUF, SO_RCVBUF, SO_SNDBUFFORCE, SO_RCVBUFFORCE};

// The calls git, its helpers (remote-http with libcurl and its resolver thread, ssh) and the C
// library make, and nothing else: every other call, known now or added to the kernel later, is
// refused with ENOSYS, as a kernel without it would answer, by a filter of its own beneath the one
// that refuses by argument. Those named above stay refused by the other filter too, with its
// errors. Of an architecture's calls only its own: libseccomp leaves out names the native one lacks.
constexpr int kAllowedCalls[] = {
    // files and folders
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64), SCMP_SYS(pwrite64),
    SCMP_SYS(preadv), SCMP_SYS(pwritev), SCMP_SYS(preadv2), SCMP_SYS(pwritev2), SCMP_SYS(open), SCMP_SYS(openat),
    SCMP_SYS(creat), SCMP_SYS(close), SCMP_SYS(close_range), SCMP_SYS(lseek), SCMP_SYS(stat), SCMP_SYS(fstat),
    SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(statfs), SCMP_SYS(fstatfs), SCMP_SYS(access),
    SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents),
    SCMP_SYS(getdents64), SCMP_SYS(getcwd), SCMP_SYS(chdir), SCMP_SYS(fchdir), SCMP_SYS(mkdir), SCMP_SYS(mkdirat),
    SCMP_SYS(rmdir), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
    SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(chmod), SCMP_SYS(fchmod),
    SCMP_SYS(fchmodat), kFchmodat2, SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown), SCMP_SYS(fchownat),
    SCMP_SYS(truncate), SCMP_SYS(ftruncate), SCMP_SYS(fsync), SCMP_SYS(fdatasync), SCMP_SYS(sync_file_range),
    SCMP_SYS(fallocate), SCMP_SYS(umask), SCMP_SYS(utime), SCMP_SYS(utimes), SCMP_SYS(utimensat), SCMP_SYS(futimesat),
    SCMP_SYS(flock), SCMP_SYS(fcntl), SCMP_SYS(ioctl), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3), SCMP_SYS(pipe),
    SCMP_SYS(pipe2), SCMP_SYS(getxattr), SCMP_SYS(lgetxattr), SCMP_SYS(fgetxattr), SCMP_SYS(listxattr),
    SCMP_SYS(llistxattr), SCMP_SYS(flistxattr), SCMP_SYS(sendfile), SCMP_SYS(copy_file_range), SCMP_SYS(splice),
    SCMP_SYS(tee), SCMP_SYS(readahead), SCMP_SYS(fadvise64),
    // memory
    SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(brk), SCMP_SYS(madvise), SCMP_SYS(mincore),
    SCMP_SYS(msync), SCMP_SYS(membarrier),
    // processes, threads and signals
    SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(execve), SCMP_SYS(wait4),
    SCMP_SYS(waitid), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(set_tid_address), SCMP_SYS(set_robust_list),
    SCMP_SYS(get_robust_list), SCMP_SYS(rseq), SCMP_SYS(futex), SCMP_SYS(futex_waitv), SCMP_SYS(arch_prctl),
    // seccomp: the refusals are loaded on top of the allow-list, and a filter only ever refuses more
    SCMP_SYS(prctl), SCMP_SYS(seccomp), SCMP_SYS(restart_syscall), SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigpending), SCMP_SYS(rt_sigtimedwait), SCMP_SYS(rt_sigsuspend),
    SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo), SCMP_SYS(sigaltstack), SCMP_SYS(kill), SCMP_SYS(tgkill),
    SCMP_SYS(tkill), SCMP_SYS(pause), SCMP_SYS(getpid), SCMP_SYS(getppid), SCMP_SYS(gettid), SCMP_SYS(getuid),
    SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getresuid), SCMP_SYS(getresgid),
    SCMP_SYS(getgroups), SCMP_SYS(getpgrp), SCMP_SYS(getpgid), SCMP_SYS(getsid), SCMP_SYS(setpgid), SCMP_SYS(setsid),
    SCMP_SYS(capget), SCMP_SYS(getrlimit), SCMP_SYS(prlimit64), SCMP_SYS(getrusage), SCMP_SYS(times), SCMP_SYS(sysinfo),
    SCMP_SYS(uname), SCMP_SYS(getcpu), SCMP_SYS(getpriority), SCMP_SYS(setpriority), SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_getparam), SCMP_SYS(sched_setparam),
    SCMP_SYS(sched_getscheduler), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_getattr), SCMP_SYS(sched_setattr),
    SCMP_SYS(sched_get_priority_max), SCMP_SYS(sched_get_priority_min), SCMP_SYS(ioprio_get), SCMP_SYS(ioprio_set),
    // time and waiting
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(alarm), SCMP_SYS(getitimer), SCMP_SYS(setitimer),
    SCMP_SYS(timer_create), SCMP_SYS(timer_settime), SCMP_SYS(timer_gettime), SCMP_SYS(timer_getoverrun),
    SCMP_SYS(timer_delete), SCMP_SYS(timerfd_create), SCMP_SYS(timerfd_settime), SCMP_SYS(timerfd_gettime),
    SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select), SCMP_SYS(pselect6), SCMP_SYS(epoll_create),
    SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait), SCMP_SYS(epoll_pwait2),
    SCMP_SYS(eventfd), SCMP_SYS(eventfd2), SCMP_SYS(signalfd), SCMP_SYS(signalfd4), SCMP_SYS(getrandom),
    // sockets, as the other filter lets them be made
    SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(getsockname), SCMP_SYS(getpeername),
    SCMP_SYS(sendto), SCMP_SYS(recvfrom), SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendmmsg), SCMP_SYS(recvmmsg),
    SCMP_SYS(shutdown), SCMP_SYS(setsockopt), SCMP_SYS(getsockopt)};

Result<std::vector<sock_filter>> exported(void* ctx);

Result<std::vector<sock_filter>> build(const ContainedFilterChoice& choice) {
  // Anything not named below is allowed; a system call of another architecture (a 32-bit one made
  // from a 64-bit process) kills the process, as libseccomp does by default.
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return err(std::strerror(ENOMEM));
  int rc = 0;
  // libseccomp compares an argument at most once per rule: a set of values refused is a rule for
  // each value or range.
  const auto refuse = [&](int call, std::uint32_t code, std::initializer_list<scmp_arg_cmp> args) {
    if (rc == 0) {
      rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ERRNO(code), call, static_cast<unsigned>(args.size()),
                                  args.size() == 0 ? nullptr : args.begin());
    }
  };
  // Every value of an argument but those allowed (given in rising order).
  const auto refuse_all_but = [&](int call, unsigned index, std::initializer_list<std::uint64_t> allowed) {
    std::uint64_t value = 0;
    for (const std::uint64_t kept : allowed) {
      for (; value < kept; ++value) refuse(call, EACCES, {argument(index, SCMP_CMP_EQ, value)});
      value = kept + 1;
    }
    refuse(call, EACCES, {argument(index, SCMP_CMP_GE, value)});
  };
  static_assert(AF_UNIX == 1 && AF_INET == 2 && AF_INET6 == 10);
  static_assert(SOCK_STREAM == 1 && SOCK_DGRAM == 2 && SOCK_SEQPACKET == 5);
  static_assert(IPPROTO_TCP == 6 && IPPROTO_UDP == 17);
  // Sockets: of the families AF_INET and AF_INET6 only (no Unix socket, no netlink, no raw
  // packets), of the types stream and datagram only, and of the protocols TCP and UDP only, named
  // or by default: Landlock's port rules hold TCP alone, and not multipath TCP, SCTP or the rest.
  // Without network, no socket at all: no TCP or UDP to this machine or any other.
  if (!choice.network) {
    refuse(SCMP_SYS(socket), EACCES, {});
  } else {
    refuse_all_but(SCMP_SYS(socket), 0, {AF_INET, AF_INET6});
    for (std::uint64_t type = 0; type <= kSocketTypeMask; ++type) {
      if (type == SOCK_STREAM || type == SOCK_DGRAM) continue;
      refuse(SCMP_SYS(socket), EACCES, {argument(1, SCMP_CMP_MASKED_EQ, type, kSocketTypeMask)});
    }
    for (std::uint64_t protocol = 1; protocol < IPPROTO_UDP; ++protocol) {
      if (protocol != IPPROTO_TCP) refuse(SCMP_SYS(socket), EACCES, {argument(2, SCMP_CMP_EQ, protocol)});
    }
    refuse(SCMP_SYS(socket), EACCES, {argument(2, SCMP_CMP_GT, IPPROTO_UDP)});
  }
  // No address of its own for any socket: a client's is given by the kernel when it connects or
  // sends. Landlock refuses a TCP bind from ABI 4; this holds UDP and every older kernel too.
  refuse(SCMP_SYS(bind), EACCES, {});
  // A connected pair of Unix sockets reaches nothing but itself (libcurl's threaded resolver wakes
  // its transfer through one). Of streams and sequenced packets only: a datagram socket of a pair
  // could still send to any named datagram socket by its address.
  // Without network none: a pair's buffers are memory no bound of the process counts, and only
  // the resolver of a transfer needs one.
  if (!choice.network) {
    refuse(SCMP_SYS(socketpair), EACCES, {});
  } else {
    refuse_all_but(SCMP_SYS(socketpair), 0, {AF_UNIX});
    for (std::uint64_t type = 0; type <= kSocketTypeMask; ++type) {
      if (type == SOCK_STREAM || type == SOCK_SEQPACKET) continue;
      refuse(SCMP_SYS(socketpair), EACCES, {argument(1, SCMP_CMP_MASKED_EQ, type, kSocketTypeMask)});
    }
  }
  for (const int call : kRefusedCalls) refuse(call, EPERM, {});
  // Limits are read (prlimit64 without a new limit), never set.
  refuse(SCMP_SYS(prlimit64), EPERM, {argument(2, SCMP_CMP_NE, 0)});
  // Scheduling and priorities: of the caller alone, by the id 0. setpriority and ioprio_set name
  // a process, a process group or a user first: only "this process" (PRIO_PROCESS,
  // IOPRIO_WHO_PROCESS) with the id 0 passes.
  for (const int call : kOwnProcessOnlyCalls) refuse(call, EPERM, {argument(0, SCMP_CMP_NE, 0)});
  static_assert(PRIO_PROCESS == 0);
  refuse(SCMP_SYS(setpriority), EPERM, {argument(0, SCMP_CMP_NE, PRIO_PROCESS)});
  refuse(SCMP_SYS(setpriority), EPERM, {argument(1, SCMP_CMP_NE, 0)});
  constexpr std::uint64_t kIoprioWhoProcess = 1;  // IOPRIO_WHO_PROCESS
  refuse(SCMP_SYS(ioprio_set), EPERM, {argument(0, SCMP_CMP_NE, kIoprioWhoProcess)});
  refuse(SCMP_SYS(ioprio_set), EPERM, {argument(1, SCMP_CMP_NE, 0)});
  // Memory the data bound does not count: shared anonymous memory (of any size: a bound on one
  // mapping would not bound their sum, and git makes none) and mappings that grow down (taken for
  // a stack, never counted as data). Private mappings, file mappings and the stack git's threads
  // are given stay as they were.
  for (const std::uint64_t shared : {std::uint64_t{MAP_SHARED}, std::uint64_t{MAP_SHARED_VALIDATE}}) {
    refuse(SCMP_SYS(mmap), EPERM,
           {argument(3, SCMP_CMP_MASKED_EQ, shared | MAP_ANONYMOUS, kMapTypeMask | MAP_ANONYMOUS)});
  }
  refuse(SCMP_SYS(mmap), EPERM, {argument(3, SCMP_CMP_MASKED_EQ, MAP_GROWSDOWN, MAP_GROWSDOWN)});
  // New namespaces by clone's flags (its first argument on every architecture but s390). clone3
  // passes its flags in memory, which a filter cannot read: it is refused as a kernel without it
  // would, so the C library falls back to clone for its threads and children.
  for (const std::uint64_t flag : kNamespaceFlags) {
    refuse(SCMP_SYS(clone), EPERM, {argument(0, SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  refuse(SCMP_SYS(clone3), ENOSYS, {});
  for (const auto& [call, index] : kModeCalls) {
    for (const std::uint64_t bit : kSpecialModeBits)
      refuse(call, EPERM, {argument(index, SCMP_CMP_MASKED_EQ, bit, bit)});
  }
  refuse(SCMP_SYS(openat2), ENOSYS, {});
  for (const int call : kWatchCalls) refuse(call, EPERM, {});
  for (const int call : kAttributeWriteCalls) refuse(call, EPERM, {});
  refuse(kOpenTreeAttr, EPERM, {});
  for (const std::uint64_t command : kRefusedFcntlCommands) {
    refuse(SCMP_SYS(fcntl), EPERM, {argument(1, SCMP_CMP_EQ, command)});
  }
  for (const std::uint64_t option : kBufferOptions) {
    refuse(SCMP_SYS(setsockopt), EPERM, {argument(1, SCMP_CMP_EQ, SOL_SOCKET), argument(2, SCMP_CMP_EQ, option)});
  }
  if (!choice.private_namespaces) {
    for (const int call : kWithoutNamespacesCalls) refuse(call, EPERM, {});
  }
  if (rc != 0) return err(text_of(rc));
  return exported(ctx.get());
}

// The allow-list: every call not named in kAllowedCalls is refused with ENOSYS.
Result<std::vector<sock_filter>> build_allow_list() {
  Context ctx(seccomp_init(SCMP_ACT_ERRNO(ENOSYS)));
  if (!ctx) return err(std::strerror(ENOMEM));
  for (const int call : kAllowedCalls) {
    if (const int rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ALLOW, call, 0, nullptr); rc != 0) {
      return err(text_of(rc));
    }
  }
  return exported(ctx.get());
}

Result<std::vector<sock_filter>> exported(void* ctx) {
  int rc = 0;
  // libseccomp writes the program to a descriptor; it is read back into memory here, so the child
  // loads it with one system call.
  const UniqueFd memory(static_cast<int>(::syscall(SYS_memfd_create, "seccomp", MFD_CLOEXEC)));
  if (!memory.valid()) return err(std::strerror(errno));
  if ((rc = seccomp_export_bpf(ctx, memory.get())) != 0) return err(text_of(rc));
  const off_t size = ::lseek(memory.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) return err(std::strerror(EINVAL));
  std::vector<sock_filter> program(static_cast<std::size_t>(size) / sizeof(sock_filter));
  if (::pread(memory.get(), program.data(), static_cast<std::size_t>(size), 0) != size) {
    return err(std::strerror(errno == 0 ? EIO : errno));
  }
  return program;
}

}  // namespace

Result<const SyscallFilter*> SyscallFilter::contained(const ContainedFilterChoice& choice) {
  struct Built {
    Result<std::vector<sock_filter>> program = err(std::string());
    const SyscallFilter* filter = nullptr;
  };
  // Each of the four choices, built together on first use.
  static const std::array<Built, 4> kBuilt = [] {
    std::array<Built, 4> built;
    const Result<std::vector<sock_filter>> allowed = build_allow_list();
    for (std::size_t at = 0; at < built.size(); ++at) {
      built[at].program = build({.network = (at & 1) != 0, .private_namespaces = (at & 2) != 0});
      if (built[at].program.ok() && !allowed.ok()) built[at].program = err(allowed.error());
      if (!built[at].program.ok()) continue;
      auto* filter = new SyscallFilter();  // never destroyed: children of any thread may load it
      filter->program_ = *built[at].program;
      filter->allowed_ = *allowed;
      built[at].filter = filter;
    }
    return built;
  }();
  const Built& chosen = kBuilt[(choice.network ? 1 : 0) | (choice.private_namespaces ? 2 : 0)];
  if (chosen.filter == nullptr) return err(chosen.program.error());
  return chosen.filter;
}

int SyscallFilter::load() const noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // The allow-list first: where both refuse a call, the error of the filter loaded last is the
  // one the program sees, the refusal by argument with its own error.
  for (const std::vector<sock_filter>* program : {&allowed_, &program_}) {
    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(program->size());
    prog.filter = const_cast<sock_filter*>(program->data());
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  }
  return 0;
}

}  // namespace velkor::os
