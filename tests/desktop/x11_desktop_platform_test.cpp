// The desktop platform of this build over a real Xvfb with the two test monitors and openbox:
// what the ZizuDI backend reads of monitors, captures, windows and access, concurrent captures,
// and input sessions: every desktop key's keysym as a recorder window receives it, buttons,
// wheel, pointer and text, and the causes when no session can be made.
#include "desktop/x11_desktop_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/desktop_texts.h"
#include "support/env_guard.h"
#include "support/x11_recorder_window.h"
#include "support/x11_rig.h"
#include "x11/x11_input.h"

namespace velkor::desktop {
namespace {

// Builds on a fixture that supplies the display as xvfb_ and the monitor ids by name as monitors_.
// The platform is made once per test, yet the last test changes DISPLAY afterwards and sees new
// answers, so the display is looked up when a call is made.
class X11DesktopPlatform : public testing::OnManagedMonitors {
 protected:
  std::shared_ptr<DesktopPlatform> platform_ = make_x11_platform();
};

TEST_F(X11DesktopPlatform, MonitorsWindowsAndCapturesReachTheDisplay) {
  const auto monitors = platform_->monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  // The primary monitor comes first although it starts at x = 1280, so the list is not ordered
  // from left to right.
  const PlatformMonitor& right = (*monitors)[0];
  EXPECT_EQ(right.id, monitors_["right"].get<std::uint32_t>());
  EXPECT_TRUE(right.primary);
  EXPECT_EQ(std::tie(right.x, right.width, right.height), std::make_tuple(1280, 640u, 1080u));

  const auto image = platform_->capture_monitor(right);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(std::tie(image->width, image->height), std::make_tuple(640u, 1080u));
  // Four elements per pixel with no padding at the row ends: 640 * 1080 * 4 = 2764800.
  EXPECT_EQ(image->pixels.size(), 640u * 1080u * 4u);

  // A window from another process, so that its title, class and process id have to be read through
  // the display. At 50,50 and 200 wide it lies wholly on the left monitor.
  testing::Recorder recorder(xvfb_.name(), {"--title", "Seen", "--class", "SeenClass", "--geometry", "200x100+50+50"});
  ASSERT_TRUE(recorder.ok());
  const auto windows = platform_->windows();
  ASSERT_TRUE(windows.ok()) << windows.error();
  ASSERT_FALSE(windows->empty());
  // The listing runs front to back, and the window just opened is expected on top.
  const PlatformWindow& top = windows->front();
  EXPECT_EQ(top.number, recorder.window());
  EXPECT_EQ(std::tie(top.title, top.owner_name), std::make_tuple(std::string("Seen"), std::string("SeenClass")));
  EXPECT_EQ(top.owner_pid, static_cast<std::uint32_t>(recorder.pid()));
  EXPECT_EQ(top.monitor_id, monitors_["left"].get<std::uint32_t>());

  const auto placed = platform_->capture_window(recorder.window());
  ASSERT_TRUE(placed.ok()) << placed.error();
  // Compared with the listing rather than with the requested geometry, so the two calls must agree
  // on the window's bounds wherever the window manager put it.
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
  // Worker threads only count failures here; the check is made once on the main thread after all
  // of them have ended.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // With t + i the threads start on different monitors and switch on every round, so
        // captures of the same and of different monitors can overlap. Four threads of ten rounds
        // make 40 captures.
        const auto image = platform_->capture_monitor((*monitors)[static_cast<size_t>((t + i) % 2)]);
        if (!image.ok() || image->pixels.empty()) ++failures;
      }
    });
  }
  // Joining has to come before the counter is read and before the locals the threads hold by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(X11DesktopPlatform, InputSessionsTypeEveryDesktopKeyAsItsKeysym) {
  auto opened = platform_->open_input_session();
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Only a reference: the session is owned by the opened result, which must stay alive for the
  // rest of the test.
  InputSession& input = **opened;
  testing::RecorderWindow recorder(xvfb_.name(), "400x300+100+100");
  ASSERT_TRUE(recorder.ok());
  const auto [ox, oy] = recorder.origin();
  // Serves as an end mark: the recorder collects events until it sees the motion this causes. Each
  // batch moves to a point not used before, so an earlier motion cannot be taken for the mark.
  auto move = [&](int x, int y) { return input.move_pointer(x, y); };
  // X11 delivers button and wheel events to the window under the pointer, so the pointer is put
  // inside the recorder first.
  ASSERT_TRUE(input.move_pointer(ox + 10, oy + 10).ok());

  // The key is a named key, a function key by number or a single character; the keysym is the X11
  // name the recorder should report for it.
  struct Case {
    DesktopKey key;
    std::string keysym;
  };
  // Caps Lock last: it locks, so it is clicked again after the table.
  const std::vector<Case> cases = {
      {NamedKey::kAlt, "Alt_L"},
      {NamedKey::kBackspace, "BackSpace"},
      {NamedKey::kCommand, "Super_L"},
      {NamedKey::kControl, "Control_L"},
      {NamedKey::kDelete, "Delete"},
      {NamedKey::kDown, "Down"},
      {NamedKey::kEnd, "End"},
      {NamedKey::kEscape, "Escape"},
      {NamedKey::kHome, "Home"},
      {NamedKey::kLeft, "Left"},
      {NamedKey::kMediaNext, "XF86AudioNext"},
      {NamedKey::kMediaPlayPause, "XF86AudioPlay"},
      {NamedKey::kMediaPrevious, "XF86AudioPrev"},
      {NamedKey::kPageDown, "Next"},
      {NamedKey::kPageUp, "Prior"},
      {NamedKey::kReturn, "Return"},
      {NamedKey::kRight, "Right"},
      {NamedKey::kShift, "Shift_L"},
      {NamedKey::kSpace, "space"},
      {NamedKey::kTab, "Tab"},
      {NamedKey::kUp, "Up"},
      {NamedKey::kVolumeDown, "XF86AudioLowerVolume"},
      {NamedKey::kVolumeMute, "XF86AudioMute"},
      {NamedKey::kVolumeUp, "XF86AudioRaiseVolume"},
      {FunctionKey{1}, "F1"},
      {FunctionKey{13}, "F13"},
      {FunctionKey{20}, "F20"},
      {U'x', "x"},
      {U'\u00f6', "odiaeresis"},
      {NamedKey::kCapsLock, "Caps_Lock"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(input.key(c.key, PressDirection::kClick).ok()) << c.keysym;
    expected.push_back(c.keysym);
  }
  // The second click releases the lock again. Left on, it would change the case of the letters
  // typed further down.
  ASSERT_TRUE(input.key(NamedKey::kCapsLock, PressDirection::kClick).ok());
  expected.push_back("Caps_Lock");
  // Press and release apart.
  ASSERT_TRUE(input.key(NamedKey::kShift, PressDirection::kPress).ok());
  ASSERT_TRUE(input.key(NamedKey::kShift, PressDirection::kRelease).ok());
  expected.push_back("Shift_L");
  auto events = recorder.events_before_motion(move, ox + 20, oy + 20);
  std::vector<std::string> presses;
  std::vector<std::string> releases;
  for (const auto& e : events) {
    if (e.value("event", "") == "key_press") presses.push_back(e.value("keysym", ""));
    if (e.value("event", "") == "key_release") releases.push_back(e.value("keysym", ""));
  }
  // Every key is released before the next is pressed, so presses and releases give the same list.
  // How the two interleave is not checked.
  EXPECT_EQ(presses, expected);
  EXPECT_EQ(releases, expected);
  // Function keys have an upper limit: 20 is accepted above, while 36 must be refused with an
  // error rather than ignored.
  EXPECT_FALSE(input.key(FunctionKey{36}, PressDirection::kClick).ok());

  // Buttons, wheel, pointer and text.
  ASSERT_TRUE(input.button(PointerButton::kLeft, PressDirection::kClick).ok());
  ASSERT_TRUE(input.button(PointerButton::kMiddle, PressDirection::kClick).ok());
  ASSERT_TRUE(input.button(PointerButton::kRight, PressDirection::kPress).ok());
  ASSERT_TRUE(input.button(PointerButton::kRight, PressDirection::kRelease).ok());
  // X11 reports wheel steps as button presses: 5 is down and 6 is left. Scrolling by 2 vertically
  // gives two presses of button 5, and -1 horizontally gives one press of button 6.
  ASSERT_TRUE(input.scroll(ScrollAxis::kVertical, 2).ok());
  ASSERT_TRUE(input.scroll(ScrollAxis::kHorizontal, -1).ok());
  // The escapes are the UTF-8 bytes of an o with diaeresis and the euro sign. Together with the
  // capital, the tab and the punctuation they check characters that need more than a plain key
  // press.
  ASSERT_TRUE(input.type_text("Hello, w\xc3\xb6rld \xe2\x82\xac \t!").ok());
  events = recorder.events_before_motion(move, ox + 30, oy + 30);
  std::vector<int> buttons;
  std::string text;
  for (const auto& e : events) {
    if (e.value("event", "") == "button_press") buttons.push_back(e.value("button", 0));
    // The text is pieced together from the key presses alone, so a character typed twice, lost or
    // out of order shows up in the comparison.
    if (e.value("event", "") == "key_press") text += e.value("text", "");
  }
  EXPECT_EQ(buttons, (std::vector<int>{1, 2, 3, 5, 5, 6}));
  EXPECT_EQ(text, "Hello, w\xc3\xb6rld \xe2\x82\xac \t!");

  ASSERT_TRUE(input.warp_pointer(ox + 100, oy + 50).ok());
  // Coordinates are those of the whole screen, as the recorder's origin is added. The default of
  // -1 keeps an event without coordinates from matching.
  EXPECT_TRUE(recorder.next([&](const Json& e) {
    return e.value("event", "") == "motion" && e.value("x", -1) == ox + 100 && e.value("y", -1) == oy + 50;
  }));
  ASSERT_TRUE(input.move_pointer_relative(-7, 3).ok());
  const auto position = platform_->pointer_position();
  ASSERT_TRUE(position.ok()) << position.error();
  // The relative move starts from the warped point: 100 - 7 = 93 and 50 + 3 = 53 from the
  // recorder's origin. The position is read back through the platform, not the session.
  EXPECT_EQ(std::make_pair(position->x, position->y), std::make_pair(ox + 93.0, oy + 53.0));
}

