/*
 * Checks the adapter that answers older desktop tool names through the new desktop runtime. The
 * fixture connects a started runtime to a fake backend whose callbacks record each request and
 * return fixed answers, to a fake platform for pointer and windows, and to a fake shell that logs
 * when overlays are hidden and shown. Tests call a tool by name and compare both the JSON answer
 * and the recorded requests. Captures become crop requests whose answers gain the older keys, the
 * pointer and an observation. Input actions split three ways: scrolling goes to the runtime,
 * pointer and keyboard actions go back to the legacy tools through a callback, and window actions
 * go to window control.
 */
#include "desktop/zizudi_compat.h"

#include <gtest/gtest.h>

#include "desktop/desktop_runtime.h"
#include "desktop/fake_desktop.h"
#include "desktop/input_policy.h"
#include "desktop/zizudi_write.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::desktop {
namespace {

// Width and height differ so that an answer with the two swapped would not pass. The data only has
// to come through unchanged.
const VisualCrop kCrop{"monitor:0", DesktopRect{0, 0, 4, 2}, "png", "QUJD", 4, 2, 7};

// Used both as the fake backend's answer and as the expected value, so the two cannot drift apart.
DesktopObservation observation() {
  return DesktopObservation{DesktopClock{7, 1, 7}, DesktopStateDelta{DesktopClock{7, 1, 7}}};
}

class ZizuDiCompat : public ::testing::Test {
 protected:
  // The runtime must be in the app's state before a tool is called, since the adapter receives
  // only the app. It must also be started: otherwise a capture answers with the stopped failure,
  // as a later test shows.
  void SetUp() override {
    app.state().manage(runtime);
    runtime->start(1'700'000'000'000);
    backend->on_capabilities = [] {
      DesktopCapabilitySet set;
      set.capture_window = true;
      return set;
    };
    // Copies the shell's log at the moment of the crop. That is how a test can tell that an
    // overlay was hidden before the capture and not just at some point during the call.
    backend->on_crop = [this](CropRequest request) -> DesktopResult<VisualCrop> {
      crops.push_back(request);
      overlay_ops_at_crop = shell->window_ops();
      return kCrop;
    };
    backend->on_observe = [this](ObserveRequest request) -> DesktopResult<DesktopObservation> {
      observes.push_back(request);
      return observation();
    };
    // The three empty optionals come out as explicit nulls in the JSON answer of a scroll, not as
    // missing keys.
    backend->on_execute = [this](ActionRequest request) -> DesktopResult<ActionResult> {
      actions.push_back(request);
      return ActionResult{true, "Scrolled.", std::nullopt, std::nullopt, std::nullopt};
    };
    // Two halves of opposite sign show the rounding: away from zero they give 11 and -3, while
    // adding a half and rounding down would give -2 for the second.
    platform->set_pointer({10.5, -2.5});
  }

  // Calls the adapter as worker w7. The callback stands in for the legacy tools: it records the
  // name it is given, fails for "drag" so that error passing can be tested, and otherwise answers
  // with the name in its output.
  Result<Json> call(std::string_view tool, const Json& args) {
    return zizudi_compat_worker_tool(app, "w7", tool, args, [this](std::string_view legacy) -> Result<Json> {
      reentered.emplace_back(legacy);
      if (legacy == "drag") return err("Missing drag startX");
      return Json{{"ok", true}, {"output", "legacy " + std::string(legacy)}};
    });
  }
  // For calls expected to succeed. A failure is recorded and becomes a null value, so the test
  // goes on and its later comparisons fail too. Refusals that the adapter answers as JSON objects
  // count as success here.
  Json answer(std::string_view tool, const Json& args) {
    auto result = call(tool, args);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : Json();
  }
  // The window is made visible so that a capture has something to hide and show again.
  void add_overlay(const char* label) {
    app::WindowState state;
    state.label = label;
    state.visible = true;
    shell->add_window(state);
  }

