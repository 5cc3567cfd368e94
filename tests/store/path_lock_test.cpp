/*
 * Tests a scoped lock keyed by file path: spellings of one path share an entry, the holding thread
 * may lock it again, other threads are kept out, and live_path_locks counts the entries in use.
 */
#include "store/path_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace velkor::store {
namespace {

TEST(PathLock, SpellingsOfOnePathShareOneEntryAndEntriesAreFreed) {
  testing::TempDir tmp;
  // Counts are compared with this starting value, so entries held elsewhere in the process do not
  // matter.
  const auto base = live_path_locks();
  {
    PathLock a(tmp / "boards.json");
    // Recursive for the holding thread: the same path under another spelling does not deadlock.
    PathLock b(tmp.path() / "sub" / ".." / "." / "boards.json");
    EXPECT_EQ(live_path_locks(), base + 1);
    PathLock c(tmp / "workspaces.json");
    EXPECT_EQ(live_path_locks(), base + 2);
  }
  EXPECT_EQ(live_path_locks(), base);
}

TEST(PathLock, RelativePathMeetsItsAbsoluteForm) {
  const auto base = live_path_locks();
  PathLock relative("some-doc.json");
  PathLock absolute(std::filesystem::current_path() / "some-doc.json");
  EXPECT_EQ(live_path_locks(), base + 1);
}

TEST(PathLock, ExcludesOtherThreads) {
  testing::TempDir tmp;
  const auto path = tmp / "counter.json";
  const auto base = live_path_locks();
  long counter = 0;  // deliberately unsynchronised except through the path lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        PathLock lock(path);
        const long seen = counter;
        // Yielding between the read and the write invites another thread in. Without exclusion,
        // increments would be lost and the total would fall below 16000.
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 2000);
  EXPECT_EQ(live_path_locks(), base);
}

}  // namespace
}  // namespace velkor::store
