/*
 * Checks that the blocking pool of AsyncRuntime grows under waiting jobs, survives one that throws
 * and shrinks to no threads when idle. Each job's completion callback fulfils a promise, and the
 * test thread waits on its future before checking.
 */
#include "platform/async_runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace velkor::platform {
namespace {

TEST(AsyncRuntime, BlockingPoolGrowsSoEveryJobRunsAtOnce) {
  AsyncRuntime rt(1);
  constexpr int kJobs = 6;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::promise<bool>> met(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn_blocking<bool>(
        [&] {
          // wait_for releases the lock while it waits, which lets the other jobs enter; the sixth
          // makes the count match and wakes the rest.
          std::unique_lock lock(mu);
          ++inside;
          cv.notify_all();
          // Only true when all jobs are inside at the same time: a fixed-size pool would deadlock here.
          return cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == kJobs; });
        },
        [&met, i](Joined<bool> j) { met[static_cast<size_t>(i)].set_value(j.completed() && *j.value); });
  }
  // These waits also keep mu, cv and inside alive while the jobs, which hold references to them,
  // still run.
  for (auto& m : met) EXPECT_TRUE(m.get_future().get());
  EXPECT_GE(rt.blocking_threads(), static_cast<unsigned>(kJobs));
}

TEST(AsyncRuntime, ThrowingJobReportsFailureAndPoolKeepsWorking) {
  AsyncRuntime rt(2);
  std::promise<Joined<int>> failed;
  rt.spawn_blocking<int>([]() -> int { throw std::runtime_error("boom"); },
                         [&](Joined<int> j) { failed.set_value(std::move(j)); });
  const auto j = failed.get_future().get();
  EXPECT_FALSE(j.completed());
  EXPECT_NE(j.failure.find("panicked with message \"boom\""), std::string::npos) << j.failure;

  std::promise<int> next;
  rt.spawn_blocking<int>([] { return 7; }, [&](Joined<int> j2) { next.set_value(j2.value.value_or(-1)); });
  EXPECT_EQ(next.get_future().get(), 7);
}

TEST(AsyncRuntime, IdleBlockingThreadsRetire) {
  AsyncRuntime rt(1, std::chrono::milliseconds(20));
  std::promise<void> done;
  rt.spawn_blocking<int>([] { return 1; }, [&](Joined<int>) { done.set_value(); });
  done.get_future().get();
  // Threads retire in their own time, so the count is polled for about five seconds (500 times 10
  // ms) before the check.
  for (int i = 0; i < 500 && rt.blocking_threads() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

}  // namespace
}  // namespace velkor::platform
