/*
 * Checks that startup records are stored, replaced and cleared by exact id. The records outlive
 * each call, so the test empties the store before and after itself.
 */
#include "browser/startup_states.h"

#include <gtest/gtest.h>

namespace velkor::browser {
namespace {

TEST(BrowserStartupStates, OneRecordPerExactId) {
  clear_browser_startup_states();
  EXPECT_FALSE(browser_startup_state("st-a"));
  set_browser_startup_state("st-a", {"stealth-headless", kStartupStarting, std::nullopt});
  // The trailing space makes this a separate record: ids are not trimmed here.
  set_browser_startup_state("st-a ", {"user-chrome", kStartupStarting, std::nullopt});
  const BrowserStartupState failed{"stealth-headless", kStartupFailed, "boom"};
  set_browser_startup_state("st-a", failed);
  EXPECT_EQ(browser_startup_state("st-a"), failed);
  EXPECT_EQ(browser_startup_state("st-a ")->mode, "user-chrome");
  clear_browser_startup_state("st-a");
  // Clearing an id that has no record leaves the others in place.
  clear_browser_startup_state("st-missing");
  EXPECT_FALSE(browser_startup_state("st-a"));
  EXPECT_TRUE(browser_startup_state("st-a "));
  clear_browser_startup_states();
  EXPECT_FALSE(browser_startup_state("st-a "));
}

}  // namespace
}  // namespace velkor::browser
