#include "os/async_runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velkor::os {
namespace {

// Waits (bounded only against a hang) until `n` blocking threads are idle.
bool wait_idle(const AsyncRuntime& rt, unsigned n) {
  for (int i = 0; i < 2000; ++i) {
    if (rt.idle_blocking_threads() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs `jobs` blocking jobs that are all inside at the same moment, and waits for their answers.
void run_side_by_side(AsyncRuntime& rt, int jobs) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::promise<bool>> met(static_cast<size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    rt.spawn_blocking<bool>(
        [&] {
          std::unique_lock lock(mu);
          ++inside;
          cv.notify_all();
          return cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == jobs; });
        },
        [&met, i](Joined<bool> j) { met[static_cast<size_t>(i)].set_value(j.completed() && *j.value); });
  }
  for (auto& m : met) EXPECT_TRUE(m.get_future().get());
}

TEST(AsyncRuntime, BlockingPoolGrowsSoEveryJobRunsAtOnce) {
  AsyncRuntime rt(1);
  constexpr int kJobs = 6;
  // Each job waits until all are inside at the same time: a fixed-size pool would never get there.
  run_side_by_side(rt, kJobs);
  EXPECT_GE(rt.blocking_threads(), static_cast<unsigned>(kJobs));
}

TEST(AsyncRuntime, IdleThreadsAreReusedAndThePoolGrowsOnlyToTheCallsRunningAtOnce) {
  AsyncRuntime rt(1);
  // One call after another: the one thread serves them all.
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> done;
    rt.spawn_blocking<std::thread::id>([] { return std::this_thread::get_id(); },
                                       [&](Joined<std::thread::id> j) { done.set_value(*j.value); });
    ran_on.insert(done.get_future().get());
    ASSERT_TRUE(wait_idle(rt, 1));
  }
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(rt.blocking_threads(), 1u);

  // Four at once, then four again once they are idle: no thread is added for the second wave.
  run_side_by_side(rt, 4);
  ASSERT_TRUE(wait_idle(rt, 4));
  run_side_by_side(rt, 4);
  ASSERT_TRUE(wait_idle(rt, 4));
  EXPECT_EQ(rt.blocking_threads(), 4u);
  // Fewer at once than there are threads: still none added.
  run_side_by_side(rt, 2);
  ASSERT_TRUE(wait_idle(rt, 4));
  EXPECT_EQ(rt.blocking_threads(), 4u);
}

TEST(AsyncRuntime, TheAnswerRunsOnTheJobsOwnThread) {
  AsyncRuntime rt(1);
  std::promise<std::pair<std::thread::id, std::thread::id>> ids;
  rt.spawn_blocking<std::thread::id>([] { return std::this_thread::get_id(); },
                                     [&](Joined<std::thread::id> j) {
                                       ids.set_value({*j.value, std::this_thread::get_id()});
                                     });
  const auto [job_thread, answer_thread] = ids.get_future().get();
  EXPECT_EQ(job_thread, answer_thread);
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

TEST(AsyncRuntime, ThrowingAnswerLeavesTheThreadServing) {
  AsyncRuntime rt(1);
  std::promise<void> thrown;
  rt.spawn_blocking<int>([] { return 1; },
                         [&](Joined<int>) {
                           thrown.set_value();
                           throw std::runtime_error("answer failed");
                         });
  thrown.get_future().get();
  ASSERT_TRUE(wait_idle(rt, 1));
  std::promise<int> next;
  rt.spawn_blocking<int>([] { return 2; }, [&](Joined<int> j) { next.set_value(j.value.value_or(-1)); });
  EXPECT_EQ(next.get_future().get(), 2);
  EXPECT_EQ(rt.blocking_threads(), 1u);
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
  for (int i = 0; i < 500 && rt.blocking_threads() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

}  // namespace
}  // namespace velkor::os
