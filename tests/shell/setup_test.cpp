/*
 * Checks application start-up and the handling of window close requests against a fake shell that
 * records window operations, events and the tray. The fixture fills that shell with the windows
 * from build_app_config and puts the runtime into the app state. A test then runs setup_app, or
 * installs on_window_event as the close handler, and reads the outcome back from the shell.
 * UPDATE_INSTALL_IN_PROGRESS is shared by the whole test process, so the fixture clears it before
 * and after a test.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include "desktop/desktop_runtime.h"
#include "shell/app_config.h"
#include "shell/tray_menu.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::shell {
namespace {

// The four windows as the application configuration creates them.
app::WindowState configured(const app::WindowConfig& c) {
  app::WindowState w;
  w.label = c.label;
  w.visible = c.visible;
  // A window configured as focused but not visible starts without the focus.
  w.focused = c.visible && c.focused;
  w.focusable = c.focusable;
  // An unset position becomes 0, which the case without a monitor below relies on for the HUD's x.
  w.x = c.x.value_or(0), w.y = c.y.value_or(0);
  w.width = c.width, w.height = c.height;
  return w;
}

// GoogleTest builds a new fixture object for each test, so windows and recorded operations do not
// carry over. The global install flag lives outside the object and has to be reset by hand.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = build_app_config();
    ASSERT_TRUE(config.ok()) << config.error();
    for (const auto& window : config->windows) shell->add_window(configured(window));
    app.state().manage(runtime);
    UPDATE_INSTALL_IN_PROGRESS.store(false);
  }
  void TearDown() override { UPDATE_INSTALL_IN_PROGRESS.store(false); }

  // Reads the state at the time of the call, so ask again after a change. The label must name an
  // existing window, because the lookup is dereferenced without a check.
  app::WindowState window(const char* label) { return *shell->window_state(label); }

  // The order of these members matters: the shell is built from the directory's path and the app
  // from the shell. Destruction runs in reverse, so the directory outlives both.
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  std::shared_ptr<desktop::DesktopRuntime> runtime = desktop::DesktopRuntime::create();
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(Setup, StartsTheRuntimeParksTheOverlaysAndCreatesTheTray) {
  ASSERT_TRUE(setup_app(app, {"/usr/bin/velkor-desktop"}).ok());
  EXPECT_TRUE(runtime->running());
  const auto started = runtime->started_at_ms();
  // The bound is far above a count of seconds or a time since boot, so the start time has to be
  // wall-clock milliseconds.
  EXPECT_GT(started, 1'600'000'000'000u);
  runtime->start(started + 5000);  // a second start keeps the first time
  EXPECT_EQ(runtime->started_at_ms(), started);

  EXPECT_TRUE(window("main").visible);
  for (const char* overlay : {kHudWindow, kCursorWindow, kVeilWindow}) {
    EXPECT_FALSE(window(overlay).visible) << overlay;
    EXPECT_FALSE(window(overlay).focusable) << overlay;
  }
  // The HUD still takes the mouse although it cannot be focused, while the cursor and veil windows
  // let the mouse through.
  EXPECT_FALSE(window(kHudWindow).ignore_cursor_events);
  EXPECT_TRUE(window(kCursorWindow).ignore_cursor_events);
  EXPECT_TRUE(window(kVeilWindow).ignore_cursor_events);

  EXPECT_TRUE(shell->has_tray("main"));
  EXPECT_EQ(shell->tray_tooltip(), "Velkor");
  EXPECT_EQ(shell->tray_menu(), build_tray_menu({}));
  // The tray's clicks reach the tray handler.
  shell->hide_window("main");
  shell->click_tray("show");
  EXPECT_TRUE(window("main").visible);
}

TEST_F(Setup, PlacesTheHudAndVeilOnThePrimaryMonitor) {
  // Monitors are in physical pixels, windows in logical ones. First case: 2880 / 2 = 1440 wide, so
  // the HUD's x is 1440 - 300 - 18 = 1122. Third: -3840 / 2 + 1920 - 318 = -318, and y is 200 / 2
  // + 18 = 118. Fourth: 634 / 2 = 317 is one short of the 318 needed, so x would be 49 and is held
  // at the left edge, 50.
  struct Case {
    std::optional<app::Monitor> monitor;
    double hud_x, hud_y;
    double veil_x, veil_y, veil_w, veil_h;
  } cases[] = {
      {app::Monitor{0, 0, 2880, 1800, 2}, 1122, 18, 0, 0, 1440, 900},
      {app::Monitor{0, 0, 1920, 1080, 1}, 1602, 18, 0, 0, 1920, 1080},
      // Placed on the monitor's own position, which may lie left of or above the origin.
      {app::Monitor{-3840, 200, 3840, 2160, 2}, -318, 118, -1920, 100, 1920, 1080},
      // Narrower than the HUD and its margin: the HUD keeps to the monitor's left edge.
      {app::Monitor{100, 40, 634, 400, 2}, 50, 38, 50, 20, 317, 200},
      // No monitor: the configured places stay (x of the HUD is unset, so 0 here).
      {std::nullopt, 0, 800, 0, 0, 1280, 800},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp once. Running it again adds the configured windows anew,
    // so the place set by one case does not leak into the next; the last case expects the
    // configured places.
    SetUp();
    shell->set_primary_monitor(c.monitor);
    ASSERT_TRUE(setup_app(app, {"velkor"}).ok());
    const auto hud = window(kHudWindow);
    const auto veil = window(kVeilWindow);
    const std::string which = c.monitor ? std::to_string(c.monitor->width) : "none";
    EXPECT_EQ(hud.x, c.hud_x) << which;
    EXPECT_EQ(hud.y, c.hud_y) << which;
    EXPECT_EQ(hud.width, 300) << which;
    EXPECT_EQ(veil.x, c.veil_x) << which;
    EXPECT_EQ(veil.y, c.veil_y) << which;
    EXPECT_EQ(veil.width, c.veil_w) << which;
    EXPECT_EQ(veil.height, c.veil_h) << which;
  }
}

// The argument has to match exactly, including case and spaces, but its position in the list does
// not matter.
TEST_F(Setup, HiddenArgumentHidesOnlyTheMainWindow) {
  struct Case {
    std::vector<std::string> args;
    bool main_visible;
  } cases[] = {
      {{"velkor", "--hidden"}, false},  {{"--hidden"}, false},  // the program path counts too
      {{"velkor", "--hidden=1"}, true}, {{"velkor", "--Hidden"}, true}, {{"velkor", " --hidden"}, true}, {{}, true},
  };
  for (const auto& c : cases) {
    // An earlier case may have left the window hidden.
    shell->show_window("main");
    ASSERT_TRUE(setup_app(app, c.args).ok());
    EXPECT_EQ(window("main").visible, c.main_visible) << (c.args.empty() ? "" : c.args.back());
    EXPECT_TRUE(shell->has_tray("main"));
  }
}

TEST_F(Setup, MissingWindowsAreSkippedAndATrayFailureIsReturned) {
  testing::TempDir bare_tmp;
  auto bare = std::make_shared<testing::FakeShell>(bare_tmp.path());
  app::App bare_app{bare, std::make_shared<os::AsyncRuntime>()};
  bare_app.state().manage(desktop::DesktopRuntime::create());
  // This shell has no windows at all, so parking the overlays, placing them and hiding the main
  // window each meet a missing label, and setup still succeeds.
  ASSERT_TRUE(setup_app(bare_app, {"velkor", "--hidden"}).ok());
  EXPECT_TRUE(bare->has_tray("main"));

  shell->fail_tray("The tray icon could not be created.");
  auto r = setup_app(app, {"velkor"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The tray icon could not be created.");
}

TEST_F(Setup, CloseRequestsHideEveryWindow) {
  shell->set_window_event_handler([this](app::WindowEvent& e) { on_window_event(app, e); });
  for (const char* label : {"main", kHudWindow, kVeilWindow, kCursorWindow, "no-such-window"}) {
    shell->show_window(label);
    const auto event = shell->request_close(label);
    EXPECT_TRUE(event.prevent_close) << label;
    // The unknown label has its close prevented too, but it has no state to read.
    if (shell->window_state(label)) {
      EXPECT_FALSE(window(label).visible) << label;
    }
  }
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(Setup, WithNoTrayHostACloseRequestMinimizesInsteadOfHiding) {
  shell->set_window_event_handler([this](app::WindowEvent& e) { on_window_event(app, e); });
  shell->show_window("main");
  shell->set_tray_shown(false);
  // Showing the window was recorded as well; clearing leaves just what the close request does.
  shell->clear_window_ops();
  EXPECT_TRUE(shell->request_close("main").prevent_close);
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"minimize main"}));
  EXPECT_TRUE(window("main").visible);
  // A tray host came: the close hides to the tray again.
  shell->set_tray_shown(true);
  shell->clear_window_ops();
  EXPECT_TRUE(shell->request_close("main").prevent_close);
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"hide main"}));
}

TEST_F(Setup, CloseRequestsWhileAnUpdateInstallsBringTheWindowForward) {
  shell->set_window_event_handler([this](app::WindowEvent& e) { on_window_event(app, e); });
  // Starts hidden, so the loop also shows that a blocked close reveals a window that was not on
  // screen.
  shell->hide_window(kHudWindow);
  UPDATE_INSTALL_IN_PROGRESS.store(true);
  for (const char* label : {"main", kHudWindow}) {
    shell->clear_window_ops();
    const auto event = shell->request_close(label);
    EXPECT_TRUE(event.prevent_close);
    EXPECT_EQ(shell->window_ops(),
              (std::vector<std::string>{std::string("show ") + label, std::string("focus ") + label}));
    EXPECT_TRUE(window(label).visible);
  }
  // Clearing the window operations does not clear the events, so both requests are still here, one
  // event for each.
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "desktop:updater:status");
    // Compared as text, which pins the exact wording as well as the fields.
    EXPECT_EQ(dump_lossy(payload),
              R"({"message":"An update is installing. Keep Velkor open until the installer finishes.",)"
              R"("status":"close_blocked"})");
  }
}

}  // namespace
}  // namespace velkor::shell
