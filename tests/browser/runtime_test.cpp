#include "browser/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::browser {
namespace {

TEST(BrowserRuntimes, AutoconnectStopEndsTheRuntimeOfThatExactIdOnce) {
  int ended = 0;
  ASSERT_TRUE(register_autoconnect_runtime("rt-chrome", [&] { ++ended; }));
  EXPECT_FALSE(register_autoconnect_runtime("rt-chrome", [&] { ended += 100; }));

  browser_autoconnect_stop(" rt-chrome ");
  EXPECT_EQ(ended, 0);
  browser_autoconnect_stop("rt-chrome");
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(autoconnect_runtime_registered("rt-chrome"));
  browser_autoconnect_stop("rt-chrome");
  EXPECT_EQ(ended, 1);
}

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

TEST(BrowserRuntimes, TheTwoTablesAreApart) {
  int bridge_ended = 0;
  ASSERT_TRUE(register_browser_bridge("rt-both", [&] { ++bridge_ended; }));
  browser_autoconnect_stop("rt-both");
  EXPECT_EQ(bridge_ended, 0);
  stop_browser("rt-both");
  EXPECT_EQ(bridge_ended, 1);
}

}  // namespace
}  // namespace velkor::browser
