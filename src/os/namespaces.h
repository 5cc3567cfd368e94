// Private namespaces for a contained child: a user namespace (the same user and group inside),
// a mount namespace in which chosen folders are mounted again with noexec, nosuid and nodev, and,
// when asked, a network namespace of its own (only a loopback device, down: no address outside or
// on the machine is reachable). The host prepares a plan, and the child enters it between fork and
// exec. With the folders noexec, the kernel refuses to map a file from them as code: the program
// loader cannot run a file written there, whatever program asks it to.
// Thread-safety: the kernel's answer is asked once per process (any thread); a plan is a value.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace velkor::os {

// Whether this host may make a user namespace with a mount namespace in it (an unprivileged user
// may on most kernels; a system may forbid it), asked once by starting a child that tries. In
// builds with test hooks, VELKOR_TEST_DISABLE_USER_NAMESPACES=1 at start-up makes it false.
bool private_namespaces_available();

// Why private_namespaces_available() is false, in a few words; empty when they are available.
std::string private_namespaces_unavailable_reason();

struct NamespacePlan {
  // Real paths of the folders mounted again, with everything mounted beneath them, as noexec.
  std::vector<std::string> noexec_folders;
  // A network namespace of its own.
  bool own_network = false;
  // The working folder's real path, entered again once the folders are mounted (a descriptor held
  // from before would still point into the old mount): it must be the very folder of `cwd_fd`
  // and lie on a noexec mount, or the child does not start (ESTALE).
  std::string cwd;
  // Written into the child's user namespace: its user and group map to themselves.
  std::string uid_map;
  std::string gid_map;
};

// A plan for these folders (links in them resolved, so the kernel mounts the folders themselves).
NamespacePlan plan_private_namespaces(const std::vector<std::filesystem::path>& noexec_folders, bool own_network,
                                      const std::string& cwd);

// In a child between fork and exec, before it changes its working folder: enters the plan's
// namespaces, mounts its folders, and enters the working folder (checked against `cwd_fd`; the
// plan's cwd is left alone when `cwd_fd` is -1). System calls only. 0, or the error number.
int enter_private_namespaces(const NamespacePlan& plan, int cwd_fd) noexcept;

}  // namespace velkor::os
