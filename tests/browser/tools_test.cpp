#include "browser/tools.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "browser/runtime.h"
#include "common/unbuilt.h"

namespace velkor::browser {
namespace {

TEST(BrowserTools, ASessionWithoutARuntimeIsNotStarted) {
  for (const char* id : {"default", "tl-none", "velkor-managed"}) {
    const auto r = execute_browser_tool(id, "browser.navigate", Json{{"url", "about:blank"}});
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), std::string("Camoufox browser session ") + id + " is not started.");
  }
}

TEST(BrowserTools, EitherKindOfRuntimeTakesTheCall) {
  ASSERT_TRUE(register_browser_bridge("tl-bridge", nullptr));
  ASSERT_TRUE(register_autoconnect_runtime("tl-chrome", nullptr));
  for (const char* id : {"tl-bridge", "tl-chrome"}) {
    const auto r = execute_browser_tool(id, "browser.snapshot", nullptr);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), unbuilt::kBrowserTools);
  }
  stop_browser("tl-bridge");
  browser_autoconnect_stop("tl-chrome");
  EXPECT_EQ(execute_browser_tool("tl-bridge", "browser.snapshot", nullptr).error(),
            "Camoufox browser session tl-bridge is not started.");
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
