#include "os/heap_release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velkor::os {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// Whether the process comes back within `slack` of `bytes` resident; the bound only catches a
// release that never comes.
bool resident_falls_to(std::size_t bytes, std::size_t slack) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (resident_bytes() < bytes + slack) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// 256 MiB freed in 64 KiB blocks, each with a small block after it that stays: the free memory
// lies between live blocks, where neither the heap's own trimming of its top nor the unmapping of
// large blocks reaches it (nor, in a sanitizer build, what its quarantine keeps). A release asked
// for gives it back; one asked for at once after it, within the interval between releases, is
// served too rather than lost.
TEST(HeapRelease, MemoryFreedBetweenLiveBlocksGoesBackWhenAskedFor) {
  constexpr std::size_t kBlock = 64 << 10;
  constexpr std::size_t kBlocks = (256 * kMiB) / kBlock;
  std::vector<std::unique_ptr<char[]>> kept;
  kept.reserve(2 * kBlocks);
  const std::size_t before = resident_bytes();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first release" : "a release asked for within the interval");
    std::vector<std::unique_ptr<char[]>> freed;
    freed.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      freed.push_back(std::make_unique<char[]>(kBlock));
      std::memset(freed.back().get(), 1, kBlock);
      kept.push_back(std::make_unique<char[]>(32));
    }
    ASSERT_GT(resident_bytes(), before + 200 * kMiB);
    freed.clear();
    release_heap_soon();
    EXPECT_TRUE(resident_falls_to(before, 96 * kMiB))
        << "still " << (resident_bytes() - before) / kMiB << " MiB above " << before / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace velkor::os
