// The kernel's hold on a contained git run (git_guard.h decides when git is contained): what git
// and everything it starts may read, write, execute and reach, and the environment it gets.
// - Landlock: execute only the git program, its exec-path and the loader; read only git's closure
//   (those programs, the libraries they load, git's data, locales, time zones, certificates and a
//   few /etc files) plus the workspace tree and the private folder, which it may also write. No
//   interpreter or other program is readable, so the loader cannot be made to run one. From ABI 4
//   TCP connects only to 80, 443, 9418 and the ports of the proxies the environment names, and no
//   bind; from ABI 6 no signal and no abstract socket reaches a process outside.
// - Private namespaces, where the host may make them: a PID namespace of its own, so nothing the
//   run started outlives it; a root of its own holding only what git needs (os/private_root.h:
//   /usr, git's closure, a few devices, its /proc, the tree and the private folder), so nothing
//   else of the machine can even be looked at; everything read-only but the tree and the private folder, which are
//   mounted noexec, so the loader cannot map a file written there as code; and below Landlock ABI 4 a
//   command that needs no network gets a network namespace of its own (nothing on the machine,
//   loopback services included, is reachable). Where they were made before, or the system allows
//   them and only a passing failure stopped them, a run that cannot have them does not start.
// - A system-call filter (os/seccomp.h says exactly what it refuses): no socket but a TCP or UDP
//   one (no Unix socket: not the host's, not the session bus, not the display; a connected pair of
//   Unix stream sockets is made), no listening, no io_uring, no tracing and no other process's
//   descriptors, no code run from memory, no mount or namespace changes, no new resource limits,
//   no other process re-niced, re-pinned or rescheduled, no System V or POSIX IPC, and no shared
//   anonymous or grows-down mapping and no mremap (memory the data bound does not count); no
//   set-id bits, no watches, no bind, and without network no socket at all.
// - In that mount namespace, either a private layer over the workspace tree, which takes every
//   write of the run (private_layer.h), or else the hooks and the attribute, ignore, graft and
//   alternates files of every repository in the workspace bound read-only, and its git folders
//   bound on themselves so that none is swapped for another while the run goes on
//   (repository_control_entries).
// - One bound on the memory of the whole run (kContainedGitMemoryLimit): in a control group of the
//   run's own where the host can make one (os/run_cgroup.h), which holds its memory (socket
//   buffers, pipes and page cache included) and its processes (kContainedGitProcessLimit) whoever
//   runs the host, each process's data within kContainedGitDataLimit; without one, limits on each
//   process sized so that their product over the processes its user namespace may hold stays
//   within it (ungrouped_bounds). Its HOME and TMPDIR a file system of its own in its mount
//   namespace (kPrivateFolderSize), so that what it writes there is never the host's.
// - A bound on what it writes to disk: each file (kContainedGitFileLimit) and all it writes to its
//   layer and private folder together, which the host watches while it goes (RunBoundsWatch).
// - The run's first process ends with the host (os::end_with_parent), and its PID namespace with it.
// - An environment kept to an allow-list (kept_git_variable).
// Thread-safety: any thread; git's closure is read until one read is complete, then kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "console/process_runner.h"
#include "os/landlock.h"
#include "os/namespaces.h"
#include "os/run_cgroup.h"
#include "os/seccomp.h"

