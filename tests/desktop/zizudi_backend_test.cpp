/*
 * Exercises a ZizuDiBackend on top of a scripted fake platform: monitor choice, crops, the frame
 * clock, observations, watches and refused requests. A test first sets the fake's monitors,
 * windows, image or failure text, then calls the backend and compares the whole answer, decoding
 * the image where pixels matter. Most requests are written as JSON and pass through the read
 * functions, so reading and backend behaviour are covered together. The backend keeps a clock that
 * moves only when a captured frame differs from the one before, so the order of calls inside a
 * test decides the expected numbers. Each test builds its own backend and so starts from a fresh
 * clock.
 */
#include "desktop/zizudi_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "common/json.h"
#include "desktop/desktop_image.h"
#include "desktop/desktop_texts.h"
#include "desktop/fake_desktop.h"
#include "desktop/zizudi_read.h"
#include "support/base64.h"
#include "support/images.h"

namespace velkor::desktop {
namespace {

using testing::pattern;

std::string decode_base64(const std::string& text) { return testing::base64_decode(text); }
RgbaImage decode_png(const std::string& base64) { return testing::decode_png(testing::base64_decode(base64)); }

// Pass only JSON that the reader accepts: the expectation records a failure without stopping, and
// the dereference follows either way.
CropRequest crop_request(const Json& value) {
  auto request = read_crop_request(value);
  EXPECT_TRUE(request.ok()) << request.error();
  return *request;
}

// Member order matters: the platform is declared first because the backend is constructed from it.
// Both hold the same object, so a test can change monitors, windows or images after the backend
// exists and the next call sees the change.
struct Rig {
  std::shared_ptr<FakeDesktopPlatform> platform = std::make_shared<FakeDesktopPlatform>();
  ZizuDiBackend backend{platform};
};

TEST(ZizuDiMonitorChoice, PositionThenIdThenTheFirstMonitor) {
  // The ids 1, 5 and 9 differ from the positions 0, 1 and 2, so the answer shows which rule was
  // applied. The text "1" is both a position and an id here; the position wins and gives id 5,
  // while "5" and "9" are past the list and are looked up as ids.
  const std::vector<PlatformMonitor> monitors = {
      {1, 0, 0, 100, 80, false}, {5, 100, 0, 50, 40, true}, {9, 150, 0, 20, 20, false}};
  struct Case {
    std::optional<std::string> text;
    std::uint32_t want_id;
  };
  // Surrounding blanks and a plus sign are accepted in a number, but not a blank after the
  // "monitor:" prefix. Text that names neither a position nor an id is no error: the first monitor
  // is chosen.
  for (const Case& c : {
           Case{std::nullopt, 1},
           Case{"0", 1},
           Case{"+0", 1},
           Case{" 0 ", 1},
           Case{"\t2\n", 9},
           Case{"1", 5},  // a position while there are two or more monitors
           Case{"+1", 5},
           Case{"5", 5},  // no fifth position: the id
           Case{"9", 9},
           Case{"monitor:1", 1},  // always an id
           Case{"monitor:9", 9},
           Case{"monitor:+9", 9},
           Case{"monitor:0", 1},  // no such id: the first
           Case{"monitor:999999", 1},
           Case{"Monitor:9", 1},  // the prefix is case-sensitive
           Case{"monitor: 9", 1},
           Case{"abc", 1},
           Case{"-1", 1},
           Case{"+", 1},
           Case{"", 1},
           Case{"18446744073709551616", 1},  // 2^64 fits no integer
           Case{"18446744073709551615", 1},  // a position past the list, too large for an id
           Case{"4294967297", 1},
       }) {
    // The label quotes the text so that blanks and tabs in a failing case stay visible.
    EXPECT_EQ(choose_monitor(monitors, c.text).id, c.want_id) << (c.text ? "\"" + *c.text + "\"" : "absent");
  }
  EXPECT_EQ(choose_monitor({{1, 0, 0, 1, 1, true}}, "1").id, 1u);  // one monitor: "1" is the id
}

// The text "1" is position 1, so the answer names id 5 in the "monitor:" form. The rect is in
// desktop coordinates and keeps the monitor's negative top of -20. The image has the monitor's own
// size, so no scaling comes in between.
TEST(ZizuDiBackendCrop, MonitorCropNamesTheChosenMonitorAndItsRect) {
  Rig rig;
  rig.platform->set_monitors({{1, 0, 0, 100, 80, false}, {5, 100, -20, 50, 40, true}});
  rig.platform->set_image(pattern(50, 40));
  auto crop = rig.backend.crop(crop_request({{"monitorId", "1"}}));
  ASSERT_TRUE(crop.ok()) << crop.error().message;
  EXPECT_EQ(crop.value().monitor_id, "monitor:5");
  EXPECT_EQ(crop.value().rect, (DesktopRect{100, -20, 50, 40}));
  EXPECT_EQ(crop.value().format, "png");
  EXPECT_EQ(crop.value().width, 50u);
  EXPECT_EQ(crop.value().height, 40u);
  EXPECT_EQ(crop.value().frame_id, 1u);
  // PNG loses nothing, so the decoded pixels can be compared for equality.
  EXPECT_EQ(decode_png(crop.value().data_base64).pixels, pattern(50, 40).pixels);
}

TEST(ZizuDiBackendCrop, RectIsRoundedAndClampedOntoTheMonitor) {
  Rig rig;
  // Both monitors are 100 by 80, so this one image serves for a capture of either.
  const RgbaImage image = pattern(100, 80);
  rig.platform->set_monitors({{0, 0, 0, 100, 80, true}, {3, 100, 0, 100, 80, false}});
  rig.platform->set_image(image);
  struct Case {
    std::string monitor;
    DesktopRect rect;
    DesktopRect want;
  };
  // Position and size are rounded and then clamped one after the other, not intersected with the
  // monitor: a rect wholly outside at -50,-50 moves to 0,0 and keeps its size of 10. From 500,500
  // the corner is pulled back to 99,79, the last pixel, where only 1 by 1 remains. The size 0.2
  // rounds to 0 and is raised to 1. With 1e30 the values must be limited before they are used as
  // pixel counts, giving 0,79 and 100 by 1.
  for (const Case& c : {
           Case{"0", {-50, -50, 10, 10}, {0, 0, 10, 10}},
           Case{"0", {10.5, 20.5, 0.2, 0.2}, {11, 21, 1, 1}},  // halves away from zero; at least 1
           Case{"0", {2.5, 3.49, 4.5, 2.5}, {3, 3, 5, 3}},
           Case{"0", {-10.5, -0.5, 3, 3}, {0, 0, 3, 3}},
           Case{"0", {95, 75, 50, 50}, {95, 75, 5, 5}},  // beyond the edge: what remains
           Case{"0", {500, 500, 10, 10}, {99, 79, 1, 1}},
           Case{"0", {0, 0, 0, -4}, {0, 0, 1, 1}},
           Case{"0", {-1e30, 1e30, 1e30, 1e30}, {0, 79, 100, 1}},
           Case{"monitor:3", {150, 10, 10, 10}, {150, 10, 10, 10}},  // offsets relative to the monitor
           Case{"monitor:3", {50, 10, 10, 10}, {100, 10, 10, 10}},
       }) {
    auto crop = rig.backend.crop(crop_request(
        {{"monitorId", c.monitor},
         {"rect", {{"left", c.rect.left}, {"top", c.rect.top}, {"width", c.rect.width}, {"height", c.rect.height}}}}));
    ASSERT_TRUE(crop.ok()) << crop.error().message;
    EXPECT_EQ(crop.value().rect, c.want) << c.rect.left << "," << c.rect.top;
    // These two are assertions because the pixel comparison below cuts the source image with the
    // returned size.
    ASSERT_EQ(crop.value().width, static_cast<std::uint32_t>(c.want.width));
    ASSERT_EQ(crop.value().height, static_cast<std::uint32_t>(c.want.height));
    // Turns the desktop position into an offset inside the monitor's image. Monitor 3 starts at
    // left 100, so 150 becomes 50; on monitor 0 the values are below 100 and stay as they are.
    // Both monitors start at top 0, so the top needs no such step.
    const auto x0 = static_cast<std::uint32_t>(c.want.left) % 100;
    const auto y0 = static_cast<std::uint32_t>(c.want.top);
    EXPECT_EQ(decode_png(crop.value().data_base64).pixels,
              crop_image(image, x0, y0, crop.value().width, crop.value().height).pixels);
  }
}

TEST(ZizuDiBackendCrop, FormatIsNormalisedAndBoundsShrinkTheImage) {
  Rig rig;
  rig.platform->set_monitors({{0, 0, 0, 1280, 720, true}});
  rig.platform->set_image(pattern(1280, 720));
  struct Case {
    Json request;
    std::string format;
    std::uint32_t width, height;
  };
  // Format names are trimmed and compared without regard to case, and an unknown or empty one
  // becomes png. A width bound of 640 halves 1280, so the height follows from 720 to 360. A bound
  // of 0 still leaves an image of 1 by 1, and bounds larger than the image do not enlarge it.
  for (const Case& c : {
           Case{{{"format", " JPG "}}, "jpeg", 1280, 720},
           Case{{{"format", "Jpeg"}}, "jpeg", 1280, 720},
           Case{{{"format", "gif"}}, "png", 1280, 720},
           Case{{{"format", ""}}, "png", 1280, 720},
           Case{{{"maxWidth", 640}}, "png", 640, 360},
           Case{{{"maxWidth", 0}}, "png", 1, 1},
           Case{{{"maxWidth", 5000}, {"maxHeight", 5000}}, "png", 1280, 720},
       }) {
    auto crop = rig.backend.crop(crop_request(c.request));
    ASSERT_TRUE(crop.ok()) << crop.error().message;
    EXPECT_EQ(crop.value().format, c.format) << c.request.dump();
    EXPECT_EQ(crop.value().width, c.width) << c.request.dump();
    EXPECT_EQ(crop.value().height, c.height) << c.request.dump();
    // The rect stays the monitor's: bounds shrink the image, not the region.
    EXPECT_EQ(crop.value().rect, (DesktopRect{0, 0, 1280, 720}));
    // The reported format is checked against the bytes themselves: a JPEG starts with FF D8, and a
    // PNG has the letters PNG after its first byte. Pixels are not compared, since JPEG changes
    // them.
    const std::string bytes = decode_base64(crop.value().data_base64);
    if (c.format == "jpeg") {
      EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
    } else {
      EXPECT_EQ(bytes.substr(1, 3), "PNG");
    }
  }
  EXPECT_EQ(normalize_format(std::nullopt), "png");
}

TEST(ZizuDiBackendCrop, WindowIsFoundIgnoringLetterCaseButNotSpaces) {
  Rig rig;
  // The first flag in a row marks a minimized window, which is why 0x77 is refused below. The last
  // value is the monitor number used in the answer; a window without one is reported as
  // "monitor:window".
  rig.platform->set_windows({
      {0x1a2b, "Editor", "editor", 10, 10, 20, 30, 40, false, true, 5},
      {0x77, "Hidden", "hidden", 11, 0, 0, 10, 10, true, false, std::nullopt},
      {0x78, "Loose", "loose", 12, -5, 7, 10, 10, false, false, std::nullopt},
  });
  rig.platform->set_image(pattern(30, 40));
  const auto window_crop = [&](const std::string& id) {
    return rig.backend.crop(crop_request({{"target", {{"selector", {{"windowId", id}}}}}}));
  };

  // Both the prefix and the hexadecimal digits are in capitals here, and still match window
  // 0x1a2b.
  auto found = window_crop("X11:0X1A2B");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found.value().monitor_id, "monitor:5");
  EXPECT_EQ(found.value().rect, (DesktopRect{10, 20, 30, 40}));
  EXPECT_EQ(found.value().width, 30u);

