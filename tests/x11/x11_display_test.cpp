// The X11 display layer against a real Xvfb: RandR monitors, root captures against what a recorder
// window painted, the window list's fields with openbox and without a window manager, windows that
// vanish mid-call, a server that goes away and comes back, and the causes without a display.
#include "x11/x11_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "os/process.h"
#include "support/env_guard.h"
#include "support/x11_rig.h"

namespace velkor::x11 {
namespace {

using testing::EnvGuard;
using testing::Openbox;
using testing::Recorder;
using testing::Xvfb;

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb pixel_at(const X11Image& image, std::int64_t x, std::int64_t y) {
  const size_t at = (static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 4;
  return Rgb{image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

std::optional<X11Window> find_window(const std::vector<X11Window>& list, std::uint64_t id) {
  for (const auto& w : list) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

// The window's frame extents as the window manager set them: left, right, top, bottom.
std::vector<long> frame_extents(const std::string& display, std::uint64_t window) {
  std::vector<long> out;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      count == 4) {
    const auto* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + 4);
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
  return out;
}

// Polls the list until the check holds (the window manager answers requests in its own time).
template <class Check>
std::optional<X11Window> wait_for_window(X11Pool& pool, std::uint64_t id, Check check) {
  for (int i = 0; i < 200; ++i) {
    auto list = pool.windows();
    if (list.ok()) {
      auto w = find_window(*list, id);
      if (w && check(*w)) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Xvfb with the two test monitors and openbox, DISPLAY pointing at it for the test.
class X11Display : public testing::OnManagedMonitors {
 protected:
  X11Pool pool_;
};

TEST_F(X11Display, MonitorsAreRandRsInItsOrderWithTheirNameAtoms) {
  const auto monitors = pool_.monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  // RandR lists the primary monitor first, as `xrandr --listmonitors` shows.
  const auto& right = (*monitors)[0];
  const auto& left = (*monitors)[1];
  EXPECT_EQ(left.id, monitors_["left"].get<std::uint32_t>());
  EXPECT_EQ(right.id, monitors_["right"].get<std::uint32_t>());
  EXPECT_EQ(std::tie(left.rect.x, left.rect.y, left.rect.width, left.rect.height), std::make_tuple(0, 0, 1280u, 1080u));
  EXPECT_EQ(std::tie(right.rect.x, right.rect.y, right.rect.width, right.rect.height),
            std::make_tuple(1280, 0, 640u, 1080u));
  EXPECT_FALSE(left.primary);
  EXPECT_TRUE(right.primary);

  // The same two, in the same order, as xrandr lists them ("Monitors: 2", " 0: +*right ...").
  os::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  const auto listed = os::run_captured({"xrandr", "--display", xvfb_.name(), "--listmonitors"}, options);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_NE(listed->out.find("Monitors: 2"), std::string::npos) << listed->out;
  EXPECT_LT(listed->out.find("right"), listed->out.find("left")) << listed->out;
}

TEST_F(X11Display, CapturesShowWhatTheRecorderPainted) {
  Recorder recorder(xvfb_.name(), {"--geometry", "400x300+200+150"});
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder.command("quadrants"));
  auto w = wait_for_window(pool_, recorder.window(), [](const X11Window& w) { return w.frame.width >= 400; });
  ASSERT_TRUE(w);
  const auto extents = frame_extents(xvfb_.name(), recorder.window());
  ASSERT_EQ(extents.size(), 4u);
  // The client's own area, in root coordinates.
  const std::int64_t cx = w->frame.x + extents[0];
  const std::int64_t cy = w->frame.y + extents[2];

  const auto screen = pool_.capture(X11Rect{0, 0, 1920, 1080});
  ASSERT_TRUE(screen.ok()) << screen.error();
  ASSERT_EQ(screen->width, 1920u);
  ASSERT_EQ(screen->height, 1080u);
  EXPECT_EQ(pixel_at(*screen, cx + 100, cy + 75), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel_at(*screen, cx + 300, cy + 75), (Rgb{0, 255, 0}));
  EXPECT_EQ(pixel_at(*screen, cx + 100, cy + 225), (Rgb{0, 0, 255}));
  EXPECT_EQ(pixel_at(*screen, cx + 300, cy + 225), (Rgb{255, 255, 255}));
  bool opaque = true;
  for (size_t i = 3; i < screen->pixels.size(); i += 4) opaque = opaque && screen->pixels[i] == 255;
  EXPECT_TRUE(opaque);

  // A rectangle of the root is that part of the full capture, pixel for pixel.
  const auto part =
      pool_.capture(X11Rect{static_cast<std::int32_t>(cx) + 150, static_cast<std::int32_t>(cy) + 100, 100, 50});
  ASSERT_TRUE(part.ok()) << part.error();
  for (std::uint32_t y = 0; y < 50; ++y) {
    for (std::uint32_t x = 0; x < 100; ++x) {
      ASSERT_EQ(pixel_at(*part, x, y), pixel_at(*screen, cx + 150 + x, cy + 100 + y)) << x << "," << y;
    }
  }

  // The window's capture is its frame.
  const auto window = pool_.capture_window(recorder.window());
  ASSERT_TRUE(window.ok()) << window.error();
  EXPECT_EQ(std::tie(window->rect.x, window->rect.y, window->rect.width, window->rect.height),
            std::tie(w->frame.x, w->frame.y, w->frame.width, w->frame.height));
  EXPECT_EQ(pixel_at(window->image, extents[0] + 100, extents[2] + 75), (Rgb{255, 0, 0}));

  // A capture off the screen is refused.
  EXPECT_FALSE(pool_.capture(X11Rect{1900, 0, 100, 10}).ok());
}

TEST_F(X11Display, WindowCaptureOfAPartlyOffScreenWindowIsItsOnScreenPart) {
  Recorder recorder(xvfb_.name(), {"--geometry", "300x200+100+100"});
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder.command("fill 00ff00"));
  ASSERT_TRUE(recorder.command("move -100 -60"));
  auto w = wait_for_window(pool_, recorder.window(), [](const X11Window& w) { return w.frame.x < 0; });
  ASSERT_TRUE(w);
  const auto window = pool_.capture_window(recorder.window());
  ASSERT_TRUE(window.ok()) << window.error();
  const X11Rect expected = x11_intersect(w->frame, X11Rect{0, 0, 1920, 1080});
  EXPECT_EQ(std::tie(window->rect.x, window->rect.y, window->rect.width, window->rect.height),
            std::tie(expected.x, expected.y, expected.width, expected.height));
  EXPECT_EQ(window->image.width, expected.width);
  EXPECT_EQ(pixel_at(window->image, expected.width - 10, expected.height - 10), (Rgb{0, 255, 0}));
}

TEST_F(X11Display, WindowFieldsFollowTheRecorders) {
  Recorder first(xvfb_.name(),
                 {"--title", "First \xc3\xa9t\xc3\xa9", "--class", "FirstClass", "--geometry", "300x200+50+60"});
  ASSERT_TRUE(first.ok());
  Recorder second(xvfb_.name(), {"--title", "Second", "--class", "", "--instance", "second-instance", "--geometry",
                                 "200x100+1400+300"});
  ASSERT_TRUE(second.ok());
  Recorder third(xvfb_.name(), {"--no-title", "--no-class", "--geometry", "100x100+600+600"});
  ASSERT_TRUE(third.ok());
  Recorder bare(xvfb_.name(), {"--no-title", "--no-class", "--no-pid", "--geometry", "100x100+700+700"});
  ASSERT_TRUE(bare.ok());

  // The window manager sizes and decorates a new frame in its own time: the list is read once
  // the first window's frame holds the asked-for client size and the manager's extents.
  std::vector<long> extents;
  ASSERT_TRUE(wait_for_window(pool_, first.window(), [&](const X11Window& w) {
    extents = frame_extents(xvfb_.name(), first.window());
    return extents.size() == 4u && w.frame.width == 300u + extents[0] + extents[1] &&
           w.frame.height == 200u + extents[2] + extents[3];
  }));
  auto list = pool_.windows();
  ASSERT_TRUE(list.ok()) << list.error();
  // Front to back: the last mapped is on top.
  std::vector<std::uint64_t> order;
  for (const auto& w : *list) order.push_back(w.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{bare.window(), third.window(), second.window(), first.window()}));

  const auto a = *find_window(*list, first.window());
  EXPECT_EQ(a.title, "First \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(a.owner_name, "FirstClass");
  EXPECT_EQ(a.pid, static_cast<std::uint32_t>(first.pid()));
  EXPECT_GT(extents[2], 0) << "openbox draws a title bar";
  EXPECT_EQ(a.frame.width, 300u + extents[0] + extents[1]);
  EXPECT_EQ(a.frame.height, 200u + extents[2] + extents[3]);
  EXPECT_FALSE(a.minimized);
  EXPECT_EQ(a.monitor_id, monitors_["left"].get<std::uint32_t>());

  const auto b = *find_window(*list, second.window());
  EXPECT_EQ(b.owner_name, "second-instance") << "a blank class falls back to the instance";
  EXPECT_EQ(b.monitor_id, monitors_["right"].get<std::uint32_t>());

  const auto c = *find_window(*list, third.window());
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.owner_name, "velkor_x11_reco") << "the process's comm, cut by the kernel";

  const auto d = *find_window(*list, bare.window());
  EXPECT_EQ(std::tie(d.title, d.owner_name, d.pid), std::make_tuple(std::string(), std::string(), 0u));

  // Iconified: minimized.
  ASSERT_TRUE(first.command("iconify"));
  EXPECT_TRUE(wait_for_window(pool_, first.window(), [](const X11Window& w) { return w.minimized; }));

  // The active window's application is in the foreground, and only it.
  os::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  char id[32];
  std::snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(second.window()));
  auto activated = os::run_captured({"xdotool", "windowactivate", "--sync", id}, options);
  ASSERT_TRUE(activated.ok()) << activated.error();
  EXPECT_TRUE(wait_for_window(pool_, second.window(), [](const X11Window& w) { return w.focused; }));
  list = pool_.windows();
  ASSERT_TRUE(list.ok());
  for (const auto& w : *list) EXPECT_EQ(w.focused, w.id == second.window()) << w.id;
}

TEST_F(X11Display, SurvivesWindowsComingAndGoingDuringListsAndCaptures) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    Display* d = XOpenDisplay(xvfb_.name().c_str());
    if (d == nullptr) return;
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    int n = 0;
    while (!stop.load()) {
      const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10 + n % 500, 10 + n % 300, 50, 50, 0, 0, 0xff00ff);
      const unsigned long pid = 1;
      XChangeProperty(d, w, pid_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid),
                      1);
      XStoreName(d, w, "churn");
      XMapWindow(d, w);
      XFlush(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(n % 3));
      XDestroyWindow(d, w);
      XFlush(d);
      ++n;
    }
    XCloseDisplay(d);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int lists = 0;
  int captures = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = pool_.windows();
    ASSERT_TRUE(list.ok()) << list.error();
    ++lists;
    for (const auto& w : *list) {
      // Gone or not, an answer comes back; a window that is there has its frame captured.
      auto image = pool_.capture_window(w.id);
      if (image.ok()) {
        EXPECT_EQ(image->image.pixels.size(), static_cast<size_t>(image->rect.width) * image->rect.height * 4);
        ++captures;
      }
    }
  }
  stop = true;
  churn.join();
  EXPECT_GT(lists, 0);
  // A window id that never existed is an error, not an exit.
  EXPECT_FALSE(pool_.capture_window(0x7fffff).ok());
  EXPECT_TRUE(pool_.monitors().ok());
  (void)captures;
}

