// Private namespaces for a contained child: a user namespace (the same user and group inside),
// a mount namespace in which chosen folders are mounted again with noexec, nosuid and nodev and
// chosen files and folders within them are bound read-only, and, when asked, a network namespace
// of its own (only a loopback device, down: no address outside or on the machine is reachable).
// The host prepares a plan, and the child enters it between fork and exec. With the folders
// noexec, the kernel refuses to map a file from them as code: the program loader cannot run a file
// written there, whatever program asks it to; what is bound read-only cannot be written, replaced
// or removed (EROFS, or EBUSY for a rename or removal of the bound entry itself).
// Thread-safety: any thread; the kernel is asked one at a time; a plan is a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velkor::os {

enum class NamespaceSupport {
  // Made: by this try, or by an earlier one (they are not tried again once made).
  kAvailable,
  // Never made, and refused by the system (a setting forbids user namespaces, a security module
  // refuses them, the kernel lacks them): a contained child goes without them.
  kUnavailable,
  // Not made by this try for a reason that may pass (no room, too many processes or open files,
  // no memory), on a system that allows them: expected, but missing for now.
  kFailedNow,
};

struct NamespaceProbe {
  NamespaceSupport support = NamespaceSupport::kUnavailable;
  // Why they are missing, in a few words (the system's text, or "user namespaces are switched
  // off: user.max_user_namespaces is 0" for the kernel's ENOSPC under that setting); empty when
  // available.
  std::string reason;
};

// Whether this host may make a user namespace with a mount namespace in it (an unprivileged user
// may on most kernels; a system may forbid it), asked by starting a child that tries, on every
// call until one try succeeds. In builds with test hooks, VELKOR_TEST_DISABLE_USER_NAMESPACES=1
// at start-up makes them unavailable ("switched off for tests") without a try.
NamespaceProbe probe_private_namespaces();

// probe_private_namespaces().support is kAvailable.
bool private_namespaces_available();

// Why private_namespaces_available() is false, in a few words; empty when they are available.
std::string private_namespaces_unavailable_reason();

// Whether a private layer (OverlayLayer) can be mounted here, tried once by starting a child that
// mounts one over a scratch folder made in `scratch` and removes it: nullopt when it can, else why
// not, in a few words. In builds with test hooks, VELKOR_TEST_DISABLE_PRIVATE_LAYER=1 at start-up
// makes it unavailable ("switched off for tests") without a try.
std::optional<std::string> private_layer_unavailable_reason(const std::filesystem::path& scratch);

#ifdef VELKOR_TEST_HOOKS
// Test builds: every answer so far is forgotten (as at start-up), and the next `count` tries fail
// with the error number `code` as though the kernel had answered it; `setting`, when not empty,
// is read in place of /proc/sys/user/max_user_namespaces.
void fail_namespace_probes_for_testing(int count, int code, const std::string& setting = "");
#endif

// A writable layer of its own over a folder (an overlay mount in the child's mount namespace): the
// child sees the folder through it, and everything it writes, makes, renames or removes there lands
// in `upper`, a folder of the host's, while the folder itself stays as it was. Removals are kept
// there as whiteouts (character devices 0/0) and folders made anew over a removed one carry the
// extended attribute user.overlay.opaque ("y"). A folder of the folder renamed as a whole fails
// with EXDEV (an unprivileged layer keeps no redirects): programs that copy instead are unaffected.
struct OverlayLayer {
  std::string folder;  // the folder's real path: the layer is mounted on it
  int folder_fd = -1;  // the folder, held by the host: the layer covers that very folder or none (ESTALE)
  std::string upper;   // an empty folder of the host's, outside `folder`
  std::string work;    // an empty folder of the host's on upper's file system, for the kernel's own use
  // When not -1, the Landlock ruleset the child enters: once mounted, the layer (a file system of
  // its own, which a rule on `folder` does not reach) is allowed `landlock_rights` there.
  int landlock_ruleset_fd = -1;
  std::uint64_t landlock_rights = 0;
};

// A file system of the child's own (a tmpfs, noexec, nosuid, nodev, mode 0700) over a folder of
// the host's, in the child's mount namespace: what the child writes there is held to `size` bytes
// and `entries` files and folders (the kernel's memory for each counts apart from `size`), is
// never the memory or disk of the file system the folder lies on, and goes with the namespace.
// The regular files the folder held at the top (the host's own, such as a configuration file) are
// copied in first.
struct PrivateTmpfs {
  std::string folder;  // real path
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  // When not -1, the Landlock ruleset the child enters: once mounted, the file system (which a
  // rule on `folder`, the mount point now hidden, does not reach) is allowed `landlock_rights`.
  int landlock_ruleset_fd = -1;
  std::uint64_t landlock_rights = 0;
};

// In the child, in its own mount namespace, once `tmpfs.folder` is mounted as it should be seen:
// mounts the file system over it and copies in what it held. System calls only. 0, or the error
// number (ENOSPC when what it held does not fit).
int mount_private_tmpfs(const PrivateTmpfs& tmpfs) noexcept;

