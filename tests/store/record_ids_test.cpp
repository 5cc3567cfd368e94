#include "store/record_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "store/host_helpers.h"

namespace velkor::store {
namespace {

TEST(RecordIds, NeverRepeatNorGoBackWhenTheClockStandsStillOrStepsBack) {
  const std::uint64_t first = detail::next_id_millis_at(0);
  EXPECT_EQ(detail::next_id_millis_at(0), first + 1);
  EXPECT_EQ(detail::next_id_millis_at(first), first + 2);          // the same millisecond again
  EXPECT_EQ(detail::next_id_millis_at(first - 1), first + 3);      // a clock stepped back
  EXPECT_EQ(detail::next_id_millis_at(first + 100), first + 100);  // a clock ahead is taken as it is
}

TEST(RecordIds, FollowTheClock) {
  const std::uint64_t before = unix_millis_number();
  const std::uint64_t id = next_id_millis();
  EXPECT_GE(id, before);
}

// Many ids within one millisecond, from several threads at once: all different.
TEST(RecordIds, DistinctAcrossThreadsInTheSameMillisecond) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(next_id_millis());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : got) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace velkor::store
