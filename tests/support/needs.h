// What a test needs from the machine, and the one way to go without it: a skip that says why.
// Under CI (CI=true) scripts/install-deps has run, so a missing thing it installs fails the test
// instead; what no set-up here can change (an older Node.js than Debian's) still skips.
#pragma once

#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace velkor::testing_support {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The (major, minor) of the node on PATH, or none.
inline std::optional<std::pair<int, int>> node_version() {
  FILE* out = ::popen("node -p process.versions.node 2>/dev/null", "r");
  if (out == nullptr) return std::nullopt;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  const int status = ::pclose(out);
  int major = 0;
  int minor = 0;
  if (!read || status != 0 || std::sscanf(line, "%d.%d", &major, &minor) != 2) return std::nullopt;
  return std::make_pair(major, minor);
}

// Why a test that needs Node.js at that version cannot run here, or none when it can. The second
// member says whether set-up would have provided it (node missing) or not (too old).
inline std::optional<std::pair<std::string, bool>> node_missing(int major, int minor) {
  const auto version = node_version();
  if (!version) return std::make_pair(std::string("node is not on PATH: run scripts/install-deps"), true);
  if (*version < std::make_pair(major, minor)) {
    return std::make_pair("needs Node.js " + std::to_string(major) + "." + std::to_string(minor) +
                              " or later; node on PATH is " + std::to_string(version->first) + "." +
                              std::to_string(version->second),
                          false);
  }
  return std::nullopt;
}

// The Landlock ABI the running kernel offers and, when it offers none, why: asked of the kernel
// itself, never through the host's own probe, so that a probe that misses Landlock fails a test
// instead of skipping it.
struct KernelLandlock {
  int abi = 0;
  std::string reason;
};
inline KernelLandlock kernel_landlock() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi > 0) return {static_cast<int>(abi), ""};
  return {0, std::strerror(errno)};
}

}  // namespace velkor::testing_support

// Skips the test with the reason unless the condition holds; under CI fails instead when set-up
// installs the missing thing.
#define VELKOR_NEED(condition, reason, installed_by_set_up)                               \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      if ((installed_by_set_up) && ::velkor::testing_support::in_ci()) {                  \
        FAIL() << (reason) << " (scripts/install-deps provides it, so CI does not skip)"; \
      }                                                                                   \
      GTEST_SKIP() << (reason);                                                           \
    }                                                                                     \
  } while (false)

#define VELKOR_NEED_NODE(major, minor)                                                            \
  do {                                                                                            \
    if (const auto velkor_node_missing = ::velkor::testing_support::node_missing(major, minor)) { \
      VELKOR_NEED(false, velkor_node_missing->first, velkor_node_missing->second);                \
    }                                                                                             \
  } while (false)

// Skips, saying why, when the kernel offers no Landlock; fails when the host's own answer
// (`host_abi`, `host_reason`) disagrees with the kernel's either way.
#define VELKOR_NEED_LANDLOCK(host_abi, host_reason)                                                  \
  do {                                                                                               \
    const ::velkor::testing_support::KernelLandlock velkor_kernel_landlock =                         \
        ::velkor::testing_support::kernel_landlock();                                                \
    if (velkor_kernel_landlock.abi > 0) {                                                            \
      ASSERT_EQ((host_abi), velkor_kernel_landlock.abi)                                              \
          << "the kernel offers Landlock, yet the host says: " << (host_reason);                     \
    } else {                                                                                         \
      ASSERT_LE((host_abi), 0) << "the kernel offers no Landlock (" << velkor_kernel_landlock.reason \
                               << "), yet the host uses it";                                         \
      GTEST_SKIP() << "this kernel offers no Landlock: " << velkor_kernel_landlock.reason;           \
    }                                                                                                \
  } while (false)
