#include "os/seccomp.h"

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "os/unique_fd.h"

namespace velkor::os {
namespace {

struct ContextDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextDeleter>;

std::string text_of(int rc) { return std::strerror(rc < 0 ? -rc : rc); }

// A comparison of a call's first argument, as SCMP_A0 makes it: that macro expands to a C compound
// literal, which C++ compilers accept only as an extension.
constexpr scmp_arg_cmp first_argument(scmp_compare op, std::uint64_t value) {
  return scmp_arg_cmp{.arg = 0, .op = op, .datum_a = value, .datum_b = 0};
}

// Calls no program needs to run git, each a way out of the sandbox: io_uring performs socket and
// file operations that the filter never sees; tracing and reading another process's memory; and
// changing mounts or namespaces, which could undo the mounts the child was given.
constexpr int kRefusedCalls[] = {SCMP_SYS(io_uring_setup),
                                 SCMP_SYS(io_uring_enter),
                                 SCMP_SYS(io_uring_register),
                                 SCMP_SYS(ptrace),
                                 SCMP_SYS(process_vm_readv),
                                 SCMP_SYS(process_vm_writev),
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
                                 SCMP_SYS(bpf),
                                 SCMP_SYS(userfaultfd),
                                 SCMP_SYS(perf_event_open),
                                 SCMP_SYS(keyctl),
                                 SCMP_SYS(add_key),
                                 SCMP_SYS(request_key)};

Result<std::vector<sock_filter>> build() {
  // Anything not named below is allowed; a system call of another architecture (a 32-bit one made
  // from a 64-bit process) kills the process, as libseccomp does by default.
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return err(std::strerror(ENOMEM));
  int rc = 0;
  const auto refuse = [&](int call, std::uint32_t code, unsigned count, const scmp_arg_cmp* args) {
    if (rc == 0) rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ERRNO(code), call, count, args);
  };
  // Sockets of any family but AF_INET (2) and AF_INET6 (10). The family is compared as the whole
  // register: a value with high bits set is above AF_INET6 and refused too, whatever the kernel
  // would have read from its low half.
  static_assert(AF_INET == 2 && AF_INET6 == 10);
  for (const int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
    for (std::uint64_t family = 0; family < AF_INET6; ++family) {
      if (family == AF_INET) continue;
      const scmp_arg_cmp is = first_argument(SCMP_CMP_EQ, family);
      refuse(call, EACCES, 1, &is);
    }
    const scmp_arg_cmp above = first_argument(SCMP_CMP_GT, AF_INET6);
    refuse(call, EACCES, 1, &above);
  }
  // A pair of Internet sockets does not exist; socketpair has no use left.
  for (const std::uint64_t family : {std::uint64_t{AF_INET}, std::uint64_t{AF_INET6}}) {
    const scmp_arg_cmp is = first_argument(SCMP_CMP_EQ, family);
    refuse(SCMP_SYS(socketpair), EACCES, 1, &is);
  }
  for (const int call : kRefusedCalls) refuse(call, EPERM, 0, nullptr);
  if (rc != 0) return err(text_of(rc));

  // libseccomp writes the program to a descriptor; it is read back into memory here, so the child
  // loads it with one system call.
  const UniqueFd memory(static_cast<int>(::syscall(SYS_memfd_create, "seccomp", MFD_CLOEXEC)));
  if (!memory.valid()) return err(std::strerror(errno));
  if ((rc = seccomp_export_bpf(ctx.get(), memory.get())) != 0) return err(text_of(rc));
  const off_t size = ::lseek(memory.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) return err(std::strerror(EINVAL));
  std::vector<sock_filter> program(static_cast<std::size_t>(size) / sizeof(sock_filter));
  if (::pread(memory.get(), program.data(), static_cast<std::size_t>(size), 0) != size) {
    return err(std::strerror(errno == 0 ? EIO : errno));
  }
  return program;
}

}  // namespace

Result<const SyscallFilter*> SyscallFilter::contained() {
  static const Result<std::vector<sock_filter>> kBuilt = build();
  static const SyscallFilter* const kFilter = [] {
    if (!kBuilt.ok()) return static_cast<SyscallFilter*>(nullptr);
    auto* filter = new SyscallFilter();  // never destroyed: children of any thread may load it
    filter->program_ = *kBuilt;
    return filter;
  }();
  if (kFilter == nullptr) return err(kBuilt.error());
  return kFilter;
}

int SyscallFilter::load() const noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(program_.size());
  prog.filter = const_cast<sock_filter*>(program_.data());
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  return 0;
}

}  // namespace velkor::os
