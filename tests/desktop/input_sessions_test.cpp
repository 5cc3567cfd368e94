// Worker input sessions on the scripted desktop: one session per worker id, made on the first
// step and reused, dropped by a cleanup (which waits for a running step) or by a step that throws,
// and steps of all workers one at a time on the input thread.
#include "desktop/input_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/fake_desktop.h"
#include "desktop/input_thread.h"

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;

// The registry is process-wide: each test uses worker ids of its own and counts opened sessions
// from where it started.
class WorkerInputSessions : public ::testing::Test {
 protected:
  FakeDesktopPlatform platform;
  // Read while the fixture is built, before the test body runs. The count keeps growing for the
  // whole process, so subtracting this start value leaves only the sessions the current test
  // opened.
  std::uint64_t opened_before = input_sessions_opened();

  std::uint64_t opened() const { return input_sessions_opened() - opened_before; }

  // Runs a step that notes which session it was given.
  Result<void> step(const std::string& worker, InputSession** seen = nullptr) {
    // The callback writes through seen on the input thread, and the caller reads it after this
    // call has returned, so the pointer needs no lock of its own.
    return with_input_session_step(platform, worker, [&](InputSession& session) -> Result<void> {
      EXPECT_TRUE(on_input_thread());
      if (seen != nullptr) *seen = &session;
      return ok();
    });
  }

  // The sessions would outlive the test in the registry, while platform goes away with the
  // fixture, so they are dropped here first. It also keeps the counts right: two tests use s-w1,
  // and a session left by the first would make the second count 0 opened instead of 1. An id that
  // a new test gives a session belongs in this list.
  void TearDown() override {
    for (const char* id : {"s-w1", "s-W1", "s-w2", "s-fail", "s-throw", "s-stop", "s-a", "s-b", "s-nested"}) {
      cleanup_worker_input_session(id);
    }
  }
};

TEST_F(WorkerInputSessions, FirstStepMakesTheSessionLaterStepsReuseIt) {
  InputSession* first = nullptr;
  InputSession* second = nullptr;
  ASSERT_TRUE(step("s-w1", &first).ok());
  ASSERT_TRUE(step("s-w1", &second).ok());
  EXPECT_EQ(first, second);
  EXPECT_EQ(opened(), 1u);
  EXPECT_TRUE(has_worker_input_session("s-w1"));

  // Ids are compared byte for byte.
  InputSession* other_case = nullptr;
  ASSERT_TRUE(step("s-W1", &other_case).ok());
  EXPECT_NE(other_case, first);
  EXPECT_EQ(opened(), 2u);
}

