/*
 * Builds and applies Landlock rulesets, which confine a process to the files, and optionally the
 * TCP ports, granted to it. One probe of the kernel, kept for the life of the process, settles the
 * ABI, and the rights handled and granted are cut down to what that ABI knows. A ruleset is
 * created first, gets its rules next and is entered last, since a rule added after entering does
 * not widen the restriction already in force. Separately, an ELF reader finds the loader a program
 * names, a file the kernel opens besides the program itself.
 */
#include "os/landlock.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// The kernel's interface, spelt out here: the C library's headers may predate the rights of the
// running kernel, and the system call numbers are the same on every architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;  // ABI 4

constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4

constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2: links and renames into another folder
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// The rights that apply to a file rather than a folder; a rule on a file may hold no others.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// The field order is the kernel's. Later ABIs append fields, so create() can pass just a prefix: 8
// bytes for the file-system rights, 16 with the network, 24 with the scopes.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // ABI 4
  std::uint64_t scoped = 0;              // ABI 6
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};

// Every file-system right the ABI knows: refused unless a rule allows it. ABI 1 knows the first
// thirteen (making character and block devices, sockets and pipes among them).
std::uint64_t handled_fs_rights(int abi) {
  // Bits 0 to 12, 0x1fff. With the additions below, ABI 3 and 4 give 0x7fff and ABI 5 gives
  // 0xffff. A right left out here would be unrestricted, not refused.
  std::uint64_t rights = (1ULL << 13) - 1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// Masks the result because the kernel rejects a rule holding a right its ruleset does not handle:
// write access on ABI 2 loses kTruncate, for example. No flag maps to kIoctlDev or to making
// devices, sockets or pipes, so where those are handled they stay refused.
std::uint64_t rights_for(unsigned access, int abi) {
  std::uint64_t rights = 0;
  if ((access & kLandlockRead) != 0) rights |= kReadFile | kReadDir;
  if ((access & kLandlockWrite) != 0) {
    rights |= kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg | kMakeSym | kRefer | kTruncate;
  }
  if ((access & kLandlockExecute) != 0) rights |= kExecute;
  return rights & handled_fs_rights(abi);
}

bool disabled_for_tests() {
#ifdef VELKOR_TEST_HOOKS
  // Lets the black-box tests drive the same binary as on a kernel without Landlock.
  const char* value = std::getenv("VELKOR_TEST_DISABLE_LANDLOCK");
  return value != nullptr && std::string_view(value) == "1";
#else
  return false;
#endif
}

// The ABI the kernel offers, or less when a test asks for an older kernel's.
long capped_for_tests(long abi) {
#ifdef VELKOR_TEST_HOOKS
  // Lets the black-box tests drive the same binary as on a kernel with an older Landlock (no
  // network rules below 4, no scopes below 6).
  const char* value = std::getenv("VELKOR_TEST_LANDLOCK_ABI");
  if (value != nullptr && *value != '\0') {
    const long cap = std::strtol(value, nullptr, 10);
    // The cap can only lower the ABI: on a kernel with ABI 6, "3" gives 3, while "9", or text
    // strtol reads as 0, leaves 6.
    if (cap > 0 && cap < abi) return cap;
  }
#endif
  return abi;
}

struct Probe {
  int abi = 0;
  std::string reason;
};

const Probe& probe() {
  // The static's initialiser runs once, even when threads arrive together, so later changes to the
  // environment have no effect. On failure abi stays 0 and the reason says why.
  static const Probe kProbe = [] {
    Probe out;
    if (disabled_for_tests()) {
      out.reason = "switched off for tests";
      return out;
    }
    // With the version flag, a null attribute and size 0, the call returns the ABI number rather
    // than a descriptor, so there is nothing to close.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    if (abi > 0) {
      out.abi = static_cast<int>(capped_for_tests(abi));
      return out;
    }
    const int code = errno;
    if (code == ENOSYS) {
      out.reason = "the kernel has no Landlock";
    } else if (code == EOPNOTSUPP) {
      out.reason = "Landlock is disabled at boot";
    } else {
      out.reason = std::generic_category().message(code);
    }
    return out;
  }();
  return kProbe;
}

