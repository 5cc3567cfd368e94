/*
 * Drives the headless shell from two sides: the path and monitor functions are called directly,
 * while the shell actions go over a socket to a RunningShell that prepare_actions has filled with
 * windows, a tray and a URI scheme. The handlers registered there report back by emitting events,
 * so a test learns that a handler ran from the event count of its Window. When that count is read
 * matters, because an event can arrive after the answer to the action that caused it.
 */
#include "window/headless_shell.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os/user_account.h"
#include "support/env_guard.h"
#include "support/socket_windows.h"
#include "support/temp_dir.h"

namespace velkor::window {
namespace {

using testing::RunningShell;
using testing::TempDir;
using testing::Window;

TEST(HeadlessShellPaths, DataFolderFollowsXdgThenHome) {
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("HOME", "/home/u");
  EXPECT_EQ(*os::resolve_app_data_dir("com.velkor.desktop"), "/x/data/com.velkor.desktop");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(*os::resolve_app_data_dir("com.velkor.desktop"), "/home/u/.local/share/com.velkor.desktop");
}

// A missing scale reads as 1 and a missing position as 0,0. The plus signs separate and the number
// after them keeps its own sign, so "+100+-40" is x 100 and y -40.
TEST(HeadlessShellMonitor, ReadsSizeScaleAndPosition) {
  struct Case {
    const char* text;
    std::optional<app::Monitor> monitor;
  } cases[] = {
      {"2880x1800@2", app::Monitor{0, 0, 2880, 1800, 2}},
      {"1920x1080", app::Monitor{0, 0, 1920, 1080, 1}},
      {"2560x1440@1.5+100+-40", app::Monitor{100, -40, 2560, 1440, 1.5}},
      {"800x600+-1920+0", app::Monitor{-1920, 0, 800, 600, 1}},
      {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_headless_monitor(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.monitor.has_value()) << c.text;
    if (!c.monitor) continue;
    // The result has two layers: ok() says the text was valid, and the optional inside says
    // whether there is a monitor at all. "none" is valid text with an empty optional, which is why
    // it leaves the loop above.
    const app::Monitor& m = **r;
    // Putting the five fields in a vector lets one comparison cover them and print both sides on a
    // mismatch.
    EXPECT_EQ(
        std::vector<double>({m.x, m.y, m.width, m.height, m.scale_factor}),
        std::vector<double>({c.monitor->x, c.monitor->y, c.monitor->width, c.monitor->height, c.monitor->scale_factor}))
        << c.text;
  }
  // The whole text has to match: "None" fails on its capital, a zero size or scale is refused, a
  // position needs both numbers ("+1" alone is not enough), and the trailing space in
  // "800x600@2+1+2 " is not trimmed.
  for (const char* bad : {"", "None", "0x600", "800x0", "800x600@0", "800x600@", "800 x 600", "800x600+1", "-800x600",
                          "800x600@2+1+2 ", "1e3x600"}) {
    auto r = parse_headless_monitor(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("A headless monitor is WIDTHxHEIGHT[@SCALE][+X+Y] or none, not: ") + bad);
  }
  testing::EnvGuard env;
  // An unset variable means the default 1920x1080 monitor, not the absence of one; that takes the
  // word none.
  env.unset("VELKOR_HEADLESS_MONITOR");
  auto unset = headless_monitor_from_env();
  ASSERT_TRUE(unset.ok() && unset->has_value());
  EXPECT_EQ((*unset)->width, 1920);
  EXPECT_EQ((*unset)->height, 1080);
  env.set("VELKOR_HEADLESS_MONITOR", "wide");
  EXPECT_EQ(headless_monitor_from_env().error(),
            "VELKOR_HEADLESS_MONITOR: A headless monitor is WIDTHxHEIGHT[@SCALE][+X+Y] or none, not: wide");
}

// Windows "keep" (its close is prevented) and "gone"; a tray with an enabled item "a", a disabled
// "b" and a separator, whose clicks are told as events; a scheme "demo" that echoes the URL.
void prepare_actions(window::HeadlessShell& shell) {
  shell.add_window({.label = "keep"});
  shell.add_window({.label = "gone"});
  // The handlers capture a plain pointer, so it is good just as long as the shell they are
  // registered on is alive.
  HeadlessShell* raw = &shell;
  shell.set_window_event_handler([raw](app::WindowEvent& event) {
    // Emitted before the decision is made, so a close that is prevented is counted like one that
    // goes through.
    raw->emit("close-requested", event.label);
    event.prevent_close = event.label == "keep";
  });
  app::TrayMenuItem separator;
  separator.separator = true;
  (void)shell.create_tray("main", "tip", {{"a", "A", true, false}, separator, {"b", "B", false, false}},
                          [raw](const std::string& id) { raw->emit("clicked", id); });
  shell.register_uri_scheme("demo", [](const app::SchemeRequest& request) {
    return app::SchemeResponse{201, {{"X-One", "1"}, {"A-Two", "2"}}, "url " + request.url};
  });
}

TEST(HeadlessShellActions, CloseWindowRunsTheHandlerAndKeepsWhatItPrevents) {
  TempDir dir;
  RunningShell shell(dir.path(), {}, prepare_actions);
  Window window(shell.socket_path());
  for (const char* label : {"keep", "gone", "nobody"}) {
    // The answer is a null "ok" in all three cases, even for "nobody", which names no window, and
    // for "keep", whose close is prevented. Whether a window really closed shows in the state
    // below.
    const auto answer = window.shell_action(1, "close-window", {{"label", label}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->contains("ok") && (*answer)["ok"].is_null()) << answer->dump();
  }
  EXPECT_EQ(window.events(), 2);  // the handler ran for the two windows that exist
  const auto state = window.shell_action(2, "state");
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ((*state)["ok"]["windows"].size(), 1u);
  EXPECT_EQ((*state)["ok"]["windows"][0]["label"], "keep");
  const auto refused = window.shell_action(3, "close-window", {{"label", 5}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->value("error", ""), "Shell action close-window needs a string \"label\".");
}

TEST(HeadlessShellActions, TrayClicksReachTheHandlerForEnabledItemsOnly) {
  TempDir dir;
  RunningShell shell(dir.path(), {}, prepare_actions);
  Window window(shell.socket_path());
  // All four clicks are answered, so the answers cannot tell a disabled or unknown item from a
  // working one; the event count has to.
  for (const char* id : {"b", "", "zz", "a"}) ASSERT_TRUE(window.shell_action(1, "tray-click", {{"item", id}}));
  EXPECT_EQ(window.events(), 0);  // the click's event comes after its answer
  // The state request also acts as a barrier: by the time its answer is here, the event of the
  // click on "a" has arrived, and the count goes from 0 to 1.
  const auto state = window.shell_action(2, "state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(window.events(), 1);
  EXPECT_EQ((*state)["ok"]["tray"],
            (Json{{"id", "main"},
                  {"tooltip", "tip"},
                  {"menu", Json::array({Json{{"id", "a"}, {"text", "A"}, {"enabled", true}}, Json{{"separator", true}},
                                        Json{{"id", "b"}, {"text", "B"}, {"enabled", false}}})}}));
  EXPECT_EQ(window.shell_action(3, "tray-click")->value("error", ""),
            "Shell action tray-click needs a string \"item\".");
}

TEST(HeadlessShellActions, SchemeRequestsGoToTheSchemesHandler) {
  TempDir dir;
  RunningShell shell(dir.path(), {}, prepare_actions);
  Window window(shell.socket_path());
  // The second URL shows that the scheme is matched without regard to case and needs no slashes,
  // while the handler still gets the URL as it was written.
  for (const char* url : {"demo://x/y?z", "DEMO:opaque"}) {
    const auto answer = window.shell_action(1, "scheme-request", {{"url", url}});
    ASSERT_TRUE(answer.has_value());
    // Compared as text to pin the order of the headers too: they stay a list of pairs, with X-One
    // ahead of A-Two as registered.
    EXPECT_EQ(dump_lossy((*answer)["ok"]),
              R"({"body":"url )" + std::string(url) + R"(","headers":[["X-One","1"],["A-Two","2"]],"status":201})");
  }
  // "demo" has no colon and ":demo" has nothing before it, so neither names the registered scheme.
  for (const char* url : {"other://x", "demo", ":demo", ""}) {
    const auto answer = window.shell_action(2, "scheme-request", {{"url", url}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value("error", ""), std::string("No handler is registered for the scheme of ") + url);
  }
}

}  // namespace
}  // namespace velkor::window