TEST_F(WorkerInputSessions, StepValuesAndErrorsComeBackUnchanged) {
  auto value = with_input_session<std::string>(platform, "s-w1", [](InputSession& session) -> Result<std::string> {
    TRY_VOID(session.key(FunctionKey{5}, PressDirection::kClick));
    return std::string("pressed");
  });
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, "pressed");
  // One log line shows that the step ran once and that its key went to the platform passed in.
  EXPECT_EQ(platform.input_log(), std::vector<std::string>{"key F5 click"});

  auto failed =
      with_input_session<int>(platform, "s-w1", [](InputSession&) -> Result<int> { return err("step said no"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "step said no");
  // A step's error leaves the session in place.
  EXPECT_TRUE(has_worker_input_session("s-w1"));
  // The good step and the failing one shared a single session.
  EXPECT_EQ(opened(), 1u);
}

TEST_F(WorkerInputSessions, ASessionThatCannotBeMadeIsNotKept) {
  // From here the platform refuses to open a session, so the error must come back before the step
  // is called; ran records whether it was.
  platform.fail_with("no display here");
  bool ran = false;
  auto failed = with_input_session_step(platform, "s-fail", [&](InputSession&) -> Result<void> {
    ran = true;
    return ok();
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Cannot create the desktop input session: no display here");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(has_worker_input_session("s-fail"));
  EXPECT_EQ(opened(), 0u);

  platform.fail_with("");
  // The earlier failure was not remembered for this id: the same worker tries again, and only this
  // successful opening is counted.
  ASSERT_TRUE(step("s-fail").ok());
  EXPECT_EQ(opened(), 1u);
}

TEST_F(WorkerInputSessions, AThrowingStepDropsOnlyThatWorkersSession) {
  InputSession* other = nullptr;
  ASSERT_TRUE(step("s-w2", &other).ok());
  ASSERT_TRUE(step("s-throw").ok());
  // The exception comes back as a failed result with its what() text behind a fixed prefix; it is
  // not rethrown to the caller, unlike with a bare run_on_input_thread.
  auto failed = with_input_session_step(platform, "s-throw",
                                        [](InputSession&) -> Result<void> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The desktop input step failed unexpectedly: boom");
  EXPECT_FALSE(has_worker_input_session("s-throw"));
  // An int has no what() to quote, hence the fixed text. The previous throw dropped the session,
  // so this call opens another one before it throws.
  auto odd = with_input_session_step(platform, "s-throw", [](InputSession&) -> Result<void> { throw 42; });
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "The desktop input step failed unexpectedly: unknown exception");

  // Input goes on: the worker gets a new session, the other keeps its own.
  ASSERT_TRUE(step("s-throw").ok());
  InputSession* other_again = nullptr;
  ASSERT_TRUE(step("s-w2", &other_again).ok());
  EXPECT_EQ(other_again, other);
  // One session for s-w2 and three for s-throw: its first step, the step that throws 42 after the
  // first drop, and the step after the second drop.
  EXPECT_EQ(opened(), 4u);
}

TEST_F(WorkerInputSessions, AStepCannotRunAnotherStep) {
  auto outer = with_input_session<std::string>(platform, "s-nested", [&](InputSession&) -> Result<std::string> {
    // The inner refusal is an ordinary error value, so the outer step can return its text as a
    // success, and the test reads it from there.
    auto inner = step("s-nested");
    return inner.ok() ? std::string("inner ran") : inner.error();
  });
  ASSERT_TRUE(outer.ok()) << outer.error();
  EXPECT_EQ(*outer, "A desktop input step cannot start another input step; it would wait for itself.");
}

TEST_F(WorkerInputSessions, CleanupWaitsForARunningStepAndTheNextStepMakesANewSession) {
  InputSession* before = nullptr;
  ASSERT_TRUE(step("s-stop", &before).ok());

  // Guards order, which the input thread and the stopper thread both append to.
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    const std::lock_guard lock(mu);
    order.emplace_back(what);
  };
  // The two flags fix the order of events: the cleanup starts only once the step is inside its
  // session, and the step ends only after the cleanup is about to be called.
  std::atomic<bool> step_running{false};
  std::atomic<bool> cleanup_called{false};
  std::thread worker([&] {
    auto done = with_input_session_step(platform, "s-stop", [&](InputSession& session) -> Result<void> {
      EXPECT_EQ(&session, before);
      step_running = true;
      while (!cleanup_called) std::this_thread::sleep_for(1ms);
      // Give the cleanup time to reach the registry's lock.
      std::this_thread::sleep_for(50ms);
      note("step ends");
      return ok();
    });
    EXPECT_TRUE(done.ok());
  });
  while (!step_running) std::this_thread::sleep_for(1ms);
  std::thread stopper([&] {
    // Set before the cleanup call, not after it. The cleanup waits for the step and the step waits
    // for this flag, so setting it afterwards would leave both waiting forever.
    cleanup_called = true;
    cleanup_worker_input_session("s-stop");
    note("cleanup returns");
  });
  worker.join();
  stopper.join();
  // Both threads are joined, so order is read without the lock.
  EXPECT_EQ(order, (std::vector<std::string>{"step ends", "cleanup returns"}));
  EXPECT_FALSE(has_worker_input_session("s-stop"));

  ASSERT_TRUE(step("s-stop").ok());
  // One session from before the cleanup and one from the step just made.
  EXPECT_EQ(opened(), 2u);
  // A worker that never had input: nothing to do, nothing reported.
  cleanup_worker_input_session("s-never");
  EXPECT_FALSE(has_worker_input_session("s-never"));
}

TEST_F(WorkerInputSessions, TwoWorkersStepsNeverOverlapAndEachUsesItsOwnSession) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex mu;
  std::vector<std::pair<std::string, InputSession*>> seen;
  std::vector<std::thread> callers;
  for (const char* worker : {"s-a", "s-b"}) {
    // worker is captured by value because the loop variable changes while the threads run; the
    // rest is shared by reference and outlives them through the joins below.
    callers.emplace_back([&, worker] {
      for (int i = 0; i < 15; ++i) {
        auto done = with_input_session_step(platform, worker, [&](InputSession& session) -> Result<void> {
          // fetch_add answers the value before the addition, so anything but 0 means another step
          // is inside at this moment. The sleep that follows widens the window in which an overlap
          // would show.
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::sleep_for(200us);
          inside.fetch_sub(1);
          // The lock keeps seen intact even if steps did overlap, so that such a failure shows up
          // in the counter and not as a damaged vector.
          const std::lock_guard lock(mu);
          seen.emplace_back(worker, &session);
          return ok();
        });
        EXPECT_TRUE(done.ok());
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Two workers with 15 steps each.
  ASSERT_EQ(seen.size(), 30u);
  // A set keeps each pointer once, so a worker whose 15 steps all got the same session ends up
  // with a set of size 1.
  std::map<std::string, std::set<InputSession*>> sessions;
  for (const auto& [worker, session] : seen) sessions[worker].insert(session);
  EXPECT_EQ(sessions["s-a"].size(), 1u);
  EXPECT_EQ(sessions["s-b"].size(), 1u);
  EXPECT_NE(*sessions["s-a"].begin(), *sessions["s-b"].begin());
  EXPECT_EQ(opened(), 2u);
}

}  // namespace
}  // namespace velkor::desktop
