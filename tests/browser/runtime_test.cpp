/*
 * Tests the two tables of live runtimes, auto-connect sessions and browser bridges, with callbacks
 * in place of real processes. A runtime is registered under a cleaned id together with the
 * callback that ends it. A stop takes one id out of one table and calls its callback, while a
 * cleanup empties both tables and may limit how long it waits.
 */
#include "browser/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkor::browser {
namespace {

TEST(BrowserRuntimes, AutoconnectStopEndsTheSessionOfTheNormalisedIdOnce) {
  int ended = 0;
  ASSERT_TRUE(register_autoconnect_session_for_testing(
      "rt-chrome", [&] { ++ended; }, 41));
  // Refused, because the id is the same once its blanks are cut. The callback adds 100, so the
  // counts below would show if it had replaced the first.
  EXPECT_FALSE(register_autoconnect_session_for_testing(" rt-chrome ", [&] { ended += 100; }));
  EXPECT_EQ(browser_autoconnect_status("rt-chrome\t"), 41u);

  browser_autoconnect_stop("rt-other");
  EXPECT_EQ(ended, 0);
  browser_autoconnect_stop(" rt-chrome ");
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(autoconnect_session_registered("rt-chrome"));
  EXPECT_EQ(browser_autoconnect_status("rt-chrome"), std::nullopt);
  // The session left the table at the first stop, so its callback is not called again.
  browser_autoconnect_stop("rt-chrome");
  EXPECT_EQ(ended, 1);
}

// An empty or blank id stands for "default", and stopping an unknown id does nothing.
TEST(BrowserRuntimes, StopBrowserFindsTheBridgeByItsNormalisedId) {
  std::vector<std::string> ended;
  ASSERT_TRUE(register_browser_bridge(" rt-bridge ", [&] { ended.push_back("rt-bridge"); }));
  ASSERT_TRUE(register_browser_bridge("", [&] { ended.push_back("default"); }));
  EXPECT_TRUE(browser_bridge_registered("rt-bridge"));
  EXPECT_TRUE(browser_bridge_registered("default"));

  stop_browser("rt-bridge\t");
  stop_browser("   ");
  stop_browser("rt-unknown");
  EXPECT_EQ(ended, (std::vector<std::string>{"rt-bridge", "default"}));
  EXPECT_FALSE(browser_bridge_registered("rt-bridge"));
  EXPECT_FALSE(browser_bridge_registered("default"));
}

// The same id may live in either table, and a stop in one must not reach the other.
TEST(BrowserRuntimes, TheTwoTablesAreApart) {
  int bridge_ended = 0;
  ASSERT_TRUE(register_browser_bridge("rt-both", [&] { ++bridge_ended; }));
  browser_autoconnect_stop("rt-both");
  EXPECT_EQ(bridge_ended, 0);
  stop_browser("rt-both");
  EXPECT_EQ(bridge_ended, 1);
}

TEST(BrowserRuntimes, CleanupEndsEveryRuntimeOfBothTablesOnceEvenWhenOneThrows) {
  std::atomic<int> ended{0};
  ASSERT_TRUE(register_autoconnect_session_for_testing("rt-clean-a", [&] { ++ended; }));
  // A callback that throws must neither keep the others from ending nor leave its own session
  // registered.
  ASSERT_TRUE(register_autoconnect_session_for_testing("rt-clean-b", [] { throw std::runtime_error("bridge gone"); }));
  ASSERT_TRUE(register_browser_bridge("rt-clean-c", [&] { ++ended; }));
  ASSERT_TRUE(register_browser_bridge("rt-clean-d", [&] { ++ended; }));

  EXPECT_TRUE(cleanup_browser_runtimes_bounded(std::chrono::seconds(20)));
  // Three of the four callbacks count; the fourth is the one that throws. The bounded cleanup
  // still reports success.
  EXPECT_EQ(ended.load(), 3);
  for (const char* id : {"rt-clean-a", "rt-clean-b"}) EXPECT_FALSE(autoconnect_session_registered(id)) << id;
  for (const char* id : {"rt-clean-c", "rt-clean-d"}) EXPECT_FALSE(browser_bridge_registered(id)) << id;

  // Nothing is left to end a second time, and the stops of single ids find nothing either.
  cleanup_browser_runtimes();
  browser_autoconnect_stop("rt-clean-a");
  stop_browser("rt-clean-c");
  EXPECT_EQ(ended.load(), 3);
}

TEST(BrowserRuntimes, BoundedCleanupStopsWaitingForASlowRuntimeThatStillEndsLater) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The callbacks hold this state by value through shared ownership, because the slow one goes on
  // running after the cleanup call has returned.
  auto fast_ended = std::make_shared<std::atomic<bool>>(false);
  auto slow_ended = std::make_shared<std::promise<void>>();
  auto slow_done = slow_ended->get_future();
  // The slow one ends only once the test lets it, after the bounded wait has given up.
  ASSERT_TRUE(register_browser_bridge("rt-slow", [released, slow_ended] {
    released.wait();
    slow_ended->set_value();
  }));
  ASSERT_TRUE(register_autoconnect_session_for_testing("rt-fast", [fast_ended] { fast_ended->store(true); }));

  // The slow callback can't finish before the release on the next line, so running out of time is
  // certain here and not a matter of speed.
  EXPECT_FALSE(cleanup_browser_runtimes_bounded(std::chrono::milliseconds(50)));
  release.set_value();
  // Giving up the wait does not abandon the runtime: its callback still completes once released.
  ASSERT_EQ(slow_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(fast_ended->load());
  EXPECT_FALSE(browser_bridge_registered("rt-slow"));
}

}  // namespace
}  // namespace velkor::browser