// A root of the child's own in place of the host's, built in its mount namespace like a sandbox's:
// a small tmpfs (read-only once made) holding only what is named here, at the places the host
// has them, and the plan's noexec folders (the workspace tree, or its layer, and the private
// folder) as the namespace has them mounted; the host's root is then let go of (pivot_root, then
// detached). Nothing else of the machine -- not a name, a size, a mode, a link's target or an
// attribute -- can be looked at: a stat, readlink or getxattr of anything else answers ENOENT.
struct PrivateRoot {
  // Real paths of files and folders (with everything beneath them) bound read-only, nosuid and
  // nodev, at the same place. A path that is gone by then is passed over.
  std::vector<std::string> read_only;
  // Real paths of device files (/dev/null, /dev/urandom...) bound read-only, nosuid and noexec at
  // the same place; they are read and written as devices are.
  std::vector<std::string> devices;
  // Links made at these paths with these targets, as the host has them (/lib -> usr/lib).
  std::vector<std::pair<std::string, std::string>> links;
};

// How many files and folders a private root binds at most (read-only ones, devices and the noexec
// folders together): the child holds them in a fixed table, as it may not allocate.
inline constexpr std::size_t kMostPrivateRootBinds = 192;

struct NamespacePlan {
  // Real paths of the folders mounted again, with everything mounted beneath them, as noexec.
  std::vector<std::string> noexec_folders;
  // Real paths of files and folders (with everything beneath them) bound again on themselves,
  // read-only, once the noexec folders are mounted. A path that is gone by then is passed over: it
  // holds nothing to keep.
  std::vector<std::string> read_only;
  // Real paths of files and folders bound on themselves as they are (writable where their folder
  // is), once the noexec folders are mounted and before the read-only ones: each is then a mount
  // point that cannot be renamed or removed (EBUSY). A path that is gone by then is passed over.
  std::vector<std::string> pinned;
  // A network namespace of its own.
  bool own_network = false;
  // The working folder's real path, entered again once the folders are mounted (a descriptor held
  // from before would still point into the old mount): it must be the very folder of `cwd_fd`
  // and lie on a noexec mount, or the child does not start (ESTALE).
  std::string cwd;
  // Written into the child's user namespace: its user and group map to themselves.
  std::string uid_map;
  std::string gid_map;
  // The child is made the first process of a PID namespace of its own, together with its user
  // namespace, by clone (namespace_clone_flags): once it ends, the kernel ends every process it
  // started, whatever session or process group they moved to, before its parent learns that it
  // ended. enter_private_namespaces refuses (EINVAL) a child that is not that first process.
  bool own_processes = false;
  // Every mount of the child's mount namespace is made read-only before the noexec folders are
  // mounted again, those writable: outside them nothing can be written, and no mode, owner, time
  // or attribute changed (EROFS).
  bool read_only_elsewhere = false;
  // The most processes and threads the child's user namespace may hold at once (RLIMIT_NPROC set
  // in it, where the kernel counts that namespace's processes alone; never raised); 0 for no
  // bound. The kernel does not hold it for the root user (uid 0 outside).
  std::uint64_t process_limit = 0;
  // A /proc of the child's PID namespace over the host's (with own_processes): no process outside
  // the run is seen. Where the kernel refuses it (a /proc partly covered, as in some containers),
  // the host's stays, read-only.
  bool own_proc = false;
  // A file system of its own over one of the noexec folders (the private folder), mounted once
  // the noexec folders are, before anything is bound within or hidden around them.
  std::optional<PrivateTmpfs> private_tmpfs;

  // A root of the child's own, built once everything else is mounted; /proc (own_proc) is then
  // mounted in it.
  std::optional<PrivateRoot> root;
  // A private layer over one of the noexec folders, mounted before everything is made read-only
  // (the kernel needs its upper folder writable then); the noexec mount of that folder is then made
  // over the layer.
  std::optional<OverlayLayer> layer;
};

// The namespace flags a child of this plan must be made with by clone rather than enter by
// unshare: CLONE_NEWUSER | CLONE_NEWPID for own_processes (a process never enters a PID namespace
// itself, only its children do), else 0.
unsigned long namespace_clone_flags(const NamespacePlan& plan) noexcept;

// A plan for these folders (links in them resolved, so the kernel mounts the folders themselves).
NamespacePlan plan_private_namespaces(const std::vector<std::filesystem::path>& noexec_folders, bool own_network,
                                      const std::string& cwd);

// In a child between fork and exec (made with namespace_clone_flags), before it changes its
// working folder: enters the plan's namespaces, bounds its processes, makes everything read-only
// when asked, mounts its layer and its folders, binds its read-only paths, and enters the working folder (checked
// against `cwd_fd`; the plan's cwd is left alone when `cwd_fd` is -1). System calls only. 0, or the error number.
int enter_private_namespaces(const NamespacePlan& plan, int cwd_fd) noexcept;

}  // namespace velkor::os
