// The Screen Control cursor over a fake shell and a fake desktop: the two rate limits, the flags
// of the first and every eighth placement, the anchor, switching on and off (one tracker, one
// hide, one show), the tracker's reports, and every error of switching on.
#include "desktop/cursor_overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/desktop_runtime.h"
#include "desktop/fake_desktop.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::desktop {
namespace {

const std::string kWindow(kScreenControlCursorWindow);
const std::string kPointer(kScreenControlPointerWorker);

// True once the check holds; false after 60 s (a hang, never a measure of speed).
bool eventually(const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return check();
}

// A shell whose position requests cannot be delivered.
class UndeliverableShell : public testing::FakeShell {
 public:
  using FakeShell::FakeShell;
  // Refuses without calling the base class, so the fake records no position operation. The anchor
  // test counts on that when it expects the two flags and nothing after them.
  bool set_window_position(const std::string&, double, double) override { return false; }
};

// Each test gets fresh fakes, but the atomics and the tracker count belong to the whole process,
// so SetUp and TearDown must bring those back to rest. The tracker generation is not reset; tests
// compare it with a value they read earlier.
class ScreenControlCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    SCREEN_CONTROL_CURSOR_TRACKING.store(false);
    SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.store(false);
    SCREEN_CONTROL_POINTER_SYNTHESIZING.store(false);
    // Zeroed stamps let the first update of a test through both rate limits: even the earliest
    // time set by hand here, 1,000 ms, lies well past either interval.
    SCREEN_CONTROL_CURSOR_MOVE_LAST_POSITION_MS.store(0);
    SCREEN_CONTROL_CURSOR_MOVE_LAST_EMIT_MS.store(0);
    SCREEN_CONTROL_CURSOR_HITTEST_TICKS.store(0);
    app::WindowState cursor;
    cursor.label = kWindow;
    shell->add_window(cursor);
    app.state().manage(DesktopRuntime::create(backend, backend, desktop));
    desktop->set_pointer({500, 300});
  }

  void TearDown() override {
    // Drops a thread starter left by a test; one that throws would otherwise fail every later
    // switch-on.
    set_tracker_thread_starter_for_testing(nullptr);
    EXPECT_TRUE(set_screen_control_cursor_active(app, false).ok());
    // A tracker still running would place and report into the next test's shell and counters.
    EXPECT_TRUE(eventually([] { return screen_control_cursor_trackers_running() == 0; }));
  }

  std::vector<Json> cursor_events() const {
    std::vector<Json> out;
    for (const auto& [event, payload] : shell->events()) {
      if (event == kAgentCursorEvent) out.push_back(payload);
    }
    return out;
  }
  // Tells the tracker's own reports, sent under kPointer, from those made for a worker. The empty
  // default keeps a payload without a workerId from throwing; it just does not match.
  std::vector<Json> events_of(const std::string& worker) const {
    std::vector<Json> out;
    for (const auto& payload : cursor_events()) {
      if (payload.value("workerId", "") == worker) out.push_back(payload);
    }
    return out;
  }
  app::WindowState window() const { return shell->window_state(kWindow).value(); }

  // Order matters: the shell is built from the directory's path and the app from the shell.
  // Destruction runs the other way, so the directory goes last.
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::shared_ptr<FakeDesktopBackend> backend = std::make_shared<FakeDesktopBackend>();
  std::shared_ptr<FakeDesktopPlatform> desktop = std::make_shared<FakeDesktopPlatform>();
};

