#include "browser/tools.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace velkor::browser {
namespace {

TEST(BrowserTools, TheTableHoldsTwentySixNamedTools) {
  const Json specs = native_browser_tool_specs();
  ASSERT_EQ(specs.size(), 26u);
  std::set<std::string> names;
  for (const auto& spec : specs) {
    ASSERT_EQ(spec.size(), 2u) << spec.dump();
    const std::string name = spec.at("name");
    EXPECT_EQ(name.rfind("browser.", 0), 0u) << name;
    EXPECT_FALSE(spec.at("description").get<std::string>().empty()) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 26u);
  EXPECT_EQ(specs.front(), (Json{{"description", "Navigate to URL"}, {"name", "browser.navigate"}}));
  EXPECT_EQ(specs[13]["name"], "browser.tab_list");
  EXPECT_EQ(specs.back(), (Json{{"description", "Run JavaScript code in the page"}, {"name", "browser.run_code"}}));
  EXPECT_EQ(specs.dump().find("\"description\""), 2u);
}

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
TEST(BrowserTools, TestBuildToolsPanicAndEcho) {
  EXPECT_THROW((void)execute_browser_tool("default", kPanickingTestTool, nullptr), std::runtime_error);
  const Json args{{"output", "x"}};
  const auto echoed = execute_browser_tool("default", kEchoTestTool, args);
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(*echoed, args);
}
#endif

}  // namespace
}  // namespace velkor::browser
