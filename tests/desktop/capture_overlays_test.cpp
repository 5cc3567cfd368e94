/*
 * Checks that overlay windows disappear while a screen capture holds them and return afterwards. A
 * Hold hides the visible overlays when built and gives them back when destroyed; holds on one
 * CaptureOverlays share a count, so overlapping captures act as one. The fake shell records window
 * operations, which lets the tests check their order as well as the final state.
 */
#include "desktop/capture_overlays.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::desktop {
namespace {

constexpr const char* kHud = "screen-control-hud";
constexpr const char* kVeil = "screen-control-veil";

class CaptureOverlaysTest : public ::testing::Test {
 protected:
  void add(const char* label, bool visible) {
    app::WindowState state;
    state.label = label;
    state.visible = visible;
    shell.add_window(state);
  }
  // The label must have been added first, since the optional is dereferenced unchecked.
  bool visible(const char* label) { return shell.window_state(label)->visible; }

  testing::TempDir tmp;
  // Built from tmp's path, so tmp has to be declared before it.
  testing::FakeShell shell{tmp.path()};
  CaptureOverlays overlays;
};

TEST_F(CaptureOverlaysTest, OnlyTheVisibleOverlayIsHiddenAndShownAgain) {
  add(kHud, true);
  add(kVeil, false);
  {
    CaptureOverlays::Hold hold(overlays, shell);
    EXPECT_FALSE(visible(kHud));
    EXPECT_FALSE(visible(kVeil));
  }
  EXPECT_TRUE(visible(kHud));
  EXPECT_FALSE(visible(kVeil));
  // The veil was already hidden, so it gets no operation at all; showing it at the end would
  // reveal a window that was not on screen before.
  EXPECT_EQ(shell.window_ops(), (std::vector<std::string>{std::string("hide ") + kHud, std::string("show ") + kHud}));
}

TEST_F(CaptureOverlaysTest, MissingOverlaysAreSkipped) {
  {
    CaptureOverlays::Hold hold(overlays, shell);
    // A hold counts even when there is no window to hide.
    EXPECT_EQ(overlays.active(), 1u);
  }
  EXPECT_EQ(overlays.active(), 0u);
  EXPECT_TRUE(shell.window_ops().empty());
}

TEST_F(CaptureOverlaysTest, OverlappingCropsKeepTheHudHiddenUntilTheLastEnds) {
  add(kHud, true);
  add(kVeil, true);
  auto first = std::make_unique<CaptureOverlays::Hold>(overlays, shell);
  std::promise<void> second_started;
  std::promise<void> release_second;
  std::thread second([&] {
    CaptureOverlays::Hold hold(overlays, shell);
    // Signalled only once the second hold exists, so the main thread reliably sees a count of 2.
    second_started.set_value();
    release_second.get_future().wait();
  });
  second_started.get_future().wait();
  EXPECT_EQ(overlays.active(), 2u);
  // The count drops from 2 to 1, so nothing is shown yet.
  first.reset();  // the first crop ends while the second still captures
  EXPECT_FALSE(visible(kHud));
  EXPECT_FALSE(visible(kVeil));
  release_second.set_value();
  second.join();
  EXPECT_TRUE(visible(kHud));
  EXPECT_TRUE(visible(kVeil));
  // One hide and one show per window: the second hold repeats nothing.
  EXPECT_EQ(shell.window_ops(), (std::vector<std::string>{std::string("hide ") + kHud, std::string("hide ") + kVeil,
                                                          std::string("show ") + kHud, std::string("show ") + kVeil}));
}

// A shell that hides on its event loop: the window stays visible for a moment after the request.
class LateHidingShell : public testing::FakeShell {
 public:
  using FakeShell::FakeShell;
  bool hide_window(const std::string& label) override {
    hide_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    pending_ = label;
    return true;
  }
  // The base state stays visible, and this override reports the window hidden once 30 ms have
  // passed.
  std::optional<app::WindowState> window_state(const std::string& label) const override {
    auto state = FakeShell::window_state(label);
    if (state && label == pending_ && std::chrono::steady_clock::now() >= hide_at_) state->visible = false;
    return state;
  }
  mutable std::chrono::steady_clock::time_point hide_at_{};
  std::string pending_;
};

TEST(CaptureOverlaysLateShell, WaitsForAnAsynchronousHideBeforeCapturing) {
  testing::TempDir tmp;
  LateHidingShell shell(tmp.path());
  app::WindowState hud;
  hud.label = kHud;
  hud.visible = true;
  shell.add_window(hud);
  CaptureOverlays overlays;
  // The constructor may return only after window_state reports the HUD hidden, otherwise the check
  // below would still see it.
  CaptureOverlays::Hold hold(overlays, shell);
  EXPECT_FALSE(shell.window_state(kHud)->visible);
}

}  // namespace
}  // namespace velkor::desktop