template <class Ehdr, class Phdr>
std::optional<fs::path> interpreter_of(int fd) {
  Ehdr header{};
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  // The loop steps by sizeof(Phdr), so with any other entry size it would misread the table.
  if (header.e_phentsize != sizeof(Phdr)) return std::nullopt;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr entry{};
    const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof(Phdr));
    if (::pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) return std::nullopt;
    if (entry.p_type != PT_INTERP) continue;
    // The length comes from the file, so it is bounded before it sizes an allocation.
    if (entry.p_filesz == 0 || entry.p_filesz > 4096) return std::nullopt;
    std::string path(entry.p_filesz, '\0');
    if (::pread(fd, path.data(), path.size(), static_cast<off_t>(entry.p_offset)) !=
        static_cast<ssize_t>(path.size())) {
      return std::nullopt;
    }
    // The segment counts its terminating NUL: "/lib64/ld-linux-x86-64.so.2" is stored as 28 bytes
    // and cut to 27 here.
    path.resize(std::strlen(path.c_str()));
    if (path.empty()) return std::nullopt;
    return fs::path(path);
  }
  return std::nullopt;
}

}  // namespace

int landlock_abi() { return probe().abi; }

std::string landlock_unavailable_reason() { return probe().reason; }

Result<LandlockRuleset> LandlockRuleset::create(bool handle_network) {
  const int abi = landlock_abi();
  if (abi <= 0) return err("Landlock is unavailable: " + landlock_unavailable_reason());
  RulesetAttr attr;
  attr.handled_access_fs = handled_fs_rights(abi);
  std::size_t size = sizeof attr.handled_access_fs;
  // Below ABI 4 a request for network handling is dropped without an error, and TCP stays
  // unrestricted.
  const bool network = handle_network && abi >= 4;
  if (network) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  // Scopes apply whether or not the network is handled; without it, handled_access_net goes along
  // as 0, which restricts no TCP.
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return err(std::generic_category().message(errno));
  // The kernel makes the descriptor close-on-exec.
  return LandlockRuleset(UniqueFd(static_cast<int>(fd)), abi, network);
}

Result<void> LandlockRuleset::allow_tcp_connect(std::uint16_t port) {
  // With the network unhandled every connect is already allowed, and the kernel would reject a
  // port rule.
  if (!network_) return ok();
  // Grants connect only; bind is handled too, so it stays refused. The port is in host byte order.
  NetPortAttr rule{kNetConnectTcp, port};
  if (::syscall(SYS_landlock_add_rule, fd_.get(), kRuleNetPort, &rule, 0) != 0) {
    return err(std::generic_category().message(errno));
  }
  return ok();
}

Result<void> LandlockRuleset::allow(int fd, unsigned access) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(std::generic_category().message(errno));
  std::uint64_t rights = rights_for(access, abi_);
  // The kernel rejects folder rights on anything but a folder, so read access to a file shrinks to
  // kReadFile alone.
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  // The kernel also rejects a rule that grants nothing.
  if (rights == 0) return ok();
  PathBeneathAttr rule{rights, fd};
  if (::syscall(SYS_landlock_add_rule, fd_.get(), kRulePathBeneath, &rule, 0) != 0) {
    return err(std::generic_category().message(errno));
  }
  return ok();
}

Result<void> LandlockRuleset::allow_path(const fs::path& path, unsigned access) {
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) {
    // A path that does not exist needs no rule, so callers may list optional ones. If it appears
    // later, it is not covered.
    if (errno == ENOENT || errno == ENOTDIR) return ok();
    return err(std::generic_category().message(errno));
  }
  return allow(fd.get(), access);
}

// These rights are not narrowed for files, so they fit a rule on a folder's descriptor.
std::uint64_t LandlockRuleset::folder_rights(unsigned access) const { return rights_for(access, abi_); }

// Adds the rule as given, without the narrowing or the empty check of allow(), so the rights must
// already suit the descriptor and the ruleset. It allocates nothing and returns an error number, 0
// for success.
int add_landlock_rule(int ruleset_fd, int fd, std::uint64_t rights) noexcept {
  PathBeneathAttr rule{rights, fd};
  return ::syscall(SYS_landlock_add_rule, ruleset_fd, kRulePathBeneath, &rule, 0) == 0 ? 0 : errno;
}

// An unprivileged thread must set no_new_privs first, or the kernel refuses the restriction with
// EPERM. Neither step can be undone: both bind the calling thread and the children it creates
// afterwards, and no_new_privs remains even if the second step fails.
int enter_landlock_ruleset(int ruleset_fd) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

// Checks the ELF magic before the class byte picks the 32-bit or 64-bit layout. Scripts,
// statically linked programs without an interpreter entry and unreadable files all give nullopt,
// so a caller cannot tell them apart.
std::optional<fs::path> program_interpreter(const fs::path& program) {
  const UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  unsigned char ident[EI_NIDENT] = {};
  if (::pread(fd.get(), ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return interpreter_of<Elf64_Ehdr, Elf64_Phdr>(fd.get());
  if (ident[EI_CLASS] == ELFCLASS32) return interpreter_of<Elf32_Ehdr, Elf32_Phdr>(fd.get());
  return std::nullopt;
}

}  // namespace velkor::os
