// Confining a child process with Landlock: the parent builds a ruleset (the folders and files the
// child may execute, read or write), and the child enters it between fork and exec, so that it and
// everything it starts can reach nothing else, whatever its arguments or configuration say. The
// kernel answers EACCES to the rest. Uses the highest Landlock ABI the kernel offers, and only the
// rights that ABI knows.
// Thread-safety: any thread. The kernel's answer is asked once per process; one ruleset is built
// by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "os/unique_fd.h"

namespace velkor::os {

// The Landlock ABI version this kernel offers, asked once per process; 0 when it has none (too
// old, built without it, not among the active security modules, or refused by a sandbox). In
// builds with test hooks, VELKOR_TEST_DISABLE_LANDLOCK=1 at start-up makes it 0 as well, and
// VELKOR_TEST_LANDLOCK_ABI=N caps it at N (an older kernel's rights).
int landlock_abi();

// Why landlock_abi() is 0, in a few words ("the kernel has no Landlock", "Landlock is disabled at
// boot", the system's text otherwise); empty when Landlock is available.
std::string landlock_unavailable_reason();

// What a rule allows, combined with "|".
enum LandlockAccess : unsigned {
  kLandlockRead = 1,     // open files for reading, list folders
  kLandlockWrite = 2,    // write, truncate, make and remove files, folders and links, rename within
  kLandlockExecute = 4,  // execute files (programs, and the loader the kernel maps for them)
};

// A ruleset that refuses every file-system right this kernel's ABI knows unless a rule allows it;
// from ABI 6 on it also keeps signals and abstract Unix sockets within the confined processes (a
// signal to a process outside, the host among them, fails with EPERM). Asked to handle the
// network, from ABI 4 on it also refuses every TCP bind and every TCP connect to a port no rule
// allows (EACCES); other protocols (UDP among them) are not the kernel's to refuse here.
class LandlockRuleset {
 public:
  // An empty ruleset; an error when Landlock is unavailable ("Landlock is unavailable: {reason}")
  // or the kernel refuses (the system's text).
  static Result<LandlockRuleset> create(bool handle_network = false);

  // True when the ruleset refuses TCP binds and connects (handle_network on ABI 4 or later).
  bool handles_network() const { return network_; }

  // Allows a TCP connect to `port` on any address; nothing when the ruleset does not handle the
  // network. An error is the system's text.
  Result<void> allow_tcp_connect(std::uint16_t port);

  // Allows `access` on the file, or beneath the folder, that `fd` refers to (O_PATH is enough).
  // For a file only the rights a file can have are kept (reading, writing, executing). An error
  // is the system's text.
  Result<void> allow(int fd, unsigned access);

  // As allow, for the file or folder at `path` (links followed). A missing path allows nothing
  // and is no error.
  Result<void> allow_path(const std::filesystem::path& path, unsigned access);

  // The rights `access` gives beneath a folder under this ruleset, for add_landlock_rule in a child.
  std::uint64_t folder_rights(unsigned access) const;

  // The ruleset's descriptor (close-on-exec), for enter_landlock_ruleset in a child.
  int fd() const { return fd_.get(); }

 private:
  LandlockRuleset(UniqueFd fd, int abi, bool network) : fd_(std::move(fd)), abi_(abi), network_(network) {}
  UniqueFd fd_;
  int abi_ = 0;
  bool network_ = false;
};

// In a child between fork and exec: sets no_new_privs and enters the ruleset. System calls only,
// so it is safe after fork in a threaded process. 0, or the error number.
int enter_landlock_ruleset(int ruleset_fd) noexcept;

// In a child between fork and exec, before it enters the ruleset: allows `rights` (folder_rights)
// beneath the folder `fd` (O_PATH is enough), for a folder that exists only in the child's mount
// namespace. The rule lands in the ruleset the descriptor shares with its parent: one ruleset
// serves one child. System calls only. 0, or the error number.
int add_landlock_rule(int ruleset_fd, int fd, std::uint64_t rights) noexcept;

// The program interpreter (the dynamic loader) an ELF program names; nullopt for a static
// program, a file that is not ELF, or one that cannot be read. The kernel opens it for execution
// when it starts the program, so a confined child needs the right to execute it too.
std::optional<std::filesystem::path> program_interpreter(const std::filesystem::path& program);

}  // namespace velkor::os
