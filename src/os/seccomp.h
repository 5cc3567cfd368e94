// The system-call filter of a contained child: built once in the host with libseccomp and loaded
// by the child between fork and exec, so that the program and everything it starts is refused
// every call outside an allow-list of what git, its helpers and the C library make (ENOSYS, as a
// kernel without the call answers; a call added to the kernel later among them), and of the calls
// allowed exactly these:
// - socket unless its family is AF_INET or AF_INET6, its type stream or datagram (any flags) and
//   its protocol the default (0), TCP or UDP: no Unix socket to reach the host, the session bus or
//   the display; no netlink, no raw packets; no multipath TCP or SCTP, which Landlock's TCP port
//   rules do not hold (EACCES);
// - socketpair unless it is a pair of Unix stream or sequenced-packet sockets, connected to each
//   other and to nothing else, and without network any socketpair (EACCES);
// - setxattr, removexattr and their kin, of any name (a filter cannot read it): no capability,
//   label or trusted attribute set on a file; open_tree_attr; fcntl's F_SETLEASE, F_NOTIFY and
//   F_SETPIPE_SZ; setsockopt of SO_SNDBUF, SO_RCVBUF and their FORCE forms (EPERM);
// - listen; io_uring (its operations pass the filter by); ptrace, process_vm_readv/writev,
//   pidfd_open and pidfd_getfd (no other process traced, read or robbed of a descriptor);
//   memfd_create and execveat (no code run from memory); mount, umount2, pivot_root, chroot,
//   open_tree, move_mount, fsopen, fsconfig, fsmount, fspick and mount_setattr; unshare and setns;
//   setrlimit, and prlimit64 with a new limit; bpf, userfaultfd, perf_event_open, keyctl, add_key
//   and request_key; migrate_pages, move_pages, kcmp, process_madvise and process_mrelease;
//   mremap (a piece of the stack moved by it grows to any size, outside the data limit);
//   System V shared memory, message queues and semaphores (shmget, shmat, shmctl, shmdt, msgget,
//   msgsnd, msgrcv, msgctl, semget, semop, semtimedop, semctl) and POSIX message queues (mq_*)
//   (EPERM);
// - sched_setaffinity, sched_setscheduler, sched_setparam and sched_setattr of any process but
//   the caller by the id 0; setpriority and ioprio_set of anything but the caller by "process" and
//   the id 0 (no process group, no user) (EPERM);
// - mmap of shared anonymous memory (MAP_SHARED or MAP_SHARED_VALIDATE with MAP_ANONYMOUS), of
//   any size, and of a mapping that grows down (MAP_GROWSDOWN): memory the data limit does not
//   count (EPERM);
// - clone with any flag that makes a new namespace (EPERM), and clone3 (ENOSYS, whose flags lie in
//   memory a filter cannot read: the C library then falls back to clone);
// - set-id and sticky bits: chmod, fchmod, fchmodat and fchmodat2 whose mode has any of 07000, and
//   open, openat, creat, mknod and mknodat whose mode has any of them (EPERM); openat2, whose mode
//   lies in memory (ENOSYS, as a kernel without it answers);
// - watches: inotify_init, inotify_init1, inotify_add_watch, fanotify_init and fanotify_mark
//   (EPERM);
// - bind, of any socket (EACCES): nothing a contained child runs needs an address of its own;
// - without network (ContainedFilterChoice::network false): socket of any family (EACCES), so no
//   TCP or UDP at all, loopback included;
// - without private namespaces (ContainedFilterChoice::private_namespaces false), which would
//   otherwise hold these: setsid and setpgid (the child's process group is then all of the run,
//   ended as one); chown, fchown, lchown and fchownat; utime, utimes, futimesat and utimensat
//   (EPERM).
// Nothing is killed, so a program that tries one goes on with the error; a call of another
// architecture (32-bit calls from a 64-bit process) ends the process.
// Thread-safety: the filter is built once per process (any thread); loading it is for a child.
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace velkor::os {

// Which of the contained filters a run gets.
struct ContainedFilterChoice {
  // The run may talk to other machines: TCP and UDP sockets are made.
  bool network = true;
  // The run has private namespaces (a PID namespace of its own, everything outside its folders
  // read-only), which hold what the filter otherwise refuses.
  bool private_namespaces = true;
};

class SyscallFilter {
 public:
  // The contained filter of that choice, built on first use; the same object afterwards. An error
  // (libseccomp's failure, as the system's text) when it cannot be built, the same error every
  // time.
  static Result<const SyscallFilter*> contained(const ContainedFilterChoice& choice = {});

  // In a child between fork and exec: sets no_new_privs and loads the filter (two programs: the
  // allow-list, then the refusals). System calls only.
  // 0, or the error number.
  int load() const noexcept;

 private:
  SyscallFilter() = default;
  std::vector<sock_filter> program_;  // refusals by call and argument
  std::vector<sock_filter> allowed_;  // the allow-list beneath them
};

}  // namespace velkor::os