TEST_F(X11Display, PointerAndAccess) {
  os::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  ASSERT_TRUE(os::run_captured({"xdotool", "mousemove", "321", "654"}, options).ok());
  const auto pointer = pool_.pointer();
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  EXPECT_EQ(*pointer, std::make_pair(321, 654));
  const auto access = pool_.access();
  EXPECT_TRUE(access.open);
  EXPECT_TRUE(access.xtest);
  EXPECT_TRUE(pool_.check_open().ok());
}

// Xvfb alone: no window manager.
class X11DisplayNoManager : public testing::OnBareXvfb {
 protected:
  X11Pool pool_;
};

TEST_F(X11DisplayNoManager, ListsTheRootsViewableChildrenTopFirstAndTheFocusHolder) {
  Recorder low(xvfb_.name(), {"--title", "Low", "--geometry", "200x200+10+10"});
  ASSERT_TRUE(low.ok());
  Recorder high(xvfb_.name(), {"--title", "High", "--geometry", "200x200+100+100"});
  ASSERT_TRUE(high.ok());
  Recorder hidden(xvfb_.name(), {"--title", "Hidden", "--unmapped"});

  // The focus on a window of the low recorder's.
  Display* d = XOpenDisplay(xvfb_.name().c_str());
  ASSERT_NE(d, nullptr);
  XSetInputFocus(d, static_cast<Window>(low.window()), RevertToParent, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);

  const auto list = pool_.windows();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, high.window());
  EXPECT_EQ((*list)[1].id, low.window());
  EXPECT_EQ((*list)[0].title, "High");
  EXPECT_FALSE((*list)[0].focused);
  EXPECT_TRUE((*list)[1].focused);
  // Without a frame the frame is the window itself; without RandR monitors set, the root's monitor.
  EXPECT_EQ(std::tie((*list)[0].frame.x, (*list)[0].frame.y, (*list)[0].frame.width, (*list)[0].frame.height),
            std::make_tuple(100, 100, 200u, 200u));
  EXPECT_TRUE((*list)[0].monitor_id.has_value());
}

