/*
 * Checks how launch arguments are printed, which of them count as the application's links, and
 * what happens when a second launch hands its arguments to the running one. The handlers are
 * installed first; the fake shell then plays the second launch or a link delivery, and the test
 * reads standard output, window operations and events. The printed line hides the query and
 * fragment of a link, while the event carries the link whole.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include "shell/setup.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::shell {
namespace {

TEST(LaunchArguments, ListNotationRedactsOnlyTheApplicationsLinks) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* text;
  };
  const Case cases[] = {
      {"nothing", {}, "[]"},
      {"the program alone", {"/opt/Velkor/velkor-desktop"}, R"(["/opt/Velkor/velkor-desktop"])"},
      {"a login launch", {"/usr/bin/velkor", "--hidden"}, R"(["/usr/bin/velkor", "--hidden"])"},
      {"a link with a query",
       {"/v", "velkor://auth/callback?state=s&token=SECRET"},
       R"(["/v", "velkor://auth/callback?[redacted]"])"},
      {"a link with a fragment only",
       {"velkor://auth/callback#token=SECRET"},
       R"(["velkor://auth/callback?[redacted]"])"},
      {"a link with both", {"velkor://a?x=1#SECRET"}, R"(["velkor://a?[redacted]"])"},
      {"a link with neither", {"velkor://board/b1"}, R"(["velkor://board/b1"])"},
      {"the scheme in upper case", {"VELKOR://auth/callback?code=SECRET"}, R"(["VELKOR://auth/callback?[redacted]"])"},
      {"the development scheme",
       {"velkor-dev:auth/callback?code=SECRET"},
       R"(["velkor-dev:auth/callback?[redacted]"])"},
      {"another scheme keeps its query", {"https://example.com/a?b=c#d"}, R"(["https://example.com/a?b=c#d"])"},
      {"a look-alike scheme", {"velkorx://a?b"}, R"(["velkorx://a?b"])"},
      {"quotes and backslashes", {R"(say "hi" \ bye)"}, R"(["say \"hi\" \\ bye"])"},
      {"control characters",
       {std::string("a\nb\tc\rd\x1b"
                    "e\x7f",
                    10) +
        std::string(1, '\0')},
       R"(["a\nb\tc\rd\u{1b}e\u{7f}\0"])"},
      {"text beyond ASCII", {"Zürich ✓"}, R"(["Zürich ✓"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(launch_arguments_text(c.args), c.text);
  }
}

// The scheme is compared without regard to case and needs its colon: "velkor:" is a link, the bare
// word "velkor" is not. Links come back as they were written, with "Velkor-Dev:c" keeping its
// capitals.
TEST(LaunchArguments, DeepLinksAreTheApplicationsSchemesInOrder) {
  const std::vector<std::string> args = {"/v",           "--hidden", "velkor://b?x", "https://e.com",
                                         "Velkor-Dev:c", "velkor",   "velkor:"};
  EXPECT_EQ(deep_links(args), (std::vector<std::string>{"velkor://b?x", "Velkor-Dev:c", "velkor:"}));
}

class SecondInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    app::WindowState main;
    main.label = kMainWindow;
    // Starts hidden, as after a launch to the tray, so bringing it forward has a visible effect.
    main.visible = false;
    shell->add_window(main);
  }

  // What the hand-over printed on standard output.
  std::string hand_over(const std::vector<std::string>& argv) {
    ::testing::internal::CaptureStdout();
    const bool handled = shell->hand_over(argv, "/somewhere");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Not an ASSERT, because those return without a value and do not compile in a function that
    // returns a string. The capture has ended by now, so a failure message is printed normally.
    EXPECT_TRUE(handled);
    return out;
  }

  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(SecondInstance, ShowsThenFocusesTheMainWindowAndReportsTheArguments) {
  // The first launch has no link of its own, so the single event expected below comes from the
  // hand-over.
  install_launch_handlers(app, {"/v"});
  const std::string out = hand_over({"/v", "--hidden", "velkor://auth/callback?state=s&token=SECRET"});
  EXPECT_EQ(
      out, "single-instance: new instance opened with [\"/v\", \"--hidden\", \"velkor://auth/callback?[redacted]\"]\n");
  // "--hidden" is not looked at, and nothing un-minimizes.
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"show main", "focus main"}));
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, kDeepLinkEvent);
  // The page needs the token to finish the sign-in, so the event has the full link that the
  // printed line shortens.
  EXPECT_EQ(events[0].second, (Json{{"urls", {"velkor://auth/callback?state=s&token=SECRET"}}}));
}

TEST_F(SecondInstance, WithoutMainWindowOnlyTheLineIsPrinted) {
  testing::TempDir other;
  auto bare = std::make_shared<testing::FakeShell>(other.path());
  app::App bare_app{bare, std::make_shared<os::AsyncRuntime>()};
  // Uses its own app without windows; the fixture's shell plays no part here.
  install_launch_handlers(bare_app, {"/v"});
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(bare->hand_over({"/v"}, ""));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "single-instance: new instance opened with [\"/v\"]\n");
  EXPECT_TRUE(bare->window_ops().empty());
  EXPECT_TRUE(bare->events().empty());
}

TEST_F(SecondInstance, TheLaunchsOwnLinksAndDeliveredLinksBecomeOneEventEach) {
  // The launch's own two links are sent together in one event during this call, in the order of
  // the arguments, and "--x" is left out.
  install_launch_handlers(app, {"/v", "velkor://a", "--x", "velkor-dev://b?c"});
  ASSERT_TRUE(shell->deliver_deep_links({"https://not.ours", "velkor://c#d"}));
  ASSERT_TRUE(shell->deliver_deep_links({"https://not.ours"}));  // nothing of ours: no event
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, (Json{{"urls", {"velkor://a", "velkor-dev://b?c"}}}));
  EXPECT_EQ(events[1].second, (Json{{"urls", {"velkor://c#d"}}}));
  // Links arriving this way do not raise the window; in the hand-over test above it is the second
  // launch that does.
  EXPECT_TRUE(shell->window_ops().empty());
}

}  // namespace
}  // namespace velkor::shell
