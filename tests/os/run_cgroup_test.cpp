// A run's control group: the child is in it from its first step with the bounds written, forking
// or growing past them fails or ends the run and not the test, and the group goes with its holder,
// whatever still ran in it killed first.
#include "os/run_cgroup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "os/process.h"
#include "support/needs.h"
#include "support/piped_run.h"

namespace velkor::os::run_cgroup_tests {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

#define SKIP_WITHOUT_RUN_CGROUP()                             \
  VELKOR_NEED(run_cgroup_support().kind != CgroupKind::kNone, \
              "no control group for a run here: " + run_cgroup_support().reason, false)

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

testing::PipedRun run_in(const RunCgroup& group, const std::string& script) {
  PipedSpawnOptions options;
  options.cgroup = &group;
  return testing::run_piped_to_end({"sh", "-c", script}, options);
}

RunCgroup make_group(const RunBounds& bounds) {
  auto made = RunCgroup::make(bounds);
  if (!made.ok() || !*made) throw std::runtime_error(made.ok() ? "no group" : made.error());
  return std::move(**made);
}

// The host's own group is found as the kernel names it, under the mount that shows it.
TEST(RunCgroupFolder, IsTheOwnGroupUnderTheMountThatShowsIt) {
  const std::string mounts =
      "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "36 32 0:33 /outer /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "37 32 0:33 / /srv/all\\040memory rw shared:5 - cgroup cgroup rw,memory\n"
      "40 32 0:37 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,nsdelegate\n";
  struct Case {
    const char* groups;
    const char* controller;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"0::/user.slice/app.scope\n", "", "/sys/fs/cgroup/unified/user.slice/app.scope"},
      {"0::/\n", "", "/sys/fs/cgroup/unified"},
      {"1:name=systemd:/x\n", "", std::nullopt},
      {"2:cpu,cpuacct:/a/b\n", "cpuacct", "/sys/fs/cgroup/cpu,cpuacct/a/b"},
      {"4:memory:/outer/run\n", "memory", "/sys/fs/cgroup/memory/run"},
      {"4:memory:/outer\n", "memory", "/sys/fs/cgroup/memory"},
      // Not under the part the first mount shows: the second shows the whole hierarchy.
      {"4:memory:/outerside/x\n", "memory", "/srv/all memory/outerside/x"},
      {"8:pids:/\n0::/\n", "pids", "/sys/fs/cgroup/pids"},
      {"8:pids:/\n", "memory", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own_cgroup_folder(mounts, c.groups, c.controller), c.folder) << c.groups << c.controller;
  }
  EXPECT_EQ(own_cgroup_folder("", "0::/\n", ""), std::nullopt);
}

TEST(RunCgroup, AChildIsInItsGroupFromTheStartWithTheBoundsAndTheGroupGoesWithWhatRanInIt) {
  SKIP_WITHOUT_RUN_CGROUP();
  std::optional<RunCgroup> group(make_group({.memory = 256 * kMiB, .socket_memory = 16 * kMiB, .processes = 16}));
  const std::vector<std::string> folders = group->folders();
  // A sleeper left behind in the background is the group's too.
  const testing::PipedRun done = run_in(*group, "cat /proc/self/cgroup; sleep 300 </dev/null >/dev/null 2>&1 &");
  ASSERT_EQ(done.wait_status, 0) << done.err;
  for (const auto& folder : folders) {
    const std::string name = fs::path(folder).filename().string();
    EXPECT_NE(done.out.find("/" + name + "\n"), std::string::npos) << done.out;
    EXPECT_EQ(read_text(fs::path(folder) / "cgroup.procs").empty(), false) << folder;
  }
  struct Bound {
    std::size_t folder;
    const char* file;
    std::uint64_t value;
  };
  const std::vector<Bound> bounds =
      group->kind() == CgroupKind::kUnified
          ? std::vector<Bound>{{0, "memory.max", 256 * kMiB}, {0, "memory.swap.max", 0}, {0, "pids.max", 16}}
          : std::vector<Bound>{{0, "memory.limit_in_bytes", 240 * kMiB},
                               {0, "memory.memsw.limit_in_bytes", 240 * kMiB},
                               {0, "memory.kmem.tcp.limit_in_bytes", 16 * kMiB},
                               {1, "pids.max", 16}};
  for (const Bound& bound : bounds) {
    const fs::path file = fs::path(folders[bound.folder]) / bound.file;
    if (!fs::exists(file)) continue;  // a kernel without that count
    EXPECT_EQ(read_text(file), std::to_string(bound.value) + "\n") << file;
  }
  group.reset();
  for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
}

// The kernel holds the group to its bound of processes even for root, whom it never holds to
// RLIMIT_NPROC: the shell's fork fails as a fork does, and the test goes on.
TEST(RunCgroup, ForkingPastTheProcessBoundFailsAsAForkDoes) {
  SKIP_WITHOUT_RUN_CGROUP();
  constexpr int kBound = 8;
  std::optional<RunCgroup> group(make_group({.memory = 256 * kMiB, .socket_memory = 16 * kMiB, .processes = kBound}));
  const testing::PipedRun done = run_in(*group,
                                        "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do "
                                        "sleep 300 </dev/null >/dev/null 2>&1 & echo started; done");
  int started = 0;
  for (const char c : done.out) started += c == '\n' ? 1 : 0;
  EXPECT_GE(started, 1) << done.err;
  // The shell is one of the bound's processes.
  EXPECT_LT(started, kBound) << done.err;
  EXPECT_NE(done.err.find("fork"), std::string::npos) << done.err;
  const std::vector<std::string> folders = group->folders();
  group.reset();
  for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
}

// A run that grows past its memory bound ends (swap does not take the rest) while the test lives;
// one within it runs to its end.
TEST(RunCgroup, GrowingPastTheMemoryBoundEndsTheRunAlone) {
  SKIP_WITHOUT_RUN_CGROUP();
  struct Case {
    std::uint64_t held_mib;
    bool ends;
  };
  for (const Case& c : {Case{8, false}, Case{256, true}}) {
    const RunCgroup group = make_group({.memory = 64 * kMiB, .socket_memory = 8 * kMiB, .processes = 16});
    const std::string bytes = std::to_string(c.held_mib * kMiB);
    // The shell holds the whole text in its own memory before it says its length.
    const testing::PipedRun done = run_in(group, "a=$(head -c " + bytes + " /dev/zero | tr '\\0' x); echo ${#a}");
    if (c.ends) {
      EXPECT_EQ(done.out.find(bytes), std::string::npos) << c.held_mib;
      EXPECT_FALSE(WIFEXITED(done.wait_status) && WEXITSTATUS(done.wait_status) == 0) << done.err;
    } else {
      EXPECT_EQ(done.out, bytes + "\n") << done.err;
    }
  }
}

}  // namespace
}  // namespace velkor::os::run_cgroup_tests