TEST_F(X11DesktopPlatform, InputSessionsNeedADisplayWithXtest) {
  {
    // Confined to its own block so that this guard is gone before the second part sets up its own
    // environment.
    testing::EnvGuard env;
    env.unset("DISPLAY");
    // With a Wayland display named but no DISPLAY, the error must be the text for that situation,
    // and neither capture nor input is reported as available.
    env.set("WAYLAND_DISPLAY", "wayland-0");
    const auto without = platform_->open_input_session();
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error(), texts::kWaylandWithoutDisplay);
    const auto access = platform_->access();
    EXPECT_FALSE(access.capture);
    EXPECT_FALSE(access.input);
  }
  // A second X server started without the XTEST extension, through which synthetic input is sent.
  // It is otherwise a working display.
  testing::Xvfb bare(std::nullopt, {"-extension", "XTEST"});
  ASSERT_TRUE(bare.ok());
  testing::EnvGuard env;
  env.set("DISPLAY", bare.name());
  const auto session = platform_->open_input_session();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), x11::kX11NoXTest);
  const auto access = platform_->access();
  // Capturing does not depend on XTEST, so the two kinds of access are reported separately and
  // only input is missing.
  EXPECT_TRUE(access.capture);
  EXPECT_FALSE(access.input);
}

}  // namespace
}  // namespace velkor::desktop