  // The rect is the image's placement, whatever the frame in the list says.
  rig.platform->set_image(pattern(5, 10));
  auto loose = window_crop("x11:0x78");
  ASSERT_TRUE(loose.ok()) << loose.error().message;
  EXPECT_EQ(loose.value().monitor_id, "monitor:window");
  EXPECT_EQ(loose.value().rect, (DesktopRect{-5, 7, 5, 10}));

  struct Refusal {
    std::string id;
    DesktopError want;
  };
  // The message repeats the id exactly as the caller wrote it, hence the two blanks in the first
  // text. The third id is found despite its capital X and is refused only because that window is
  // minimized.
  for (const Refusal& r : {
           Refusal{" x11:0x1a2b", invalid_request("Window  x11:0x1a2b is no longer available; observe windows again.")},
           Refusal{"x11:0x99", invalid_request("Window x11:0x99 is no longer available; observe windows again.")},
           Refusal{"X11:0x77", invalid_request("Window X11:0x77 is minimized; restore/focus it before capture.")},
       }) {
    auto refused = window_crop(r.id);
    ASSERT_FALSE(refused.ok()) << r.id;
    EXPECT_EQ(refused.error(), r.want);
    EXPECT_FALSE(refused.error().retryable);
  }
}

// A node id is refused even when its text equals the id of a listed window, and so is a selector
// that gives a name but no windowId. Only the selector's windowId leads to a window capture.
TEST(ZizuDiBackendCrop, SemanticTargetsAreRefusedEvenWhenNamingAWindow) {
  Rig rig;
  rig.platform->set_windows({{0x1a2b, "Editor", "editor", 10, 0, 0, 30, 40, false, true, 5}});
  for (const Json& target : {Json{{"nodeId", "x11:0x1a2b"}}, Json{{"selector", {{"name", "Editor"}}}}}) {
    auto refused = rig.backend.crop(crop_request({{"target", target}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), not_supported("Linux semantic target cropping requires Accessibility API integration."));
  }
  // A refused crop records no frame, so the clock keeps its starting value of event 0, revision 1
  // and frame 0.
  EXPECT_EQ(rig.backend.current_clock(), (DesktopClock{0, 1, 0}));
}

TEST(ZizuDiBackendCrop, PlatformFailuresAreCaptureErrors) {
  Rig rig;
  rig.platform->fail_with("no X11 display: DISPLAY is not set");
  // The platform's own words sit in the middle of the message, between a fixed opening and advice
  // on how to get a display. Monitor and window crops must answer with the same text.
  const std::string want =
      "Linux screen capture failed: no X11 display: DISPLAY is not set. Desktop control needs an X11 display: run "
      "the host in an X11 session, or set DISPLAY for XWayland.";
  for (const Json& request : {Json::object(), Json{{"target", {{"selector", {{"windowId", "x11:0x1"}}}}}}}) {
    auto failed = rig.backend.crop(crop_request(request));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), backend_unavailable(want));
    EXPECT_TRUE(failed.error().retryable);
  }
  rig.platform->fail_with("");
  rig.platform->set_monitors({});
  // An unknown monitor falls back to the first one, but an empty list leaves nothing to fall back
  // on, so this has an error text of its own.
  auto none = rig.backend.crop(CropRequest{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), backend_unavailable(std::string(texts::kNoMonitors)));
}

