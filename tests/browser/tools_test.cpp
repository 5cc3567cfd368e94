/*
 * Checks the browser tool table and where a tool call is routed by its session id: to Personal
 * Chrome, to a bridge, or to an error when neither is registered. Sessions are registered
 * process-wide, so the test that adds them also stops them.
 */
#include "browser/tools.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "browser/chrome_tools.h"
#include "browser/runtime.h"

namespace velkor::browser {
namespace {

TEST(BrowserTools, TheTableHoldsTwentySixNamedTools) {
  const Json tools = native_browser_tool_specs();
  ASSERT_EQ(tools.size(), 26u);
  std::set<std::string> names;
  for (const auto& tool : tools) {
    // Exactly two keys, name and description, so an extra field in a tool's entry fails here.
    ASSERT_EQ(tool.size(), 2u) << tool.dump();
    const std::string name = tool.at("name");
    EXPECT_EQ(name.rfind("browser.", 0), 0u) << name;
    EXPECT_FALSE(tool.at("description").get<std::string>().empty()) << name;
    names.insert(name);
  }
  // The set drops repeats, so a full count means that no two tools share a name.
  EXPECT_EQ(names.size(), 26u);
  EXPECT_EQ(tools.front(), (Json{{"description", "Navigate to URL"}, {"name", "browser.navigate"}}));
  EXPECT_EQ(tools[13]["name"], "browser.tab_list");
  EXPECT_EQ(tools.back(), (Json{{"description", "Run JavaScript code in the page"}, {"name", "browser.run_code"}}));
  // Offset 2 comes right after "[{", which makes "description" the first key written.
  EXPECT_EQ(tools.dump().find("\"description\""), 2u);
}

// The error names the normalised id, so " tl-none\t" is reported as "tl-none" and an empty id as
// "default".
TEST(BrowserTools, ASessionWithoutARuntimeIsNotStarted) {
  const std::pair<const char*, const char*> cases[] = {
      {"default", "default"}, {" tl-none\t", "tl-none"}, {"", "default"}, {"velkor-managed", "velkor-managed"}};
  for (const auto& [id, named] : cases) {
    const auto r = execute_browser_tool(id, "browser.navigate", Json{{"url", "about:blank"}});
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), std::string("Camoufox browser session ") + named + " is not started.");
  }
}

#ifdef VELKOR_TEST_HOOKS
TEST(BrowserTools, PersonalChromeWinsOverABridgeOfTheSameId) {
  int chrome_stops = 0;
  int bridge_stops = 0;
  ASSERT_TRUE(register_autoconnect_session_for_testing(
      "tl-both", [&] { ++chrome_stops; }, 12));
  ASSERT_TRUE(register_browser_bridge("tl-both", [&] { ++bridge_stops; }));
  // The translation's refusal comes from the Personal Chrome path; the bridge is never asked.
  const auto r = execute_browser_tool(" tl-both ", "browser.fill_form", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), chrome_devtools_tool_calls("browser.fill_form", Json::object()).error());
  // Both callbacks hold references to this test's counters, so each registration is ended before
  // they go out of scope. The counts then show that each stop ran its own callback once.
  browser_autoconnect_stop("tl-both");
  stop_browser("tl-both");
  EXPECT_EQ(chrome_stops, 1);
  EXPECT_EQ(bridge_stops, 1);
}

TEST(BrowserTools, TestBuildToolsPanicAndEcho) {
  // A tool's exception reaches the caller instead of being turned into an error result.
  EXPECT_THROW((void)execute_browser_tool("default", kPanickingTestTool, nullptr), std::runtime_error);
  const Json args{{"output", "x"}};
  const auto echoed = execute_browser_tool("default", kEchoTestTool, args);
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(*echoed, args);
}
#endif

}  // namespace
}  // namespace velkor::browser