  // The order of these members matters, since each is built from earlier ones: the shell needs the
  // directory, the app needs the shell, and the runtime needs the backend and the platform.
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::shared_ptr<FakeDesktopBackend> backend = std::make_shared<FakeDesktopBackend>();
  std::shared_ptr<FakeDesktopPlatform> platform = std::make_shared<FakeDesktopPlatform>();
  std::shared_ptr<DesktopRuntime> runtime =
      DesktopRuntime::create(std::make_shared<LegacyDesktopBackend>(), backend, platform);
  // The callbacks append to these lists in call order. A test that runs several cases clears the
  // list before each one, so that index 0 is the request of the current case.
  std::vector<CropRequest> crops;
  std::vector<ObserveRequest> observes;
  std::vector<ActionRequest> actions;
  std::vector<std::string> reentered;
  std::vector<std::string> overlay_ops_at_crop;
};

TEST(ZizuDiCompatFields, CaptureStringFieldTakesTheFirstStringTrimmed) {
  const Json object = {{"a", 5}, {"b", "  text \n"}, {"c", "other"}, {"blank", " "}};
  // The missing key and the number under "a" are passed over, "b" is the first string and is
  // trimmed, and "c" is never reached.
  EXPECT_EQ(capture_string_field(&object, {"missing", "a", "b", "c"}), "text");
  // A string that is blank after trimming still ends the search: the answer is nothing, not the
  // text under "c".
  EXPECT_EQ(capture_string_field(&object, {"blank", "c"}), std::nullopt);  // the first string decides
  EXPECT_EQ(capture_string_field(&object, {"a"}), std::nullopt);
  EXPECT_EQ(capture_string_field(nullptr, {"b"}), std::nullopt);
}

TEST(ZizuDiCompatFields, NormalizationAddsTheOlderScreenshotKeys) {
  struct Case {
    const char* what;
    Json in;
    Json expected_added;  // keys the step must leave with these values
    std::vector<const char*> absent;
  };
  // Data, sizes and media type are filled in only where a key is absent, while
  // captureWindowSupported is overwritten. In the second case base64 keeps "OLD" although
  // screenshotBase64 is taken from "NEW", and screenWidth stays 9 while screenshotWidth gets 4
  // from width. A failure object without an image still receives the default image/png. In the
  // last case physicalSize is built from screenWidth and screenHeight as they stand, but
  // screenshotWidth stays absent because there is no width to copy.
  const Case cases[] = {
      {"a crop",
       {{"dataBase64", " QUJD "}, {"format", "png"}, {"width", 4}, {"height", 2}},
       {{"captureWindowSupported", true},
        {"screenshotBase64", "QUJD"},
        {"base64", "QUJD"},
        {"contentType", "image/png"},
        {"screenWidth", 4},
        {"screenshotWidth", 4},
        {"screenHeight", 2},
        {"screenshotHeight", 2},
        {"physicalSize", {{"width", 4}, {"height", 2}}}},
       {}},
      {"present keys are kept, the flag replaced",
       {{"captureWindowSupported", "x"},
        {"base64", "OLD"},
        {"imageBase64", "NEW"},
        {"screenWidth", 9},
        {"width", 4},
        {"height", 2},
        {"physicalSize", 1}},
       {{"captureWindowSupported", true},
        {"base64", "OLD"},
        {"screenshotBase64", "NEW"},
        {"screenWidth", 9},
        {"screenshotWidth", 4},
        {"physicalSize", 1}},
       {}},
      {"jpeg by format", {{"format", " JPG "}}, {{"contentType", "image/jpeg"}}, {"screenWidth", "physicalSize"}},
      {"a given media type wins",
       {{"format", "jpeg"}, {"mimeType", "image/webp"}},
       {{"contentType", "image/webp"}},
       {}},
      {"a failure object",
       {{"ok", false}, {"output", "no"}, {"error", {{"code", "runtime_stopped"}}}},
       {{"captureWindowSupported", true}, {"contentType", "image/png"}},
       {"screenshotBase64", "base64", "screenWidth", "physicalSize"}},
      {"sizes of any type make a physical size",
       {{"screenWidth", "wide"}, {"screenHeight", nullptr}},
       {{"physicalSize", {{"width", "wide"}, {"height", nullptr}}}},
       {"screenshotWidth"}},
  };
  for (const auto& c : cases) {
    // Works on a copy because the function changes its argument in place.
    Json answer = c.in;
    normalize_zizudi_capture_response(answer, true);
    for (const auto& [key, value] : c.expected_added.items()) EXPECT_EQ(answer[key], value) << c.what << ": " << key;
    for (const char* key : c.absent) EXPECT_FALSE(answer.contains(key)) << c.what << ": " << key;
  }
}

TEST_F(ZizuDiCompat, CaptureAnswersTheCropWithEveryOlderKeyThePointerAndAnObservation) {
  add_overlay("screen-control-hud");
  const Json value = answer("desktop.capture", Json::object());
  // The expected value starts from the crop's own JSON and the older keys are added on top.
  // Comparing the whole object checks that the newer keys survive and that nothing else is added.
  Json expected = to_json_value(kCrop);
  expected["captureWindowSupported"] = true;
  expected["screenshotBase64"] = "QUJD";
  expected["base64"] = "QUJD";
  expected["contentType"] = "image/png";
  expected["screenWidth"] = 4;
  expected["screenshotWidth"] = 4;
  expected["screenHeight"] = 2;
  expected["screenshotHeight"] = 2;
  expected["physicalSize"] = {{"width", 4}, {"height", 2}};
  expected["cursorPosition"] = {{"x", 11}, {"y", -3}};  // halves away from zero
  expected["observation"] = to_json_value(observation());
  EXPECT_EQ(value, expected);

  ASSERT_EQ(crops.size(), 1u);
  // With no arguments the only field that is set is the format, png for this tool; everything else
  // is left for the backend to decide.
  EXPECT_EQ(crops[0], (CropRequest{std::nullopt, std::nullopt, std::nullopt, "png", std::nullopt, std::nullopt}));
  ASSERT_EQ(observes.size(), 1u);
  EXPECT_EQ(observes[0], (ObserveRequest{std::nullopt, std::nullopt, true, true, false, 120}));
  // The overlay was hidden during the crop and shown again after it.
  EXPECT_EQ(overlay_ops_at_crop, std::vector<std::string>{"hide screen-control-hud"});
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"hide screen-control-hud", "show screen-control-hud"}));
}