TEST(ZizuDiFrameClock, SameFramesShareAnIdAndAChangeMakesANewOne) {
  Rig rig;
  EXPECT_EQ(rig.backend.current_clock(), (DesktopClock{0, 1, 0}));
  rig.platform->set_image(pattern(64, 32));
  // Answers 0 when a crop fails, a number that cannot be mistaken for a recorded frame here
  // because the first one is 1.
  const auto frame_of = [&](const Json& request) {
    auto crop = rig.backend.crop(crop_request(request));
    EXPECT_TRUE(crop.ok());
    return crop.ok() ? crop.value().frame_id : 0;
  };
  EXPECT_EQ(frame_of(Json::object()), 1u);
  EXPECT_EQ(frame_of(Json::object()), 1u);
  EXPECT_EQ(frame_of({{"format", "jpeg"}}), 1u);  // the frame is the pixels, not their encoding
  EXPECT_EQ(frame_of({{"maxWidth", 32}}), 2u);    // other bounds: other pixels
  // A frame is compared only with the one just before it. The full-size pixels were already frame
  // 1, but the shrunk frame 2 came in between, so they count as new and get 3.
  EXPECT_EQ(frame_of(Json::object()), 3u);
  rig.platform->set_image(pattern(64, 32, 4));
  EXPECT_EQ(frame_of(Json::object()), 4u);
  // Six requests moved the clock only four times: the two repeated frames advanced neither the
  // event number nor the frame number.
  EXPECT_EQ(rig.backend.current_clock(), (DesktopClock{4, 1, 4}));
}

