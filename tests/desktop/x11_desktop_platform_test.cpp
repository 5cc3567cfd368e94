// The desktop platform of this build over a real Xvfb with the two test monitors and openbox:
// what the ZizuDI backend reads of monitors, captures, windows and access, concurrent captures,
// and the input session refused after the display checks.
#include "desktop/x11_desktop_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/desktop_texts.h"
#include "support/env_guard.h"
#include "support/x11_rig.h"

namespace velkor::desktop {
namespace {

class X11DesktopPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    monitors_ = testing::set_test_monitors(xvfb_.name());
    ASSERT_TRUE(monitors_.is_object());
    openbox_ = std::make_unique<testing::Openbox>(xvfb_.name());
    ASSERT_TRUE(openbox_->ok());
    env_.set("DISPLAY", xvfb_.name());
  }

  testing::Xvfb xvfb_;
  Json monitors_;
  std::unique_ptr<testing::Openbox> openbox_;
  testing::EnvGuard env_;
  std::shared_ptr<DesktopPlatform> platform_ = make_x11_platform();
};

TEST_F(X11DesktopPlatform, MonitorsWindowsAndCapturesReachTheDisplay) {
  const auto monitors = platform_->monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  const PlatformMonitor& right = (*monitors)[0];
  EXPECT_EQ(right.id, monitors_["right"].get<std::uint32_t>());
  EXPECT_TRUE(right.primary);
  EXPECT_EQ(std::tie(right.x, right.width, right.height), std::make_tuple(1280, 640u, 1080u));

  const auto image = platform_->capture_monitor(right);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(std::tie(image->width, image->height), std::make_tuple(640u, 1080u));
  EXPECT_EQ(image->pixels.size(), 640u * 1080u * 4u);

  testing::Recorder recorder(xvfb_.name(), {"--title", "Seen", "--class", "SeenClass", "--geometry", "200x100+50+50"});
  ASSERT_TRUE(recorder.ok());
  const auto windows = platform_->windows();
  ASSERT_TRUE(windows.ok()) << windows.error();
  ASSERT_FALSE(windows->empty());
  const PlatformWindow& top = windows->front();
  EXPECT_EQ(top.number, recorder.window());
  EXPECT_EQ(std::tie(top.title, top.owner_name), std::make_tuple(std::string("Seen"), std::string("SeenClass")));
  EXPECT_EQ(top.owner_pid, static_cast<std::uint32_t>(recorder.pid()));
  EXPECT_EQ(top.monitor_id, monitors_["left"].get<std::uint32_t>());

  const auto placed = platform_->capture_window(recorder.window());
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(std::tie(placed->x, placed->y, placed->image.width, placed->image.height),
            std::tie(top.x, top.y, top.width, top.height));

  const auto access = platform_->access();
  EXPECT_TRUE(access.capture);
  EXPECT_TRUE(access.input);
  EXPECT_TRUE(platform_->pointer_position().ok());
}

TEST_F(X11DesktopPlatform, ConcurrentCapturesAllAnswer) {
  const auto monitors = platform_->monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const auto image = platform_->capture_monitor((*monitors)[static_cast<size_t>((t + i) % 2)]);
        if (!image.ok() || image->pixels.empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(X11DesktopPlatform, InputSessionsAreRefusedAfterTheDisplayChecks) {
  const auto session = platform_->open_input_session();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), texts::kInputNotDrivenYet);

  testing::EnvGuard env;
  env.unset("DISPLAY");
  env.set("WAYLAND_DISPLAY", "wayland-0");
  const auto without = platform_->open_input_session();
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), texts::kWaylandWithoutDisplay);
  const auto access = platform_->access();
  EXPECT_FALSE(access.capture);
  EXPECT_FALSE(access.input);
}

}  // namespace
}  // namespace velkor::desktop