// The table brackets both limits: a gap of 10 ms passes neither, 16 to 23 ms passes the report
// alone, and from 24 ms on the window moves as well.
TEST_F(ScreenControlCursor, PlacementAndReportHaveTheirOwnRateLimits) {
  struct Case {
    std::uint64_t gap_ms;
    bool placed;
    bool reported;
  };
  for (const Case& c : {Case{10, false, false}, Case{16, false, true}, Case{20, false, true}, Case{23, false, true},
                        Case{24, true, true}, Case{30, true, true}}) {
    SCOPED_TRACE(c.gap_ms);
    // Without the reset, the stamps of the round before would hold back this round's first call,
    // which comes at 50,000 again.
    SCREEN_CONTROL_CURSOR_MOVE_LAST_POSITION_MS.store(0);
    SCREEN_CONTROL_CURSOR_MOVE_LAST_EMIT_MS.store(0);
    detail::update_screen_control_cursor_at(app, "w1", 100, 100, 50'000);
    shell->clear_window_ops();
    const auto reports = cursor_events().size();
    detail::update_screen_control_cursor_at(app, "w1", 200, 200, 50'000 + c.gap_ms);
    // The first call left x at 100 - 11 = 89. If the second is placed, x becomes 200 - 11 = 189;
    // otherwise it stays at 89.
    EXPECT_EQ(window().x == 189, c.placed);
    EXPECT_EQ(!shell->window_ops().empty(), c.placed);
    EXPECT_EQ(cursor_events().size() - reports, c.reported ? 1u : 0u);
  }
}

TEST_F(ScreenControlCursor, AClockBehindTheLastStampWaitsForTheNextInterval) {
  detail::update_screen_control_cursor_at(app, "w1", 1, 1, 90'000);
  shell->clear_window_ops();
  const auto reports = cursor_events().size();
  // This time is 10,000 ms before the stamp. In unsigned arithmetic a plain difference would wrap
  // to a huge gap and let both the placement and the report through; neither may happen.
  detail::update_screen_control_cursor_at(app, "w1", 2, 2, 80'000);
  EXPECT_TRUE(shell->window_ops().empty());
  EXPECT_EQ(cursor_events().size(), reports);
}

TEST_F(ScreenControlCursor, TheFirstAndEveryEighthPlacementSendTheFlagsFirst) {
  const std::vector<std::string> flags_then_position = {"ignore-cursor " + kWindow, "focusable " + kWindow,
                                                        "position " + kWindow};
  const std::vector<std::string> position_only = {"position " + kWindow};
  // Seventeen placements cover three rounds with flags, 0, 8 and 16, and the position-only runs
  // between them.
  for (int placement = 0; placement < 17; ++placement) {
    SCOPED_TRACE(placement);
    shell->clear_window_ops();
    // Steps of 30 ms exceed the 24 ms placement interval, so no call is dropped and the index
    // equals the number of placements before it.
    detail::update_screen_control_cursor_at(app, "w1", placement, 0, 100'000 + 30 * placement);
    EXPECT_EQ(shell->window_ops(), placement % 8 == 0 ? flags_then_position : position_only);
  }
  EXPECT_EQ(SCREEN_CONTROL_CURSOR_HITTEST_TICKS.load(), 17u);
  EXPECT_TRUE(window().ignore_cursor_events);
  EXPECT_FALSE(window().focusable);
}

TEST_F(ScreenControlCursor, TheOverlayHangsOffThePointerAndTheEventCarriesThePointer) {
  detail::update_screen_control_cursor_at(app, "worker-7", 500, 300, 1'000);
  // The window sits 11 left of the pointer and 8 above it: 500 - 11 = 489 and 300 - 8 = 292. The
  // event keeps 500 and 300, unshifted.
  EXPECT_EQ(window().x, 489);
  EXPECT_EQ(window().y, 292);
  ASSERT_EQ(cursor_events().size(), 1u);
  EXPECT_EQ(cursor_events()[0], (Json{{"action", "move"}, {"workerId", "worker-7"}, {"x", 500}, {"y", 300}}));
}

TEST_F(ScreenControlCursor, AMissingWindowIsSkippedAndTheReportStillGoes) {
  testing::TempDir other;
  auto bare = std::make_shared<testing::FakeShell>(other.path());
  app::App bare_app{bare, std::make_shared<os::AsyncRuntime>()};
  detail::update_screen_control_cursor_at(bare_app, "w1", 5, 6, 1'000);
  EXPECT_TRUE(bare->window_ops().empty());
  // A skipped placement takes no tick, so the count still stands at a round with flags.
  EXPECT_EQ(SCREEN_CONTROL_CURSOR_HITTEST_TICKS.load(), 0u);
  EXPECT_EQ(bare->events().size(), 1u);
}

TEST_F(ScreenControlCursor, SwitchingOnTwiceStartsOneTrackerAndHidesOnce) {
  // Fractions round to the nearest pixel: 500.4 gives 500 and 299.5 gives 300, the values expected
  // in the answer.
  desktop->set_pointer({500.4, 299.5});
  // What the window had been through when the system pointer went; the tracker thread may place
  // the window again at any time after.
  std::vector<std::string> ops_at_hide;
  // The hook runs at the hide itself and copies the operations recorded so far; reading them after
  // the call could not tell which came first.
  desktop->set_on_cursor_hide([&] { ops_at_hide = shell->window_ops(); });
  const Json on = {{"active", true}, {"x", 500}, {"y", 300}};
  const auto first = set_screen_control_cursor_active(app, true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, on);
  EXPECT_EQ(window().x, 489);
  EXPECT_EQ(window().y, 292);
  EXPECT_TRUE(window().ignore_cursor_events);
  EXPECT_FALSE(window().focusable);
  // Shown before the system pointer is hidden: never a moment without a pointer.
  EXPECT_TRUE(window().visible);
  EXPECT_NE(std::find(ops_at_hide.begin(), ops_at_hide.end(), "show " + kWindow), ops_at_hide.end());
  const auto generation = SCREEN_CONTROL_CURSOR_TRACKER_GENERATION.load();

  desktop->set_pointer({20, 30});
  const auto second = set_screen_control_cursor_active(app, true);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, (Json{{"active", true}, {"x", 20}, {"y", 30}}));
  // An unchanged generation leaves the running tracker in charge; the second call just reads the
  // pointer again.
  EXPECT_EQ(SCREEN_CONTROL_CURSOR_TRACKER_GENERATION.load(), generation);
  EXPECT_EQ(screen_control_cursor_trackers_running(), 1);
  EXPECT_EQ(desktop->cursor_hides(), 1);
  EXPECT_EQ(desktop->cursor_shows(), 0);

  EXPECT_EQ(*set_screen_control_cursor_active(app, false), (Json{{"active", false}}));
  // The tracker may still be ending when switching off returns, so its count is polled before the
  // totals are checked.
  EXPECT_TRUE(eventually([] { return screen_control_cursor_trackers_running() == 0; }));
  EXPECT_EQ(desktop->cursor_hides(), 1);
  EXPECT_EQ(desktop->cursor_shows(), 1);
  EXPECT_FALSE(window().visible);
  desktop->set_on_cursor_hide(nullptr);
}

// The system pointer is left alone; the drawn cursor is hidden all the same, whoever showed it.
TEST_F(ScreenControlCursor, SwitchingOffWithoutSwitchingOnLeavesThePointerAlone) {
  const auto generation = SCREEN_CONTROL_CURSOR_TRACKER_GENERATION.load();
  shell->clear_window_ops();
  EXPECT_EQ(*set_screen_control_cursor_active(app, false), (Json{{"active", false}}));
  EXPECT_EQ(SCREEN_CONTROL_CURSOR_TRACKER_GENERATION.load(), generation + 1);
  EXPECT_EQ(desktop->cursor_hides(), 0);
  EXPECT_EQ(desktop->cursor_shows(), 0);
  EXPECT_EQ(shell->window_ops(), std::vector<std::string>{"hide " + std::string(kScreenControlCursorWindow)});
  EXPECT_FALSE(window().visible);
}

TEST_F(ScreenControlCursor, TheTrackerReportsAStillPointerOnceAndFollowsAMove) {
  ASSERT_TRUE(set_screen_control_cursor_active(app, true).ok());
  // Once the first report is in, the reads counted below could add nothing but repeats.
  ASSERT_TRUE(eventually([&] { return !events_of(kPointer).empty(); }));
  // The tracker reads the pointer once a cycle and reports right after a read: ten more cycles,
  // longer than the interval between two reports, each had its chance to report again.
  const int reads = desktop->pointer_reads();
  ASSERT_TRUE(eventually([&] { return desktop->pointer_reads() >= reads + 10; }));
  EXPECT_EQ(events_of(kPointer),
            (std::vector<Json>{Json{{"action", "move"}, {"workerId", kPointer}, {"x", 500}, {"y", 300}}}));

  // 640.5 rounds to 641 and 401.2 to 401, which puts the window at 641 - 11 = 630 and 401 - 8 =
  // 393.
  desktop->set_pointer({640.5, 401.2});
  EXPECT_TRUE(eventually([&] { return events_of(kPointer).back().value("x", 0) == 641; }));
  EXPECT_EQ(events_of(kPointer).back().value("y", 0), 401);
  // The last position is placed too, even when it came inside the placement interval.
  EXPECT_TRUE(eventually([&] { return window().x == 630 && window().y == 393; }));
}

TEST_F(ScreenControlCursor, DuringAnAnimatedMoveOnlyTheMovingWorkerIsReported) {
  {
    // The guard lives until the block ends. It is set before switching on, so the tracker has no
    // cycle in which it could report under its own id.
    PointerSynthesizing moving;
    ASSERT_TRUE(set_screen_control_cursor_active(app, true).ok());
    // The steps run from 510 to 600. The 20 ms sleep is longer than the report interval and gives
    // the running tracker time to report, if it ignored the guard.
    for (int step = 1; step <= 10; ++step) {
      desktop->set_pointer({500.0 + 10 * step, 300});
      update_screen_control_cursor(app, "worker-3", 500 + 10 * step, 300);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto during = cursor_events();
    ASSERT_FALSE(during.empty());
    for (const auto& payload : during) EXPECT_EQ(payload.value("workerId", ""), "worker-3") << payload.dump();
  }
  // Once the move is over, the tracker takes up the pointer where the move left it.
  EXPECT_TRUE(
      eventually([&] { return !events_of(kPointer).empty() && events_of(kPointer).back().value("x", 0) == 600; }));
}

TEST_F(ScreenControlCursor, AQuickOffAndOnHandsThePointerToTheNewTracker) {
  ASSERT_TRUE(set_screen_control_cursor_active(app, true).ok());
  ASSERT_TRUE(set_screen_control_cursor_active(app, false).ok());
  ASSERT_TRUE(set_screen_control_cursor_active(app, true).ok());
  // One left running: the first tracker has ended, and it decided on the pointer before it did.
  EXPECT_TRUE(eventually([] { return screen_control_cursor_trackers_running() == 1; }));
  // On, off, on means hide, show, hide. A late first tracker showing the pointer again would make
  // two shows and leave both pointers on the screen.
  EXPECT_EQ(desktop->cursor_hides(), 2);
  EXPECT_EQ(desktop->cursor_shows(), 1);
  EXPECT_TRUE(SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.load());
}

TEST_F(ScreenControlCursor, TheExitCleanUpEndsTheTrackerAndShowsThePointer) {
  ASSERT_TRUE(set_screen_control_cursor_active(app, true).ok());
  EXPECT_TRUE(eventually([] { return screen_control_cursor_trackers_running() == 1; }));
  // This call waits for the tracker to end, so the count is checked right after it without
  // polling. The next test shows the exception, a tracker that is held up.
  stop_screen_control_cursor(app);
  EXPECT_FALSE(SCREEN_CONTROL_CURSOR_TRACKING.load());
  // The handle goes right after the clean-up, so no tracker may still be reaching it.
  EXPECT_EQ(screen_control_cursor_trackers_running(), 0);
  EXPECT_EQ(desktop->cursor_shows(), 1);
  stop_screen_control_cursor(app);
  EXPECT_EQ(desktop->cursor_shows(), 1);
}

TEST_F(ScreenControlCursor, ATrackerHeldUpOnTheDisplayOutlivesTheHandleOnWhatItOwns) {
  testing::TempDir other;
  auto own_shell = std::make_shared<testing::FakeShell>(other.path());
  app::WindowState cursor;
  cursor.label = kWindow;
  own_shell->add_window(cursor);
  auto own_desktop = std::make_shared<FakeDesktopPlatform>();
  own_desktop->set_pointer({40, 50});
  {
    // The app lives just for this block; the tracker started in it is still inside a pointer read
    // when the app is destroyed.
    app::App own_app{own_shell, std::make_shared<os::AsyncRuntime>()};
    own_app.state().manage(DesktopRuntime::create(backend, backend, own_desktop));
    ASSERT_TRUE(set_screen_control_cursor_active(own_app, true).ok());
    // The display stops answering while the tracker reads the pointer.
    own_desktop->hold_pointer_reads(true);
    // Waits until the tracker is inside the read; stopping earlier could catch it between cycles
    // and end it normally.
    ASSERT_TRUE(eventually([&] { return own_desktop->pointer_reads_waiting() == 1; }));
    // The clean-up must return although the tracker cannot: one is still counted, and the pointer
    // is shown without its help.
    stop_screen_control_cursor(own_app);
    EXPECT_EQ(screen_control_cursor_trackers_running(), 1);
    EXPECT_EQ(own_desktop->cursor_shows(), 1);
  }
  // The handle is gone; the display answers again and the tracker ends its last cycle.
  own_desktop->set_pointer({60, 70});
  own_desktop->hold_pointer_reads(false);
  EXPECT_TRUE(eventually([] { return screen_control_cursor_trackers_running() == 0; }));
}

TEST_F(ScreenControlCursor, APointerThatCannotBeHiddenStaysVisibleAndIsNotShownLater) {
  desktop->fail_cursor_hide_with("no XFIXES");
  const auto on = set_screen_control_cursor_active(app, true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(screen_control_cursor_trackers_running(), 1);
  // A failed hide does not fail the switch-on. The tracker runs and reports as usual, and the flag
  // stays false so that switching off has nothing to show.
  EXPECT_FALSE(SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.load());
  EXPECT_TRUE(eventually([&] { return !events_of(kPointer).empty(); }));
  ASSERT_TRUE(set_screen_control_cursor_active(app, false).ok());
  EXPECT_EQ(desktop->cursor_shows(), 0);
}

// Switching on fails and nothing is left switched: no tracking, no tracker, the pointer visible.
void expect_left_off(const FakeDesktopPlatform& desktop) {
  EXPECT_FALSE(SCREEN_CONTROL_CURSOR_TRACKING.load());
  EXPECT_FALSE(SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.load());
  EXPECT_EQ(screen_control_cursor_trackers_running(), 0);
  // Equal counts cover both ways to fail: before the hide, 0 and 0, and after it, 1 and 1.
  EXPECT_EQ(desktop.cursor_hides(), desktop.cursor_shows());
}

TEST_F(ScreenControlCursor, AnUnreadablePointerFailsBeforeAnyWindowRequest) {
  desktop->fail_pointer_with("lost the connection to X11 display :9");
  shell->clear_window_ops();
  const auto on = set_screen_control_cursor_active(app, true);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error(), "The native cursor position is unavailable.");
  // The pointer is read first, so a failure there leaves the window untouched.
  EXPECT_TRUE(shell->window_ops().empty());
  expect_left_off(*desktop);
}

TEST_F(ScreenControlCursor, AMissingWindowFails) {
  testing::TempDir other;
  auto bare = std::make_shared<testing::FakeShell>(other.path());
  app::App bare_app{bare, std::make_shared<os::AsyncRuntime>()};
  bare_app.state().manage(DesktopRuntime::create(backend, backend, desktop));
  // The runtime is there but the window is not. An update skips a missing window; switching on
  // treats it as an error.
  const auto on = set_screen_control_cursor_active(bare_app, true);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error(), "The Screen Control cursor window is unavailable.");
  expect_left_off(*desktop);
}

TEST_F(ScreenControlCursor, AnAnchorThatCannotBeDeliveredFailsAfterTheFlags) {
  testing::TempDir other;
  auto undeliverable = std::make_shared<UndeliverableShell>(other.path());
  app::WindowState cursor;
  cursor.label = kWindow;
  undeliverable->add_window(cursor);
  app::App stuck_app{undeliverable, std::make_shared<os::AsyncRuntime>()};
  stuck_app.state().manage(DesktopRuntime::create(backend, backend, desktop));
  const auto on = set_screen_control_cursor_active(stuck_app, true);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error(),
            "Failed to anchor the Screen Control cursor: the window shell could not deliver the move to the window");
  // The flags go out before the anchor, and the failure stops the sequence there: with no show
  // recorded, the window never appears.
  EXPECT_EQ(undeliverable->window_ops(),
            (std::vector<std::string>{"ignore-cursor " + kWindow, "focusable " + kWindow}));
  expect_left_off(*desktop);
}

TEST_F(ScreenControlCursor, ATrackerThatCannotStartLeavesTrackingOffAndThePointerShown) {
  // This is the error std::thread throws when the system cannot start another thread. It must come
  // back as a failed result, not escape.
  set_tracker_thread_starter_for_testing([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const auto on = set_screen_control_cursor_active(app, true);
  ASSERT_FALSE(on.ok());
  // The system's part of the text differs between standard libraries, so it is built here the same
  // way instead of being written out.
  EXPECT_EQ(on.error(), std::string("Failed to start the Screen Control cursor tracker: ") +
                            std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
  // The hide comes before the thread start, so this failure has something to undo: expect_left_off
  // then demands one show to match.
  EXPECT_EQ(desktop->cursor_hides(), 1);
  expect_left_off(*desktop);
  EXPECT_FALSE(window().visible);

  // The next switch-on starts afresh.
  set_tracker_thread_starter_for_testing(nullptr);
  ASSERT_TRUE(set_screen_control_cursor_active(app, true).ok());
  EXPECT_EQ(screen_control_cursor_trackers_running(), 1);
  // One hide from the failed attempt and one from this: no flag was left that would make the
  // second attempt skip it.
  EXPECT_EQ(desktop->cursor_hides(), 2);
}

}  // namespace
}  // namespace velkor::desktop