TEST(ZizuDiFrameClock, CountersSaturate) {
  Rig rig;
  // Reaching the top by counting is out of reach; the counters are driven there through frames
  // that alternate, checked on a short run and on the saturating step itself.
  const RgbaImage a = pattern(2, 1, 1);
  const RgbaImage b = pattern(2, 1, 2);
  // With i from 0 to 9 the last frame recorded is b, so each of the ten differs from its
  // predecessor and the clock reaches 10. Recording b once more below must therefore change
  // nothing.
  for (int i = 0; i < 10; ++i) rig.backend.record_frame(i % 2 == 0 ? a : b);
  EXPECT_EQ(rig.backend.current_clock(), (DesktopClock{10, 1, 10}));
  EXPECT_EQ(rig.backend.record_frame(b), (DesktopClock{10, 1, 10}));
  // One step below the maximum, frame a differs from b and takes the clock to the top. The next
  // change to b would wrap an unsigned counter round to 0; instead both numbers must stay at the
  // maximum.
  rig.backend.set_clock_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(rig.backend.record_frame(a).frame_id, std::numeric_limits<std::uint64_t>::max());
  const DesktopClock top = rig.backend.record_frame(b);
  EXPECT_EQ(top.frame_id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(top.event_seq, std::numeric_limits<std::uint64_t>::max());
}

// Has the same precondition as crop_request: the JSON must be readable, because the result is
// dereferenced even after a failed expectation.
ObserveRequest observe_request(const Json& value) {
  auto request = read_observe_request(value);
  EXPECT_TRUE(request.ok()) << request.error();
  return *request;
}

// A default request both lists the windows and captures the screen. With no earlier clock to
// compare with, the visual change is a single rect over the whole monitor, and the delta carries
// the same clock as the observation around it.
TEST(ZizuDiBackendObserve, FirstObservationReportsFrameOneWithTheWindows) {
  Rig rig;
  rig.platform->set_windows({{0x42, "Editor", "editor", 10, 0, 0, 30, 40, false, true, 0}});
  rig.platform->set_image(pattern(1920, 1080));
  auto observed = rig.backend.observe(ObserveRequest{});
  ASSERT_TRUE(observed.ok()) << observed.error().message;
  const DesktopObservation& o = observed.value();
  EXPECT_EQ(o.clock, (DesktopClock{1, 1, 1}));
  EXPECT_EQ(o.delta.clock, o.clock);
  ASSERT_EQ(o.delta.changed_windows.size(), 1u);
  EXPECT_EQ(o.delta.changed_windows[0].id, "x11:0x42");
  ASSERT_EQ(o.delta.visual_changes.size(), 1u);
  EXPECT_EQ(o.delta.visual_changes[0],
            (DesktopVisualChange{"monitor:0", 1, {DesktopRect{0, 0, 1920, 1080}}, std::nullopt}));
  EXPECT_FALSE(o.delta.truncated);
}

TEST(ZizuDiBackendObserve, SinceClockListsNoWindowsAndReportsOnlyNewerFrames) {
  Rig rig;
  rig.platform->set_windows({{0x42, "Editor", "editor", 10, 0, 0, 30, 40, false, true, 0}});
  const Json since5 = {{"eventSeq", 5}, {"semanticRevision", 1}, {"frameId", 5}};
  // Five different frames bring the clock to 5.
  for (std::uint8_t seed = 0; seed < 5; ++seed) {
    rig.platform->set_image(pattern(8, 8, seed));
    ASSERT_TRUE(rig.backend.crop(crop_request({{"maxWidth", 640}, {"maxHeight", 640}})).ok());
  }
  // The image is still the last one, so the capture yields frame 5 again, which is not newer than
  // the caller's clock. Asking for windows explicitly does not bring them back: once sinceClock is
  // given, the window list stays empty.
  auto still = rig.backend.observe(observe_request({{"sinceClock", since5}, {"includeWindows", true}}));
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still.value().delta.changed_windows.empty());
  EXPECT_TRUE(still.value().delta.visual_changes.empty());
  EXPECT_EQ(still.value().clock.frame_id, 5u);

  // New pixels make frame 6, which is newer than 5 and is therefore reported.
  rig.platform->set_image(pattern(8, 8, 99));
  auto moved = rig.backend.observe(observe_request({{"sinceClock", since5}}));
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved.value().delta.changed_windows.empty());
  ASSERT_EQ(moved.value().delta.visual_changes.size(), 1u);
  EXPECT_EQ(moved.value().delta.visual_changes[0].frame_id, 6u);
}