namespace velkor::git {

// The host's variables a contained git keeps (and the host's own git look-ups): PATH, LANG,
// LANGUAGE, LC_*, TZ and the proxy variables; a name ending in "*" stands for a prefix. Nothing
// else of the host's reaches it: not its socket, display, session bus, runtime folder or agents.
const std::vector<std::string>& kept_git_variables();

// The host's environment kept to kept_git_variables, as NAME=value entries.
std::vector<std::string> scrubbed_git_environment();

// The TCP ports contained git may connect to: 80, 443, 9418 and the port of each proxy the host's
// environment names (1080 for one that names none, as curl reads it).
std::vector<std::uint16_t> git_network_ports();

// Whether git with these arguments (global options, then the command) may talk to another
// machine: fetch, pull, push, clone, ls-remote, remote and archive.
bool git_command_needs_network(const std::vector<std::string>& args);

struct SandboxRequest {
  int tree_fd = -1;            // the workspace tree, opened
  std::filesystem::path tree;  // its real path
  std::filesystem::path private_folder;
  std::string cwd;                  // the working folder's real path, within the tree
  int cwd_fd = -1;                  // the working folder, opened
  bool network = false;             // git_command_needs_network
  std::filesystem::path exec_path;  // "git --exec-path"; empty when unknown
  // Programs beside git's own that may run (read and execute) under the same hold.
  std::vector<std::filesystem::path> extra_programs;
  // A private layer over the tree (private_layer.h), where the host has private namespaces: git
  // then writes to the layer alone, and nothing of the tree is bound read-only (nothing git writes
  // reaches the tree but what the host applies after judging it).
  const os::OverlayLayer* layer = nullptr;
  // Without a layer, whether git may only read the tree: Landlock then gives it read rights there
  // alone, and in a mount namespace the tree is bound read-only whole.
  bool read_only_tree = false;
};

// The most data (heap and writable private mappings: RLIMIT_DATA) each process of a contained
// git run in a control group may have (without one, its share: ungrouped_bounds), 2 GiB, or less where the host's own
// limit is lower (it is never raised). git's own defaults stay far below it (files above core.bigFileThreshold, 512
// MiB, are streamed rather than held; its delta caches are 256 and 96 MiB) while the packs it maps to read are not
// counted at all; yet one call reading an endless input (hash-object of /dev/urandom, a state file linked to it) ends
// with git's "Out of memory" within seconds instead of taking the machine's memory. There is still no time limit.
inline constexpr std::uint64_t kContainedGitDataLimit = std::uint64_t{2} << 30;

// The most processes and threads a contained git run holds at once, 512: in its control group
// (pids.max), whoever runs the host; without one, the fewer of ungrouped_bounds, where it has
// private namespaces and the host is not run as root (the kernel counts a user namespace's processes against its
// RLIMIT_NPROC, but never holds the root user to it). git's most are a thread per processor in pack-objects and a
// handful of programs.
inline constexpr std::uint64_t kContainedGitProcessLimit = 512;

// The most memory and swap a contained git run holds at once in its control group, 2.25 GiB: the
// data bound of one process (kContainedGitDataLimit) and a quarter GiB for what the kernel holds
// for the run (page cache of what it reads and writes, pipes, socket buffers, page tables), so
// that one process growing without end still meets its data bound first and gets git's "Out of
// memory". Where TCP and UDP buffers are counted apart (cgroup v1), kContainedGitSocketMemory of
// it is theirs. Past it, the kernel ends the run (in cgroup v1, its largest process).
inline constexpr std::uint64_t kContainedGitMemoryLimit = std::uint64_t{9} << 28;
inline constexpr std::uint64_t kContainedGitSocketMemory = std::uint64_t{64} << 20;

// The private folder's own file system (its HOME and TMPDIR, os::PrivateTmpfs): 64 MiB of files,
// and at most 131,072 files and folders, whose kernel memory (at most 1 KiB each) is counted
// beside it. git writes little there: its objects and temporary files go to the repository.
inline constexpr std::uint64_t kPrivateFolderSize = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kPrivateFolderEntries = 131072;
inline constexpr std::uint64_t kPrivateFolderEntryMemory = 1024;

// The most one file of a contained run may hold (RLIMIT_FSIZE: a write or allocation past it fails
// and ends the process that made it), 4 GiB, and the most the run may write to disk all told (its
// layer's upper folder, and its private folder where that is no file system of its own), 8 GiB,
// which the host watches while it runs and ends it past (RunBoundsWatch).
inline constexpr std::uint64_t kContainedGitFileLimit = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kContainedGitDiskLimit = std::uint64_t{8} << 30;

// Without a control group, the limits of each process of a run, sized so that all its processes
// together stay within kContainedGitMemoryLimit: `processes` processes and threads at once (its
// user namespace's RLIMIT_NPROC), each with at most `data` of data, `stack` of stack and
// `open_files` descriptors, each of those holding at most os::memory_per_open_file() in the
// kernel, and 1 MiB of the kernel's own per task (its stack, page tables, tables), beside the
// private folder's file system. 12 processes and threads and 64 descriptors; on this machine's
// defaults (208 KiB socket buffers) 137 MiB of data each. git's thread counts are then set to fit
// (ungrouped_git_settings).
struct UngroupedBounds {
  std::uint64_t processes = 0;
  std::uint64_t data = 0;
  std::uint64_t stack = 0;
  std::uint64_t open_files = 0;
};
UngroupedBounds ungrouped_bounds();

// The settings a run without a control group gets on git's command level (GIT_CONFIG_COUNT, as
// NAME=value pairs), so that git's own threads fit within its process bound: pack.threads 4,
// grep.threads 4, index.threads 1 and core.preloadIndex false. A setting the command line gives
// itself (-c) still wins; git then says it could not make a thread.
std::vector<std::pair<std::string, std::string>> ungrouped_git_settings();

// Everything one run is held by; keep it alive until the child has started.
struct ContainedSandbox {
  std::optional<os::LandlockRuleset> rules;     // none without Landlock
  std::optional<os::NamespacePlan> namespaces;  // none without private namespaces
  const os::SyscallFilter* filter = nullptr;
  int cwd_fd = -1;
  // The run's control group, removed with the hold (what still runs in it killed first); none
  // where the host can have none.
  std::optional<os::RunCgroup> cgroup;
  // Each process's data: kContainedGitDataLimit in a control group, else ungrouped_bounds().
  std::uint64_t data_limit = kContainedGitDataLimit;
  // Without a control group, each process's open files and stack (ungrouped_bounds).
  std::uint64_t open_file_limit = 0;
  std::uint64_t stack_limit = 0;
  // Whether the private folder is a file system of the run's own (in its mount namespace).
  bool private_tmpfs = false;