TEST_F(X11DisplayNoManager, AnInnerErrorTrapKeepsItsErrorsFromTheOuterOne) {
  auto opened = X11OwnDisplay::open();
  ASSERT_TRUE(opened.ok()) << opened.error();
  Display* d = (*opened)->get();
  const Window missing = 0x3fffff0;  // no client made it
  X11ErrorTrap outer(d);
  {
    X11ErrorTrap inner(d);
    XMapWindow(d, missing);
    EXPECT_EQ(inner.finish_synced(), BadWindow);
  }
  EXPECT_EQ(outer.finish_synced(), 0);

  // An error the outer trap had before the inner one started is still its own after it; one
  // after the inner trap is done is recorded too.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before);
    X11ErrorTrap again(d);
    if (before) {
      XMapWindow(d, missing);
      XSync(d, False);
    }
    {
      X11ErrorTrap inner(d);
      EXPECT_EQ(inner.finish_synced(), 0);
    }
    if (!before) XMapWindow(d, missing);
    EXPECT_EQ(again.finish_synced(), BadWindow);
  }
}

TEST_F(X11DisplayNoManager, DockAndDesktopWindowsAreLeftOut) {
  Display* d = XOpenDisplay(xvfb_.name().c_str());
  ASSERT_NE(d, nullptr);
  // Created in this order, each above the one before; a type list may name several types.
  const auto mapped = [&](std::vector<const char*> types) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 20, 20, 150, 100, 0, 0, 0);
    std::vector<Atom> atoms;
    for (const char* type : types) atoms.push_back(XInternAtom(d, type, False));
    if (!atoms.empty()) {
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    }
    XMapWindow(d, w);
    return static_cast<std::uint64_t>(w);
  };
  const auto untyped = mapped({});
  mapped({"_NET_WM_WINDOW_TYPE_DOCK"});
  const auto normal = mapped({"_NET_WM_WINDOW_TYPE_NORMAL"});
  mapped({"_NET_WM_WINDOW_TYPE_DESKTOP"});
  mapped({"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DOCK"});
  XSync(d, False);

  const auto list = pool_.windows();
  XCloseDisplay(d);
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::uint64_t> ids;
  for (const auto& w : *list) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{normal, untyped}));
}