TEST(ZizuDiBackendObserve, WithoutVisualListsWindowsAndCapturesNothing) {
  Rig rig;
  rig.platform->set_windows({{0x42, "Editor", "editor", 10, 0, 0, 30, 40, false, true, 0}});
  // Without the visual part nothing is captured, so no frame is recorded: the answer and the
  // backend both keep the starting clock although a window is listed.
  auto observed = rig.backend.observe(observe_request({{"includeVisual", false}}));
  ASSERT_TRUE(observed.ok());
  EXPECT_EQ(observed.value().delta.changed_windows.size(), 1u);
  EXPECT_TRUE(observed.value().delta.visual_changes.empty());
  EXPECT_EQ(observed.value().clock, (DesktopClock{0, 1, 0}));
  EXPECT_EQ(rig.backend.current_clock(), (DesktopClock{0, 1, 0}));
}

TEST(ZizuDiBackendObserve, FailuresEndTheObservation) {
  Rig rig;
  rig.platform->fail_with("the display went away");
  auto listed = rig.backend.observe(ObserveRequest{});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().code, DesktopErrorCode::kBackendUnavailable);
  EXPECT_TRUE(listed.error().retryable);
  EXPECT_NE(listed.error().message.find("the display went away"), std::string::npos);

  // With the window list left out, the capture is the only part that can fail, so the error must
  // equal the capture error exactly.
  auto visual = rig.backend.observe(observe_request({{"includeWindows", false}}));
  ASSERT_FALSE(visual.ok());
  EXPECT_EQ(visual.error(), capture_error("the display went away"));
}

