// A control group of its own for one run of a contained child, so that the run as a whole -- every
// process it starts, and the kernel's memory on their behalf: socket buffers, pipes, page cache --
// is held to one bound of memory and one of processes, whoever runs the host (the kernel never
// holds root to RLIMIT_NPROC). Which kind of group this host can make is decided once: a child of
// the host's own group in the unified hierarchy (cgroup v2) where it offers the memory and pids
// controllers to it, else children of the host's own groups in the separate memory and pids
// hierarchies (cgroup v1), else none. The group is made before the child starts, the child is
// placed in it by the parent before it runs a single step of its own, and the group goes with the
// RunCgroup (whatever still runs in it killed first).
// Thread-safety: any thread; a RunCgroup belongs to one run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "os/unique_fd.h"

namespace velkor::os {

enum class CgroupKind {
  kUnified,   // cgroup v2: memory.max, memory.swap.max, pids.max
  kSeparate,  // cgroup v1: memory.limit_in_bytes, memory.memsw.limit_in_bytes, memory.kmem.tcp.limit_in_bytes, pids.max
  kNone,
};

struct CgroupSupport {
  CgroupKind kind = CgroupKind::kNone;
  // Why none can be had, in a few words; empty otherwise.
  std::string reason;
};

// Which kind of group a run gets here: tried once (by making and removing a group of that kind),
// the same answer afterwards. In builds with test hooks, VELKOR_TEST_DISABLE_RUN_CGROUP=1 at
// start-up gives none ("switched off for tests") without a try.
CgroupSupport run_cgroup_support();

// The folder of a process's own group in one hierarchy, from the texts of its /proc/<pid>/mountinfo
// and /proc/<pid>/cgroup: under a cgroup2 mount for an empty `controller`, else under a cgroup (v1)
// mount whose options name it; the first such mount that shows the group (a mount may show only a
// part of its hierarchy). nullopt when none does.
std::optional<std::string> own_cgroup_folder(std::string_view mountinfo, std::string_view groups,
                                             std::string_view controller);

struct RunBounds {
  // Memory and swap of the whole run together, in bytes, the kernel's memory for it included. In
  // the separate hierarchy, where TCP and UDP buffers are counted apart, `socket_memory` of it is
  // theirs and the rest everything else's.
  std::uint64_t memory = 0;
  std::uint64_t socket_memory = 0;
  // Processes and threads of the whole run at once.
  std::uint64_t processes = 0;
};

// What one descriptor of a process may hold in the kernel's memory without a group, as the most a
// socket holds at the system's default sizes (no buffer of a contained run is raised): twice the
// larger of net.core.wmem_default and rmem_default, and 64 KiB more for what a socket takes past
// its limit with its last write or datagram. A pipe (64 KiB, never raised) holds less.
std::uint64_t memory_per_open_file();

class RunCgroup {
 public:
  // A new group (or one per hierarchy) with these bounds; nullopt when this host can have none
  // (run_cgroup_support). An error (the system's text, with the file it concerned) when one should
  // be had but could not be made now.
  static Result<std::optional<RunCgroup>> make(const RunBounds& bounds);

  RunCgroup(RunCgroup&& other) noexcept;
  // The group held before is ended as by the destructor.
  RunCgroup& operator=(RunCgroup&& other) noexcept;
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;
  // Kills whatever still runs in the group, waits (a few seconds at most) until it is empty, and
  // removes it.
  ~RunCgroup();

  // In the parent, before the child runs: moves the process `pid` into the group (every hierarchy
  // of it). No allocation. 0, or the error number.
  int place(pid_t pid) const noexcept;

  // Whether the kernel ended a process of the group for reaching its memory bound (its count of
  // such kills: memory.events in the unified hierarchy, memory.oom_control in the separate one).
  bool memory_bound_reached() const;

  CgroupKind kind() const { return kind_; }
  // The group's folders: one in the unified hierarchy, the memory one and the pids one otherwise.
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  RunCgroup(CgroupKind kind, std::vector<std::string> folders, std::vector<UniqueFd> procs)
      : kind_(kind), folders_(std::move(folders)), procs_(std::move(procs)) {}
  void end() noexcept;

  CgroupKind kind_ = CgroupKind::kNone;
  std::vector<std::string> folders_;
  std::vector<UniqueFd> procs_;  // each folder's cgroup.procs, open for writing
};

}  // namespace velkor::os