TEST_F(ZizuDiCompat, CaptureArgumentsBecomeTheCropRequest) {
  struct Case {
    const char* what;
    Json args;
    std::optional<std::string> monitor_id;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::optional<std::string> window_id;
  };
  // An unusable argument does not fail the call; its field is simply left unset. A monitor index
  // must be a whole number of at least 0 and is passed on as text. Size limits run from 1 to
  // 4294967295, and one more is dropped, not cut down. For sizes the first key present decides, so
  // the text "640" hides the valid max_width beside it. Window ids differ: the number 42 is
  // skipped and the next key is tried.
  const Case cases[] = {
      {"monitor 2", {{"monitor_index", 2}}, "2", std::nullopt, std::nullopt, std::nullopt},
      {"monitor 0", {{"monitor_index", 0}}, "0", std::nullopt, std::nullopt, std::nullopt},
      {"negative monitor", {{"monitor_index", -1}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"monitor as text", {{"monitor_index", "2"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"fractional monitor", {{"monitor_index", 1.5}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"limits", {{"maxWidth", 1}, {"max_height", 4294967295u}}, std::nullopt, 1, 4294967295u, std::nullopt},
      {"zero and too large",
       {{"maxWidth", 0}, {"maxHeight", 4294967296u}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"the first present key decides",
       {{"maxWidth", "640"}, {"max_width", 640}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"snake case alone", {{"max_width", 640}}, std::nullopt, 640, std::nullopt, std::nullopt},
      {"window id", {{"windowId", "x11:0x2a"}}, std::nullopt, std::nullopt, std::nullopt, "x11:0x2a"},
      {"the first string id",
       {{"windowId", 42}, {"window_id", "x11:0x2b"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "x11:0x2b"},
  };
  for (const auto& c : cases) {
    crops.clear();
    answer("desktop.capture", c.args);
    ASSERT_EQ(crops.size(), 1u) << c.what;
    const CropRequest& request = crops[0];
    EXPECT_EQ(request.monitor_id, c.monitor_id) << c.what;
    EXPECT_EQ(request.max_width, c.max_width) << c.what;
    EXPECT_EQ(request.max_height, c.max_height) << c.what;
    // Stays empty unless the case names a window; a window id must arrive as a selector target.
    std::optional<DesktopTarget> target;
    if (c.window_id) {
      DesktopSelector selector;
      selector.window_id = c.window_id;
      target = DesktopTarget{DesktopTarget::Selector{selector, true}};
    }
    EXPECT_EQ(request.target, target) << c.what;
  }
  crops.clear();
  // This tool shares the path of desktop.capture but asks for jpeg, and a readable rect is passed
  // on unchanged.
  answer("computer.vision", {{"rect", {{"left", 1}, {"top", 2}, {"width", 3}, {"height", 4}}}});
  ASSERT_EQ(crops.size(), 1u);
  EXPECT_EQ(crops[0].format, "jpeg");
  EXPECT_EQ(crops[0].rect, (DesktopRect{1, 2, 3, 4}));
}

TEST_F(ZizuDiCompat, ComputerVisionAnswersAJpeg) {
  // The fixture's crop says png whatever was asked. This one reports the requested format, so the
  // media type in the answer shows that jpeg was requested and then carried through.
  backend->on_crop = [](CropRequest request) -> DesktopResult<VisualCrop> {
    VisualCrop crop = kCrop;
    crop.format = *request.format;
    return crop;
  };
  EXPECT_EQ(answer("computer.vision", Json::object())["contentType"], "image/jpeg");
}

TEST_F(ZizuDiCompat, AnUnreadableRectFailsBeforeAnyOverlayIsTouched) {
  add_overlay("screen-control-hud");
  // A null rect counts as given and unreadable, not as absent, and a rect with only one of its
  // sides is refused as well.
  for (const Json& rect : {Json(nullptr), Json("full"), Json{{"left", 1}}}) {
    const auto result = call("desktop.capture", {{"rect", rect}});
    ASSERT_FALSE(result.ok()) << rect.dump();
    // Finding the prefix at position 0 means that the message starts with it; the reader's own
    // reason follows.
    EXPECT_EQ(result.error().rfind("Invalid window capture rect: ", 0), 0u) << result.error();
  }
  EXPECT_TRUE(crops.empty());
  // The rect is read before the overlays are hidden. In the other order this early return could
  // leave an overlay hidden with nothing to show it again.
  EXPECT_TRUE(shell->window_ops().empty());
}

TEST_F(ZizuDiCompat, ObservationSwitchedOffLeavesPointerAndObservationOut) {
  // Both spellings of the key work, and the one switch leaves out the pointer as well as the
  // observation.
  for (const Json& args : {Json{{"includeObservation", false}}, Json{{"include_observation", false}}}) {
    const Json value = answer("desktop.capture", args);
    EXPECT_FALSE(value.contains("cursorPosition")) << args.dump();
    EXPECT_FALSE(value.contains("observation")) << args.dump();
  }
  EXPECT_TRUE(observes.empty());
  // Only the boolean false switches it off, and the first present key decides.
  for (const Json& args : {Json{{"includeObservation", "false"}}, Json{{"includeObservation", 0}},
                           Json{{"includeObservation", true}, {"include_observation", false}}}) {
    EXPECT_TRUE(answer("desktop.capture", args).contains("observation")) << args.dump();
  }
}

// The pointer and the observation are extras: if either fails, its key is left out and the caller
// still gets the image.
TEST_F(ZizuDiCompat, FailedPointerOrObservationIsLeftOut) {
  platform->fail_pointer_with("no pointer");
  backend->on_observe = [](ObserveRequest) -> DesktopResult<DesktopObservation> { return backend_unavailable("gone"); };
  const Json value = answer("desktop.capture", Json::object());
  EXPECT_FALSE(value.contains("cursorPosition"));
  EXPECT_FALSE(value.contains("observation"));
  EXPECT_EQ(value["base64"], "QUJD");
}

TEST_F(ZizuDiCompat, AStoppedRuntimeAnswersItsNormalizedFailure) {
  // This runtime is never started, and it goes into a second app because the fixture's app already
  // holds the started one. Backend and platform are shared, so the empty crop list below shows
  // that the capture never reached the backend.
  auto stopped = DesktopRuntime::create(std::make_shared<LegacyDesktopBackend>(), backend, platform);
  app::App fresh{shell, std::make_shared<os::AsyncRuntime>()};
  fresh.state().manage(stopped);
  const auto result = zizudi_compat_worker_tool(fresh, "w7", "desktop.capture", Json::object(), nullptr);
  ASSERT_TRUE(result.ok());
  // The stopped failure is an ordinary JSON answer, not an error result, and it is normalized like
  // a crop. The pointer is still reported because it comes from the platform, while no observation
  // is added.
  Json expected = runtime_stopped_error().to_response_value();
  expected["captureWindowSupported"] = true;
  expected["contentType"] = "image/png";
  expected["cursorPosition"] = {{"x", 11}, {"y", -3}};
  EXPECT_EQ(*result, expected);
  EXPECT_TRUE(crops.empty());
}

TEST_F(ZizuDiCompat, ScrollBecomesAZizuDiScrollOfTheWorker) {
  struct Case {
    const char* what;
    Json args;
    double horizontal;
    double vertical;
  };
  // Without arguments the scroll is 3 down. The amount loses its sign before it is limited to 1 to
  // 8, so -20 with "up" gives 20, then 8, then -8. An unknown direction text such as "Right" still
  // sends a scroll, of 0 on both axes, whereas a direction that is no text counts as down. An
  // explicit axis value replaces only its own axis and is not limited: with "up" and horizontal
  // -12.5, the vertical part remains -3.
  const Case cases[] = {
      {"no arguments scroll three lines down", {{"action", "scroll"}}, 0, 3},
      {"the amount is clamped to eight", {{"action", "scroll"}, {"direction", "up"}, {"amount", -20}}, 0, -8},
      {"and to one", {{"action", "scroll"}, {"direction", "down"}, {"amount", 0}}, 0, 1},
      {"directions compare exactly", {{"action", "scroll"}, {"direction", "Right"}}, 0, 0},
      {"right", {{"action", "scroll"}, {"direction", "right"}, {"amount", 2}}, 2, 0},
      {"left", {{"action", "scroll"}, {"direction", "left"}}, -3, 0},
      {"vertical given passes unchanged", {{"action", "scroll"}, {"vertical", 25}}, 0, 25},
      {"horizontal given passes unchanged",
       {{"action", "scroll"}, {"direction", "up"}, {"horizontal", -12.5}},
       -12.5,
       -3},
      {"a direction of another type counts as down", {{"action", "scroll"}, {"direction", 1}}, 0, 3},
  };
  for (const auto& c : cases) {
    actions.clear();
    EXPECT_EQ(answer("desktop.input", c.args),
              (Json{{"clock", nullptr}, {"delta", nullptr}, {"error", nullptr}, {"ok", true}, {"output", "Scrolled."}}))
        << c.what;
    ASSERT_EQ(actions.size(), 1u) << c.what;
    // The action is owned by the worker that made the call.
    EXPECT_EQ(actions[0].owner_worker_id, "w7");
    // The scroll carries no target, so its first field is empty.
    EXPECT_EQ(actions[0].action.variant,
              (decltype(actions[0].action.variant){DesktopAction::Scroll{std::nullopt, c.horizontal, c.vertical}}))
        << c.what;
    EXPECT_FALSE(actions[0].observed_clock.has_value());
    EXPECT_FALSE(actions[0].read_set.has_value());
  }
}

TEST_F(ZizuDiCompat, PointerAndKeyboardActionsReenterTheLegacyTools) {
  // These action names are also the names of the legacy tools, so each is passed on as it is.
  for (const char* action : {"move_mouse", "mouse_click", "type_text", "press_keys"}) {
    EXPECT_EQ(answer("desktop.input", {{"action", action}}),
              (Json{{"ok", true}, {"output", std::string("legacy ") + action}}));
  }
  // The legacy side has no double click of its own here: the action re-enters as mouse_click,
  // which is why that name appears twice in the list below.
  EXPECT_EQ(answer("desktop.input", {{"action", "double_click"}})["output"], "legacy mouse_click");
  // A failing tool's error comes back unchanged.
  EXPECT_EQ(call("desktop.input", {{"action", "drag"}}).error(), "Missing drag startX");
  EXPECT_EQ(reentered,
            (std::vector<std::string>{"move_mouse", "mouse_click", "type_text", "press_keys", "mouse_click", "drag"}));
  EXPECT_TRUE(actions.empty());
}

TEST_F(ZizuDiCompat, WindowActionsGoToWindowControl) {
  // The input policy is set by a free function and not by the fixture, so the test gives it empty
  // values itself before it acts on any window.
  set_desktop_input_policy({}, {});
  PlatformWindow code;
  code.number = 0x10;
  code.title = "Code";
  code.owner_name = "Code";
  code.width = 10;
  code.height = 10;
  platform->set_windows({code});
  // The window is called "Code" and is found by "code", so the match ignores letter case. The
  // answer repeats the caller's spelling.
  EXPECT_EQ(answer("desktop.input", {{"action", "focus_window"}, {"app", "code"}})["output"],
            "Activated and focused code.");
  EXPECT_EQ(answer("desktop.input", {{"action", "minimize_window"}, {"app", "code"}})["output"],
            "Minimized Linux window.");
  EXPECT_EQ(answer("desktop.input", {{"action", "close_window"}, {"app", "code"}})["output"],
            "Requested window close on Linux.");
  // A launch with nothing to start is an error result, not a JSON failure object, and it leaves no
  // trace among the window requests.
  EXPECT_EQ(call("desktop.input", {{"action", "launch_app"}}).error(),
            "desktop.input launch_app requires app, name, or path.");
  // The window number 0x10 appears in decimal as 16, and each action makes one request, in call
  // order.
  EXPECT_EQ(platform->window_requests(), (std::vector<std::string>{"activate 16", "minimize 16", "close 16"}));
  EXPECT_TRUE(reentered.empty());
}

TEST_F(ZizuDiCompat, UnknownAndMissingActionsAnswerTheirFailures) {
  const auto not_represented = [](const std::string& action) {
    return not_supported("desktop.input action " + action +
                         " is not represented in the PR 1 ZizuDI compatibility adapter.")
        .to_response_value();
  };
  // Action names are compared exactly, so "Scroll" is unknown although "scroll" works. An empty
  // text counts as a given but unknown action, and its message has nothing between the two blanks.
  EXPECT_EQ(answer("desktop.input", {{"action", "swipe"}}), not_represented("swipe"));
  EXPECT_EQ(answer("desktop.input", {{"action", ""}}), not_represented(""));
  EXPECT_EQ(answer("desktop.input", {{"action", "Scroll"}}), not_represented("Scroll"));
  const Json requires_action = invalid_request("desktop.input requires action.").to_response_value();
  // A missing action, an action that is not text and arguments that are not an object all lead to
  // the same answer.
  EXPECT_EQ(answer("desktop.input", Json::object()), requires_action);
  EXPECT_EQ(answer("desktop.input", {{"action", 5}}), requires_action);
  EXPECT_EQ(answer("desktop.input", Json::array()), requires_action);
  EXPECT_TRUE(reentered.empty());
  EXPECT_TRUE(actions.empty());
}

// A name the adapter does not handle itself is passed to the runtime. The value true comes from
// the capabilities callback installed in SetUp.
TEST_F(ZizuDiCompat, OtherToolNamesGoToTheRuntimeBridge) {
  EXPECT_EQ(answer("desktop.capabilities", Json::object())["captureWindow"], true);
}

}  // namespace
}  // namespace velkor::desktop