WatchRequest watch_request(const Json& value) {
  auto request = read_watch_request(value);
  EXPECT_TRUE(request.ok()) << request.error();
  return *request;
}

TEST(ZizuDiBackendWatch, TimeoutIsClampedAndRunsOutWithANullDelta) {
  // A clock far beyond what these watches can reach means that no captured frame counts as newer,
  // so only the timeout can end the wait.
  const Json far_ahead = {{"eventSeq", 1000}, {"semanticRevision", 1}, {"frameId", 1000}};
  struct Case {
    std::optional<std::uint64_t> timeout_ms;
    std::chrono::milliseconds waited;
  };
  // Rounds are 100 ms apart and the wait ends at the first round at or past the deadline.
  for (const Case& c : {Case{0, std::chrono::milliseconds(100)}, Case{1, std::chrono::milliseconds(100)},
                        Case{std::nullopt, std::chrono::milliseconds(1000)}, Case{250, std::chrono::milliseconds(300)},
                        Case{60000, std::chrono::milliseconds(30000)}}) {
    Rig rig;
    Json request = {{"sinceClock", far_ahead}};
    // The key is written only when the case has a value, so that the absent case really reaches
    // the default.
    if (c.timeout_ms) request["timeoutMs"] = *c.timeout_ms;
    const auto start = rig.platform->now();
    auto watched = rig.backend.watch(watch_request(request));
    ASSERT_TRUE(watched.ok()) << watched.error().message;
    EXPECT_EQ(watched.value(), (WatchResult{true, std::nullopt, std::nullopt}));
    // Time is read from the fake platform's clock, which is why the waited time can be compared
    // exactly.
    EXPECT_EQ(rig.platform->now() - start, c.waited) << request.dump();
  }
}

// Without a sinceClock the very first frame is already a change, so the watch answers in its first
// round.
TEST(ZizuDiBackendWatch, AnswersTheFirstChangeAtOnce) {
  Rig rig;
  auto first = rig.backend.watch(WatchRequest{});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value().delta);
  EXPECT_TRUE(first.value().delta->changed_windows.empty());
  ASSERT_EQ(first.value().delta->visual_changes.size(), 1u);
  EXPECT_EQ(first.value().delta->visual_changes[0].frame_id, 1u);
  // The fake clock still stands at its starting point, which shows that no round was waited for.
  EXPECT_EQ(rig.platform->now(), std::chrono::steady_clock::time_point{});

  rig.platform->fail_with("gone");
  // A capture that fails ends the watch with its error; it is not turned into a timeout with a
  // null delta.
  auto failed = rig.backend.watch(watch_request({{"timeoutMs", 5000}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), capture_error("gone"));
}

// Both requests are well formed and pass their readers, so the refusal comes from the backend
// itself. Each method has its own text, and both point the caller to visual grounding.
TEST(ZizuDiBackend, QueriesAndInspectionsAreRefused) {
  Rig rig;
  auto query = rig.backend.query(*read_query_request({{"selector", Json::object()}}));
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error(),
            not_supported("Linux semantic queries require Accessibility API integration; use visual grounding."));
  auto inspect = rig.backend.inspect(*read_inspect_request({{"target", {{"nodeId", "n1"}}}}));
  ASSERT_FALSE(inspect.ok());
  EXPECT_EQ(inspect.error(),
            not_supported("Linux semantic inspection requires Accessibility API integration; use visual grounding."));
}

}  // namespace
}  // namespace velkor::desktop
