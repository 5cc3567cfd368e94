// The input thread: one serial queue for every caller, results and exceptions carried back, and a
// job that submits again answered at once instead of waiting for itself.
#include "desktop/input_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkor::desktop {
namespace {

TEST(InputThread, RunsTheJobThereAndAnswersItsResult) {
  EXPECT_FALSE(on_input_thread());
  const auto caller = std::this_thread::get_id();
  auto value = run_on_input_thread<std::string>([&]() -> Result<std::string> {
    EXPECT_TRUE(on_input_thread());
    // Together with the check above, this shows that the job moved to another thread and did not
    // run inside the call.
    EXPECT_NE(std::this_thread::get_id(), caller);
    return std::string("ran");
  });
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, "ran");

  auto failed = run_on_input_thread<int>([]() -> Result<int> { return err("job failed"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "job failed");
}

TEST(InputThread, AnExceptionReachesTheCallerAndTheThreadGoesOn) {
  // Here the exception is rethrown in the calling thread with its type kept. The job after it
  // shows that the input thread survived and still takes work.
  EXPECT_THROW((void)run_on_input_thread<int>([]() -> Result<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto after = run_on_input_thread<int>([]() -> Result<int> { return 7; });
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 7);
}

TEST(InputThread, AJobThatSubmitsAgainIsAnsweredAtOnce) {
  auto outer = run_on_input_thread<std::string>([]() -> Result<std::string> {
    // Waiting here would block the only thread that could run the inner job. The refusal arrives
    // as an error value, which the outer job hands out as its own successful result.
    auto inner = run_on_input_thread<int>([]() -> Result<int> { return 1; });
    if (inner.ok()) return std::string("inner job ran");
    return inner.error();
  });
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(*outer, "A desktop input step cannot start another input step; it would wait for itself.");
}

TEST(InputThread, JobsOfManyCallersNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto done = run_on_input_thread<bool>([&]() -> Result<bool> {
          // A previous value other than 0 means that another job has entered and not yet left; the
          // sleep makes such an overlap likely to be noticed.
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          inside.fetch_sub(1);
          ++ran;
          return true;
        });
        EXPECT_TRUE(done.ok());
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // Six callers with ten jobs each; counting inside the job shows that none was lost or run twice.
  EXPECT_EQ(ran.load(), 60);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace velkor::desktop