TEST_F(X11DisplayNoManager, WindowCaptureOfAWindowWhollyOffTheScreenIsAnError) {
  Recorder recorder(xvfb_.name(), {"--geometry", "100x100+10+10"});
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder.command("move 3000 100"));
  const auto off = pool_.capture_window(recorder.window());
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.error().find("lies wholly off the screen"), std::string::npos) << off.error();
  recorder.stop();
  // Gone: an error naming the window, not an exit. Until the server has destroyed it, the window
  // is still there, off the screen.
  auto gone = pool_.capture_window(recorder.window());
  for (int i = 0; i < 200 && (gone.ok() || gone.error().find("is not available") == std::string::npos); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = pool_.capture_window(recorder.window());
  }
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("is not available"), std::string::npos) << gone.error();
}

// A server without RandR and MIT-SHM: the root is the one monitor, captures use plain requests.
TEST(X11DisplayBare, WithoutRandRTheRootIsTheMonitorAndWithoutSharedMemoryCapturesStillWork) {
  Xvfb xvfb(std::nullopt, {"-extension", "RANDR", "-extension", "MIT-SHM"});
  ASSERT_TRUE(xvfb.ok());
  EnvGuard env;
  env.set("DISPLAY", xvfb.name());
  X11Pool pool;
  const auto monitors = pool.monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const auto& root = (*monitors)[0];
  EXPECT_EQ(std::tie(root.id, root.rect.x, root.rect.y, root.rect.width, root.rect.height, root.primary),
            std::make_tuple(0u, 0, 0, 1920u, 1080u, true));

  Recorder recorder(xvfb.name(), {"--geometry", "200x100+30+40"});
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder.command("quadrants"));
  const auto image = pool.capture(X11Rect{30, 40, 200, 100});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(pixel_at(*image, 10, 10), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel_at(*image, 190, 10), (Rgb{0, 255, 0}));
  EXPECT_EQ(pixel_at(*image, 10, 90), (Rgb{0, 0, 255}));
  EXPECT_EQ(pixel_at(*image, 190, 90), (Rgb{255, 255, 255}));
  const auto list = pool.windows();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].monitor_id, std::optional<std::uint32_t>(0u));

  // DISPLAY naming another server: the next call asks that one.
  Xvfb other;
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(testing::set_test_monitors(other.name()).is_object());
  env.set("DISPLAY", other.name());
  const auto switched = pool.monitors();
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_EQ(switched->size(), 2u);
}