  console::ChildConfinement confinement() const;
  // Variables the run gets beside the caller's: ungrouped_git_settings() without a control group.
  std::vector<std::pair<std::string, std::string>> environment() const;
};

// Builds the hold of one run. An error (the system's text) when the kernel refuses a part of it
// ("the run's control group could not be made ({file}: {why})" among them);
// "the libraries of {program} could not be listed: {why}" when git's closure could not be read;
// "private namespaces could not be made for this run ({why}), and git does not run without them
// while shell commands need approval" when they are expected but failed now.
Result<ContainedSandbox> build_contained_sandbox(const SandboxRequest& request);

// The disk bound of one run (kContainedGitDiskLimit), or the smaller one a test build is given
// (VELKOR_TEST_CONTAINED_GIT_DISK_LIMIT); the file bound is never above it.
std::uint64_t contained_git_disk_limit();

// Watches one run while it goes, and says afterwards which bound ended it. What it wrote to disk
// (its layer's upper folder, and its private folder where that is no file system of its own) is
// measured every fifth of a second or so (less often where a walk takes longer), by
// the bytes each file takes or claims, whichever is more; past the disk bound, or where the walk
// cannot see all of it (deeper than 1,000 levels, more than 1,000,000 folders: the apply would
// take none of it), the run's first process is killed, and its PID namespace with it. Afterwards
// a run ended by its control group's memory bound, or whose first process a file bound ended
// (SIGXFSZ), is named too. Keep it alive until the run has been reaped.
class RunBoundsWatch {
 public:
  // For a run held by `box`, on `layer` (nullptr for none) with `private_folder`.
  RunBoundsWatch(const ContainedSandbox& box, const os::OverlayLayer* layer,
                 const std::filesystem::path& private_folder);
  RunBoundsWatch(const RunBoundsWatch&) = delete;
  RunBoundsWatch& operator=(const RunBoundsWatch&) = delete;
  ~RunBoundsWatch();

  // The runner's watch: starts the watching with the run, stops it before the run is reaped, and
  // passes each word on to `inner`.
  console::ChildWatch watch(console::ChildWatch inner) const;
  // `result`, with the sentence that names the bound that ended the run after its output ("git was
  // ended: ..."); unchanged when none did.
  Result<std::string> said(Result<std::string> result) const;
  // That sentence, empty when no bound ended the run.
  std::string ended_by() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What contained git's mount namespace holds of the repositories in a workspace, as real paths.
struct RepositoryHolds {
  std::vector<std::string> read_only;  // bound read-only
  // Bound on themselves (writable as before), so none can be renamed or removed while the run goes
  // on: every git folder and ".git" file within the tree.
  std::vector<std::string> pinned;
};

// What contained git's mount namespace binds read-only, as real paths: of every git folder in the
// workspace tree held by `tree_fd` (`tree` its real path) -- each ".git" folder, the folder a
// ".git" file names (for a linked worktree, the one its commondir names), any other folder git
// takes for one (is_git_folder: a bare repository), and the git folders of submodules beneath
// modules/ -- the hooks/ folder and the files info/attributes, info/exclude, info/grafts and
// objects/info/alternates, those that exist now and are no link. The tree is searched by
// walk_tree (links never followed, bounded in depth and folders); at most 4,096 entries are named,
// and what lies beyond is left to the check after the run. A search that cannot see every folder
// fails closed: "the repositories in this workspace could not all be searched ({why}); git tools
// cannot run while shell commands need approval." Beside them, in `pinned`, each of those git
// folders (and ".git" files) that lies within the tree.
Result<RepositoryHolds> repository_control_entries(int tree_fd, const std::filesystem::path& tree);

// What git's programs need to read and run: the programs (git, the loader, the exec path) and the
// files and folders they read. Read again on every call until one read is complete; that one is
// kept. An error (why, in a few words) when a part could not be read this time (the loader's list
// of a program's libraries timed out, ended by a signal or failed other than for a missing
// library; a program or the exec-path could not be read). Empty without git on PATH.
struct GitClosure {
  std::vector<std::filesystem::path> programs;
  std::vector<std::filesystem::path> reads;
};
Result<GitClosure> git_closure(const std::filesystem::path& exec_path);

#ifdef VELKOR_TEST_HOOKS
// Test builds: the next `count` look-ups of a program's libraries fail as a time-out would (none
// is made while a complete closure is kept).
void fail_library_lookups_for_testing(int count);
// Test builds: the closure kept so far is forgotten, so that the next hold reads it again.
void forget_git_closure_for_testing();
#endif

// Says once on standard error, at start-up, what of the kernel's hold is missing on this host
// (private namespaces, or that they failed for now; the system-call filter; a control group for
// each run); nothing when all of it is there.
void report_kernel_hold();

}  // namespace velkor::git