// A server that goes away fails the call; a new one on the same display serves the next.
TEST(X11DisplayLoss, StoppedServerFailsAndANewOneOnTheSameDisplayServes) {
  // A server of its own, on a number no other test's server takes while it is free.
  const auto first = Xvfb::on_reserved_number();
  ASSERT_TRUE(first);
  const int number = first->number();
  EnvGuard env;
  env.set("DISPLAY", first->name());
  X11Pool pool;
  ASSERT_TRUE(pool.monitors().ok());
  ASSERT_TRUE(pool.capture(X11Rect{0, 0, 64, 64}).ok());
  ASSERT_TRUE(first->stop_keeping_number());

  const auto during = pool.capture(X11Rect{0, 0, 64, 64});
  ASSERT_FALSE(during.ok());
  EXPECT_NE(during.error().find(":" + std::to_string(number)), std::string::npos) << during.error();
  EXPECT_FALSE(pool.windows().ok());
  EXPECT_FALSE(pool.access().open);

  Xvfb second(number);
  ASSERT_TRUE(second.ok());
  const auto after = pool.capture(X11Rect{0, 0, 64, 64});
  EXPECT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(pool.windows().ok());
}

// Without a display every call fails at once with the cause.
TEST(X11DisplayCauses, WithoutADisplayEveryCallNamesTheCauseAtOnce) {
  struct Case {
    const char* wayland;
    std::string_view cause;
  };
  for (const Case& c : {Case{nullptr, kX11NoDisplaySet}, Case{"wayland-0", kX11WaylandWithoutDisplay}}) {
    EnvGuard env;
    env.unset("DISPLAY");
    if (c.wayland != nullptr) {
      env.set("WAYLAND_DISPLAY", c.wayland);
    } else {
      env.unset("WAYLAND_DISPLAY");
    }
    X11Pool pool;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.monitors().error(), c.cause);
    EXPECT_EQ(pool.capture(X11Rect{0, 0, 1, 1}).error(), c.cause);
    EXPECT_EQ(pool.windows().error(), c.cause);
    EXPECT_EQ(pool.capture_window(1).error(), c.cause);
    EXPECT_EQ(pool.pointer().error(), c.cause);
    EXPECT_EQ(pool.check_open().error(), c.cause);
    EXPECT_FALSE(pool.access().open);
    // Only catches a hang (a wait for a server): no call needs one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  EnvGuard env;
  env.set("DISPLAY", ":987");
  X11Pool pool;
  EXPECT_EQ(pool.monitors().error(), "cannot open X11 display :987");
}

}  // namespace
}  // namespace velkor::x11
