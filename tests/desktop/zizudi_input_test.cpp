// Acts and transactions of the ZizuDI backend on the scripted platform: what each action sends,
// what it answers, the lease, the policy, the time rules on the fake clock and the visual checks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_texts.h"
#include "desktop/fake_desktop.h"
#include "desktop/input_policy.h"
#include "desktop/zizudi_backend.h"
#include "desktop/zizudi_read.h"
#include "support/images.h"

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The fixture of these tests: one 100 by 100 monitor showing a generated picture, with the pointer
// at (100, 100). The platform is shared with the backend, so a test can script failures and
// repaints while the backend uses it and read the input log afterwards. The platform must be
// declared before the backend, because members are initialised in declaration order and the
// backend is built from it.
struct ZizudiInputRig {
  ZizudiInputRig() {
    platform->set_monitors({PlatformMonitor{0, 0, 0, 100, 100, true}});
    platform->set_image(testing::pattern(100, 100));
    // The relative moves count from here: a dx of 10 ends at x 110.
    platform->set_pointer({100, 100});
  }
  std::shared_ptr<FakeDesktopPlatform> platform = std::make_shared<FakeDesktopPlatform>();
  ZizuDiBackend backend{platform};

  // Measured on the platform's fake clock, so the exact millisecond figures do not depend on how
  // fast the test machine is.
  std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform->now() - start);
  }
};

// Builds the request through the JSON reader instead of filling the struct by hand, so an action
// that the reader rejects shows up here and not as a puzzling backend answer.
ActionRequest act(const Json& action, const std::string& owner = "w1") {
  auto request = read_action_request({{"ownerWorkerId", owner}, {"action", action}});
  EXPECT_TRUE(request.ok()) << request.error();
  return *request;
}

// The steps as a list: a braced list of one JSON value would otherwise be read as that value.
DesktopTransaction transaction(const std::vector<Json>& steps, std::uint64_t timeout_ms = 5000,
                               const std::string& owner = "w1") {
  // Only the form is read here. No steps at all and a timeout of 0 still pass the reader, which
  // the shape table needs: those limits belong to the backend's validation.
  auto read = read_desktop_transaction({{"id", "t1"},
                                        {"ownerWorkerId", owner},
                                        {"scope", Json::object()},
                                        {"observedClock", {{"eventSeq", 0}, {"semanticRevision", 1}, {"frameId", 0}}},
                                        {"readSet", Json::array()},
                                        {"steps", Json(steps)},
                                        {"timeoutMs", timeout_ms},
                                        {"onMismatch", "abort"}});
  EXPECT_TRUE(read.ok()) << read.error();
  return *read;
}

Json action_step(const Json& action) { return {{"kind", "action"}, {"action", action}}; }
// Without a rect the key is left out altogether, and the predicate then looks at the whole
// monitor. Monitor "0" is the id that the rig gives its only monitor.
Json visual(std::uint64_t after, const Json& rect = nullptr) {
  Json predicate = {{"kind", "visualChanged"}, {"monitorId", "0"}, {"afterFrameId", after}};
  if (!rect.is_null()) predicate["rect"] = rect;
  return predicate;
}
// This limit belongs to the one await; the transaction carries its own next to it, and the smaller
// of the two decides.
Json await_step(const Json& predicate, std::uint64_t timeout_ms) {
  return {{"kind", "await"}, {"predicate", predicate}, {"timeoutMs", timeout_ms}};
}
Json verify_step(const Json& predicate) { return {{"kind", "verify"}, {"predicate", predicate}}; }

// It has no point, so the backend neither warps nor moves first and the log holds just a press and
// a release.
const Json kClickLeft = {{"kind", "click"}, {"button", "left"}};

// The frame of the whole monitor as a predicate crops it, so a later check compares with it.
std::uint64_t baseline(ZizudiInputRig& rig, const Json& rect = nullptr) {
  // The returned frame id is what a test hands on as afterFrameId. Taking the crop also records
  // the region in the backend's history, and the later comparison rests on that record.
  CropRequest crop;
  crop.monitor_id = "0";
  if (!rect.is_null())
    crop.rect = DesktopRect{rect["left"].get<double>(), rect["top"].get<double>(), rect["width"].get<double>(),
                            rect["height"].get<double>()};
  // Both bounds are larger than the monitors used here, 100 and 400 pixels a side.
  crop.max_width = 640;
  crop.max_height = 640;
  auto cropped = rig.backend.crop(crop);
  EXPECT_TRUE(cropped.ok());
  return cropped.value().frame_id;
}

// The per-application policy is process-wide: every test starts and ends with it empty.
class ZizuDiInput : public ::testing::Test {
 protected:
  void SetUp() override { set_desktop_input_policy({}, {}); }
  // TearDown also runs when an ASSERT leaves the test early, so a test that denies an application
  // cannot pass its rule on to the next one.
  void TearDown() override { set_desktop_input_policy({}, {}); }
};

// Besides the plain cases, the table pins down how odd values are treated: which are rounded,
// clamped or replaced by a default instead of being refused.
TEST_F(ZizuDiInput, EachKindSendsItsInputAndAnswersItsSentence) {
  // One action, the exact input lines it must produce in order, and the sentence it must answer.
  struct Case {
    Json action;
    Lines log;
    std::string output;
  };
  const std::string click(texts::kClickInjected);
  const std::string scroll(texts::kScrollInjected);
  const std::string key_state(texts::kKeyStateInjected);
  const Lines left_click = {"button left press", "button left release"};
  // Halves round away from zero: 10.5 becomes 11, -2.5 becomes -3, and a scroll of -0.4 becomes 0
  // and is not sent. A click count is held between 1 and 3, so 0 gives one click and 9 gives
  // three. Button and state words are case-sensitive: "Right" falls back to left and "DOWN" to a
  // tap, while the key name "SHIFT" is understood. Relative moves are added to the pointer before
  // rounding, so 100 + 2.5 gives 103, and 1e21 stops at 2147483647. The answer repeats the values
  // as sent, not as rounded.
  const Case cases[] = {
      {{{"kind", "click"}, {"point", {{"x", 10.5}, {"y", -2.5}}}, {"button", "right"}, {"count", 2}},
       {"warp 11 -3", "move 11 -3", "button right press", "button right release", "button right press",
        "button right release"},
       click},
      {{{"kind", "click"}, {"count", 0}}, left_click, click},
      {{{"kind", "click"}, {"count", 9}},
       {"button left press", "button left release", "button left press", "button left release", "button left press",
        "button left release"},
       click},
      {{{"kind", "click"}, {"button", "Right"}}, left_click, click},
      {{{"kind", "click"}, {"button", "middle"}}, {"button middle press", "button middle release"}, click},
      {{{"kind", "scroll"}, {"vertical", 2.5}, {"horizontal", -0.4}}, {"scroll vertical 3"}, scroll},
      {{{"kind", "scroll"}, {"vertical", -1}, {"horizontal", 1.5}},
       {"scroll vertical -1", "scroll horizontal 2"},
       scroll},
      {{{"kind", "scroll"}}, {}, scroll},
      {{{"kind", "typeText"}, {"text", "Hello, w\xC3\xB6rld \xE2\x82\xAC \t!"}},
       {"type Hello, w\xC3\xB6rld \xE2\x82\xAC \t!"},
       std::string(texts::kTextTyped)},
      {{{"kind", "keyChord"}, {"keys", {"ctrl", "SHIFT", "t"}}},
       {"key Control press", "key Shift press", "key t press", "key t release", "key Shift release",
        "key Control release"},
       "Pressed Linux key chord ctrl+SHIFT+t."},
      {{{"kind", "keyChord"}, {"keys", {"f13", "volumeup"}}},
       {"key F13 press", "key VolumeUp press", "key VolumeUp release", "key F13 release"},
       "Pressed Linux key chord f13+volumeup."},
      {{{"kind", "keyState"}, {"key", "shift"}, {"state", "down"}}, {"key Shift press"}, key_state},
      {{{"kind", "keyState"}, {"key", "shift"}, {"state", "pressed"}}, {"key Shift press"}, key_state},
      {{{"kind", "keyState"}, {"key", "shift"}, {"state", "up"}}, {"key Shift release"}, key_state},
      {{{"kind", "keyState"}, {"key", "shift"}, {"state", "released"}}, {"key Shift release"}, key_state},
      {{{"kind", "keyState"}, {"key", "a"}, {"state", "DOWN"}}, {"key a press", "key a release"}, key_state},
      {{{"kind", "relativePointer"}, {"dx", 10}, {"dy", 0}},
       {"warp 110 100", "move 110 100"},
       "Moved Linux pointer by 10,0."},
      {{{"kind", "relativePointer"}, {"dx", 2.5}, {"dy", -2.0}},
       {"warp 103 98", "move 103 98"},
       "Moved Linux pointer by 2.5,-2."},
      {{{"kind", "relativePointer"}, {"dx", 0.1}, {"dy", 1e21}},
       {"warp 100 2147483647", "move 100 2147483647"},
       "Moved Linux pointer by 0.1,1e+21."},
  };
  for (const auto& c : cases) {
    // A new rig for each case empties the log and puts the pointer back at (100, 100), which the
    // relative moves depend on.
    ZizudiInputRig rig;
    auto result = rig.backend.execute(act(c.action));
    // This has to be an ASSERT, since the lines below read the value, which is there only on
    // success.
    ASSERT_TRUE(result.ok()) << c.action.dump() << ": " << result.error().message;
    EXPECT_EQ(rig.platform->input_log(), c.log) << c.action.dump();
    EXPECT_TRUE(result.value().ok);
    EXPECT_EQ(result.value().output, c.output) << c.action.dump();
    EXPECT_EQ(result.value().error, std::nullopt);
  }
}

TEST_F(ZizuDiInput, ActObservesAfterTheSettleAndClicksTakeTheirPause) {
  ZizudiInputRig rig;
  // The fake clock moves when the backend waits, so the difference from this moment is the sum of
  // its pauses: 2 x 65 + 40 = 170 ms.
  const auto start = rig.platform->now();
  auto result = rig.backend.execute(act({{"kind", "click"}, {"point", {{"x", 5}, {"y", 6}}}, {"count", 2}}));
  ASSERT_TRUE(result.ok());
  // Two clicks of 65 ms each, then 40 ms for the screen to settle.
  EXPECT_EQ(rig.elapsed_since(start), 170ms);
  const ActionResult& answer = result.value();
  // This is the first picture the backend has taken, so the clock stands at its first frame.
  EXPECT_EQ(answer.clock, (DesktopClock{1, 1, 1}));
  ASSERT_TRUE(answer.delta);
  EXPECT_EQ(answer.delta->clock, *answer.clock);
  // The request named no observed clock, so the first picture counts as one change.
  ASSERT_EQ(answer.delta->visual_changes.size(), 1u);
  EXPECT_TRUE(answer.delta->changed_windows.empty());
  // With the caller's clock at that frame, the same picture is no change.
  auto since = act({{"kind", "typeText"}, {"text", "x"}});
  // Typing does not repaint the fake screen, because its picture changes only through set_image.
  // The delta is still sent, but with nothing in it.
  since.observed_clock = DesktopClock{1, 1, 1};
  auto again = rig.backend.execute(since);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().delta->visual_changes.empty());
  // The pointer stays where the click put it; neither the pauses nor the typing afterwards moved
  // it.
  const auto where = rig.platform->pointer_position();
  EXPECT_EQ(where->x, 5);
  EXPECT_EQ(where->y, 6);
}

// Each refusal must come before the first input, so the log is checked to be empty as well as the
// error.
TEST_F(ZizuDiInput, RefusalsAndTheirErrors) {
  struct Case {
    Json action;
    DesktopError error;
  };
  // A click with both a target and a point is refused for its target; it does not fall back to the
  // point. In the chord ctrl+nosuchkey the first key is valid, yet nothing is pressed, so the
  // whole chord has to be looked up before its first press. An empty chord gets the same error as
  // an unknown key.
  const Case cases[] = {
      {{{"kind", "invoke"}, {"target", {{"nodeId", "n1"}}}}, not_supported(std::string(texts::kSemanticAction))},
      {{{"kind", "setValue"}, {"target", {{"nodeId", "n1"}}}, {"value", "v"}},
       not_supported(std::string(texts::kSemanticAction))},
      {{{"kind", "click"}, {"target", {{"nodeId", "n1"}}}, {"point", {{"x", 1}, {"y", 1}}}},
       not_supported(std::string(texts::kSemanticClickTarget))},
      {{{"kind", "scroll"}, {"target", {{"nodeId", "n1"}}}, {"vertical", 1}},
       not_supported(std::string(texts::kSemanticScrollTarget))},
      {{{"kind", "keyChord"}, {"keys", {"ctrl", "nosuchkey"}}},
       invalid_request(std::string(texts::kUnsupportedChordKey))},
      {{{"kind", "keyChord"}, {"keys", Json::array()}}, invalid_request(std::string(texts::kUnsupportedChordKey))},
      {{{"kind", "keyState"}, {"key", "page up"}, {"state", "down"}},
       invalid_request(std::string(texts::kUnsupportedStateKey))},
  };
  for (const auto& c : cases) {
    ZizudiInputRig rig;
    auto result = rig.backend.execute(act(c.action));
    ASSERT_FALSE(result.ok()) << c.action.dump();
    // The whole error is compared, not just its message, so a change of code or flags shows up
    // too.
    EXPECT_EQ(result.error(), c.error) << c.action.dump();
    EXPECT_TRUE(rig.platform->input_log().empty()) << c.action.dump();
  }
}

TEST_F(ZizuDiInput, SessionIsMadeOnFirstUseAndAFailedMakingIsTriedAgain) {
  ZizudiInputRig rig;
  // From here on the scripted platform cannot provide an input session, and the backend has to
  // report that reason word for word.
  rig.platform->fail_with("no X11 display: DISPLAY is not set");
  // Even an action that needs no input prepares the session first.
  for (const Json& action : {Json{{"kind", "invoke"}, {"target", {{"nodeId", "n1"}}}}, kClickLeft}) {
    // Invoke would otherwise be refused as a semantic action. Getting the session error instead
    // shows that the session is prepared before the kind of action is looked at.
    auto result = rig.backend.execute(act(action));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), input_session_error("no X11 display: DISPLAY is not set"));
  }
  // warp_pointer has an error form of its own: plain text that names the coordinates and then
  // repeats the session message.
  auto warped = rig.backend.warp_pointer(3, 4);
  ASSERT_FALSE(warped.ok());
  EXPECT_EQ(warped.error(), "Failed to warp Linux mouse cursor to (3, 4): " +
                                input_session_error("no X11 display: DISPLAY is not set").message);
  // The same backend object is used again once the platform has recovered, so a failed session
  // must not be remembered as final.
  rig.platform->fail_with("");
  EXPECT_TRUE(rig.backend.execute(act(kClickLeft)).ok());
  EXPECT_TRUE(rig.backend.warp_pointer(3, 4).ok());
  // The failed attempts left no trace in the log. A direct warp_pointer writes only the warp line,
  // whereas a click with a point writes a warp and a move.
  EXPECT_EQ(rig.platform->input_log(), (Lines{"button left press", "button left release", "warp 3 4"}));
}

// A key or button left down after a failure would affect whatever input comes next, so the backend
// has to undo its own presses before it answers.
TEST_F(ZizuDiInput, FailedInputReleasesWhatTheActionPressedInReverse) {
  struct Case {
    Json action;
    // Counts the input calls from 1. The failing call itself is not logged, and the calls after it
    // work again, which is why the cleanup appears in the log.
    int failing_call;
    Lines log;
  };
  // In ctrl+t the calls are Control down, t down, t up. The third fails, so t is still held, and
  // the cleanup releases t and then Control. In the double click the second call is the first
  // release: the cleanup repeats it and the second click never starts. A failed typeText has
  // pressed nothing, so there is nothing to release.
  const Case cases[] = {
      // The third key of a chord: the first two come up again, last first.
      {{{"kind", "keyChord"}, {"keys", {"ctrl", "shift", "t"}}},
       3,
       {"key Control press", "key Shift press", "key Shift release", "key Control release"}},
      // A failed release in the middle of a chord is tried once more in the cleanup.
      {{{"kind", "keyChord"}, {"keys", {"ctrl", "t"}}},
       3,
       {"key Control press", "key t press", "key t release", "key Control release"}},
      {{{"kind", "click"}, {"count", 2}}, 2, {"button left press", "button left release"}},
      {{{"kind", "keyState"}, {"key", "a"}, {"state", "tap"}}, 2, {"key a press", "key a release"}},
      {{{"kind", "typeText"}, {"text", "x"}}, 1, {}},
  };
  for (const auto& c : cases) {
    ZizudiInputRig rig;
    rig.platform->fail_input_call(c.failing_call, "XTEST refused the event");
    auto result = rig.backend.execute(act(c.action));
    ASSERT_FALSE(result.ok()) << c.action.dump();
    // The caller gets the error of the failed input; the cleanup that follows must not replace it.
    EXPECT_EQ(result.error(), backend_unavailable("XTEST refused the event"));
    EXPECT_EQ(rig.platform->input_log(), c.log) << c.action.dump();
  }
}

TEST_F(ZizuDiInput, RelativeMoveWithoutAReadablePointerMovesByTheOffset) {
  ZizudiInputRig rig;
  // Without a current position there is no absolute target to work out, so the backend passes the
  // offset on as a single relative move.
  rig.platform->fail_pointer_with("no pointer");
  auto result = rig.backend.execute(act({{"kind", "relativePointer"}, {"dx", 10}, {"dy", -0.5}}));
  ASSERT_TRUE(result.ok());
  // The offset is rounded in the same way as a position, so -0.5 is sent as -1, while the answer
  // below still says -0.5.
  EXPECT_EQ(rig.platform->input_log(), (Lines{"move-by 10 -1"}));
  EXPECT_EQ(result.value().output, "Moved Linux pointer by 10,-0.5.");
}

TEST_F(ZizuDiInput, AnActWhoseObservationFailsAnswersOkWithTheError) {
  ZizudiInputRig rig;
  // Only captures fail here; input still works, so the text is sent before the failure is noticed.
  rig.platform->fail_captures_with("the screen went away");
  auto result = rig.backend.execute(act({{"kind", "typeText"}, {"text", "hi"}}));
  ASSERT_TRUE(result.ok());
  // The text has already been typed, so the act counts as done. The clock and delta stay empty
  // because no picture was taken, and the capture error travels inside the result instead of
  // replacing it.
  EXPECT_EQ(result.value(), (ActionResult{true, std::string(texts::kTextTyped), std::nullopt, std::nullopt,
                                          capture_error("the screen went away").payload()}));
  EXPECT_EQ(rig.platform->input_log(), (Lines{"type hi"}));
}

// The policy judges by the window that the input would reach, and each kind of action finds that
// window in its own way.
TEST_F(ZizuDiInput, PolicyRefusesBeforeAnyInput) {
  ZizudiInputRig rig;
  // The two windows do not overlap: this one covers 0 to 100 on both axes and the other 200 to
  // 300, so a point belongs to one of them at most.
  PlatformWindow front{1, "PolicyApp", "PolicyApp", 7, 0, 0, 100, 100, false, true, 0};
  PlatformWindow behind{2, "Denied", "Denied", 8, 200, 200, 100, 100, false, false, 0};
  rig.platform->set_windows({front, behind});
  // The rule is in lower case and the window is called PolicyApp, so the match ignores case. The
  // refusal gives the name in lower case.
  set_desktop_input_policy({}, {"policyapp"});
  // Typing has no point of its own, so the window in front is the one that is judged.
  auto refused = rig.backend.execute(act({{"kind", "typeText"}, {"text", "x"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, DesktopErrorCode::kPermissionDenied);
  EXPECT_EQ(refused.error().message,
            std::string(texts::kPolicyDeniedPrefix) + "policyapp" + std::string(texts::kPolicyDeniedSuffix));

  // A click lands on the window under its point; a scroll on the one under the pointer.
  set_desktop_input_policy({}, {"denied"});
  // The new lists replace the old ones, so PolicyApp is allowed again. The denied window is open
  // elsewhere on the desktop, but that does not matter to a click at (50, 50).
  EXPECT_TRUE(rig.backend.execute(act({{"kind", "click"}, {"point", {{"x", 50}, {"y", 50}}}})).ok());
  const Json over_denied = {{"kind", "click"}, {"point", {{"x", 250}, {"y", 250}}}};
  EXPECT_EQ(rig.backend.execute(act(over_denied)).error().code, DesktopErrorCode::kPermissionDenied);
  // The allowed click left the pointer at (50, 50), so it has to be moved over the denied window
  // before the scroll is tried.
  rig.platform->set_pointer({250, 260});
  EXPECT_EQ(rig.backend.execute(act({{"kind", "scroll"}, {"vertical", 1}})).error().code,
            DesktopErrorCode::kPermissionDenied);
  // One log covers the whole test: of the four actions only the allowed click left lines, and a
  // refused click did not even move the pointer.
  EXPECT_EQ(rig.platform->input_log(), (Lines{"warp 50 50", "move 50 50", "button left press", "button left release"}));
}

// The limits are inclusive on both sides: 24 steps, 1 ms and 30000 ms pass, while 25, 0 and 30001
// do not.
TEST_F(ZizuDiInput, TransactionShapeTable) {
  const Json step = action_step(kClickLeft);
  const auto steps = [&](std::size_t n) { return std::vector<Json>(n, step); };
  struct Case {
    std::vector<Json> steps;
    std::uint64_t timeout_ms;
    std::optional<std::string> error;
  };
  // An await is held to its own range whatever the transaction's timeout is, and a bad one is
  // found behind a good one too. An await of 30000 ms inside a transaction of 1000 ms is therefore
  // well formed; the shorter limit simply wins when it runs.
  const Case cases[] = {
      {{}, 1000, "desktop.transaction requires at least one step."},
      {steps(25), 1000, "desktop.transaction supports at most 24 steps."},
      {steps(24), 30000, std::nullopt},
      {steps(1), 0, "desktop.transaction timeoutMs must be between 1 and 30000."},
      {steps(1), 30001, "desktop.transaction timeoutMs must be between 1 and 30000."},
      {steps(1), 1, std::nullopt},
      {{await_step(visual(0), 30000), await_step(visual(0), 0)},
       1000,
       "desktop.transaction await timeoutMs must be between 1 and 30000."},
      {{await_step(visual(0), 30001)}, 1000, "desktop.transaction await timeoutMs must be between 1 and 30000."},
      // The step count is checked before the time limit.
      {{}, 0, "desktop.transaction requires at least one step."},
  };
  for (const auto& c : cases) {
    // The check needs no backend object, so a shape can be judged without a session or a screen.
    const auto error = ZizuDiBackend::validate_transaction_shape(transaction(c.steps, c.timeout_ms));
    if (!c.error) {
      EXPECT_FALSE(error) << error->message;
      // Well-formed shapes are not run here; only the refused ones go on to a real backend.
      continue;
    }
    ASSERT_TRUE(error) << *c.error;
    EXPECT_EQ(*error, invalid_request(*c.error));
    // The transaction itself answers the same and sends nothing.
    ZizudiInputRig rig;
    auto result = rig.backend.transaction(transaction(c.steps, c.timeout_ms));
    // A malformed transaction is a failed call. That differs from one that stops on the way, which
    // returns a result with ok set to false and a step count.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), invalid_request(*c.error));
    EXPECT_TRUE(rig.platform->input_log().empty());
  }
}

TEST_F(ZizuDiInput, ConflictForm) {
  const DesktopClock clock{4, 1, 3};
  // Apart from its clock the delta is empty: a conflict tells the caller where the clock stands
  // but lists no changes.
  DesktopStateDelta delta;
  delta.clock = clock;
  // The reason goes into its own field, the output is the fixed sentence for a stopped
  // transaction, and the error stays empty because a conflict is not a fault.
  EXPECT_EQ(ZizuDiBackend::transaction_conflict(2, "why", clock),
            (TransactionResult{false, std::string(texts::kTransactionStopped), 2, clock, delta, "why", std::nullopt,
                               std::nullopt}));
}

TEST_F(ZizuDiInput, TransactionRunsItsStepsAndObservesOnce) {
  ZizudiInputRig rig;
  // The baseline has to come before the click; otherwise the repainted picture would be the one
  // the await compares with.
  const std::uint64_t before = baseline(rig);
  // The application repaints when clicked.
  rig.platform->set_on_input([&](const std::string& line) {
    // Repainting on the release and not on the press gives one change per click, after the click
    // is complete. The await then finds the new picture at its first look.
    if (line == "button left release") rig.platform->set_image(testing::pattern(100, 100, 9));
  });
  auto result = rig.backend.transaction(transaction({action_step(kClickLeft), await_step(visual(before), 1000)}));
  ASSERT_TRUE(result.ok()) << result.error().message;
  const TransactionResult& answer = result.value();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.output, texts::kTransactionCompleted);
  EXPECT_EQ(answer.completed_step_count, 2u);
  // The screen was looked at for the baseline, for the await and for the closing observation, but
  // it showed only two different pictures, so the clock stands at 2 and not at 3.
  EXPECT_EQ(answer.clock, (DesktopClock{2, 1, 2}));
  ASSERT_TRUE(answer.delta);
  EXPECT_EQ(answer.delta->visual_changes.size(), 1u);
  EXPECT_EQ(answer.conflict_reason, std::nullopt);
  EXPECT_EQ(answer.error, std::nullopt);
}

// This backend can judge visual predicates only, so one about the foreground window counts as not
// satisfied.
TEST_F(ZizuDiInput, NonVisualPredicateStopsBeforeAnyInput) {
  ZizudiInputRig rig;
  auto result = rig.backend.transaction(
      transaction({verify_step({{"kind", "windowForeground"}, {"windowId", "x11:0x1"}}), action_step(kClickLeft)}));
  ASSERT_TRUE(result.ok());
  // An unmet predicate is a conflict, not a failed call. The verify is step 0, so no steps are
  // counted and the click behind it is never sent.
  EXPECT_EQ(result.value(), ZizuDiBackend::transaction_conflict(0, std::string(texts::kPredicateNotSatisfied),
                                                                rig.backend.current_clock()));
  EXPECT_TRUE(rig.platform->input_log().empty());
}

TEST_F(ZizuDiInput, VisualChangeComparesTheSameRegionOnly) {
  ZizudiInputRig rig;
  const Json region = {{"left", 0}, {"top", 0}, {"width", 10}, {"height", 10}};
  const Json other = {{"left", 20}, {"top", 20}, {"width", 10}, {"height", 10}};
  const std::uint64_t seen = baseline(rig, region);
  const std::uint64_t later = baseline(rig, other);
  ASSERT_GT(later, seen);  // another region's crop moved the frame clock on
  // Runs a single verify on the first region, so the outcome depends on nothing but the frame
  // asked about and the current picture.
  const auto check = [&](std::uint64_t after) {
    auto result = rig.backend.transaction(transaction({verify_step(visual(after, region))}));
    EXPECT_TRUE(result.ok());
    return result.value();
  };
  // The frame clock has already passed the frame in question because of the other region, so
  // comparing frame numbers alone would wrongly report a change here.
  const TransactionResult unchanged = check(seen);
  EXPECT_FALSE(unchanged.ok);
  EXPECT_EQ(unchanged.conflict_reason, std::string(texts::kPredicateNotSatisfied));
  // The verify that stopped the transaction is not counted as completed.
  EXPECT_EQ(unchanged.completed_step_count, 0u);

  rig.platform->set_image(testing::pattern(100, 100, 9));
  EXPECT_TRUE(check(seen).ok);
  // A region first seen after the frame asked about falls back to the frame clock.
  const Json fresh = {{"left", 50}, {"top", 50}, {"width", 10}, {"height", 10}};
  // There is no earlier crop of this region to compare with, but the frame clock is past the frame
  // asked about, so the answer is yes.
  EXPECT_TRUE(rig.backend.evaluate_visual_predicate(*read_desktop_predicate(visual(seen, fresh))));
  // No frame has come near 999, so nothing can have changed since then.
  EXPECT_FALSE(rig.backend.evaluate_visual_predicate(
      *read_desktop_predicate({{"kind", "visualChanged"}, {"monitorId", "0"}, {"afterFrameId", 999}})));
  // A failed capture counts as not satisfied and raises no error, even with afterFrameId 0, the
  // easiest frame to be later than.
  rig.platform->fail_captures_with("gone");
  EXPECT_FALSE(rig.backend.evaluate_visual_predicate(*read_desktop_predicate(visual(0, region))));
}

TEST_F(ZizuDiInput, CaptureHistoryForgetsTheLeastRecentRegions) {
  ZizudiInputRig rig;
  // The picture is larger than in the other tests so that the many 5 by 5 regions below all fit at
  // different places.
  rig.platform->set_image(testing::pattern(400, 400));
  rig.platform->set_monitors({PlatformMonitor{0, 0, 0, 400, 400, true}});
  const Json region = {{"left", 0}, {"top", 0}, {"width", 5}, {"height", 5}};
  const auto predicate = *read_desktop_predicate(visual(baseline(rig, region), region));
  // While the region is still in the history its unchanged picture gives no, which makes the yes
  // at the end mean something.
  EXPECT_FALSE(rig.backend.evaluate_visual_predicate(predicate));
  // As many other regions as the history keeps push the first one out ...
  for (std::size_t i = 1; i <= ZizuDiBackend::kCaptureHistoryLimit; ++i) {
    // The position is different for each i: 299 gives (299, 1), 300 gives (0, 2) and 301 gives (1,
    // 2). The top is at least 1, so the first region at (0, 0) is never cropped again, which would
    // keep it in the history.
    baseline(rig, {{"left", i % 300}, {"top", 1 + i / 300}, {"width", 5}, {"height", 5}});
  }
  // ... so it counts as unseen, and the frame clock, moved on by the others, decides.
  EXPECT_TRUE(rig.backend.evaluate_visual_predicate(predicate));
}

TEST_F(ZizuDiInput, TransactionTimeRulesOnTheFakeClock) {
  // An await waits for the smaller of its own limit and the transaction's, from its own start;
  // the predicate is looked at every 100 ms until the deadline has passed.
  struct Case {
    std::uint64_t transaction_ms, await_ms;
    std::chrono::milliseconds elapsed;
  };
  // With limits of 200 and 500 ms the looks come at 0, 100 and 200 ms. At 200 the deadline is
  // reached but not passed, so one more look follows and the wait ends at 300. In the same way 500
  // ends at 600 and 30000 at 30100.
  for (const Case& c : {Case{200, 500, 300ms}, Case{1000, 500, 600ms}, Case{30000, 30000, 30100ms}}) {
    ZizudiInputRig rig;
    // Nothing repaints the screen in this test, so the await can end only by running out of time.
    const std::uint64_t before = baseline(rig);
    const auto start = rig.platform->now();
    auto result = rig.backend.transaction(transaction({await_step(visual(before), c.await_ms)}, c.transaction_ms));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().conflict_reason, std::string(texts::kPredicateNotSatisfied));
    EXPECT_EQ(rig.elapsed_since(start), c.elapsed) << c.transaction_ms << " " << c.await_ms;
  }
  // The overall limit is looked at between steps: the third click comes after 130 ms of 100.
  ZizudiInputRig rig;
  // Each click takes 65 ms. At 65 ms the second may still start; at 130 ms the limit of 100 is
  // over and the third is not sent. A step that has begun is not cut short.
  auto result = rig.backend.transaction(
      transaction({action_step(kClickLeft), action_step(kClickLeft), action_step(kClickLeft)}, 100));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), ZizuDiBackend::transaction_conflict(2, std::string(texts::kTransactionTimedOut),
                                                                rig.backend.current_clock()));
  // Two complete clicks make two presses and two releases, so the stop did not leave a button
  // down.
  EXPECT_EQ(rig.platform->input_log().size(), 4u);
}

TEST_F(ZizuDiInput, StoppedTransactionsCountTheirStepsAndCarryTheError) {
  // The policy is asked before every action: step 1 brings a denied application to the front.
  ZizudiInputRig rig;
  PlatformWindow other{1, "Other", "Other", 7, 0, 0, 100, 100, false, true, 0};
  PlatformWindow denied{2, "PolicyApp", "PolicyApp", 8, 0, 0, 100, 100, false, true, 0};
  // At first only the allowed application is open, so the first step passes the policy.
  rig.platform->set_windows({other});
  rig.platform->set_on_input([&](const std::string& line) {
    // The change comes in the middle of the first step, after its check. Had the policy been asked
    // once for the whole transaction, the text would go to the denied window.
    if (line == "key t press") rig.platform->set_windows({denied, other});
  });
  set_desktop_input_policy({}, {"policyapp"});
  auto result = rig.backend.transaction(transaction({action_step({{"kind", "keyChord"}, {"keys", {"ctrl", "t"}}}),
                                                     action_step({{"kind", "typeText"}, {"text", "secret"}})}));
  ASSERT_TRUE(result.ok());
  const DesktopError refusal{
      std::string(texts::kPolicyDeniedPrefix) + "policyapp" + std::string(texts::kPolicyDeniedSuffix), false, false,
      DesktopErrorCode::kPermissionDenied};
  // A stop by an error looks different from a conflict: the output is the error's own message, the
  // error field is filled, and there is no clock, delta or conflict reason. The chord before it
  // still counts as one completed step.
  EXPECT_EQ(result.value(), (TransactionResult{false, refusal.message, 1, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, refusal.payload()}));
  // Searching backwards from position 0 can match only at the start of the line, so this says that
  // no line begins with "type".
  for (const auto& line : rig.platform->input_log()) EXPECT_EQ(line.rfind("type", 0), std::string::npos) << line;

  // The rest of the test needs free input, and TearDown would clear the rule only at the end.
  set_desktop_input_policy({}, {});

  // A failing action step after input was made.
  ZizudiInputRig failing;
  // A click makes two input calls, so the third call is the press of the second click. One step is
  // complete by then.
  failing.platform->fail_input_call(3, "XTEST refused the event");
  auto stopped = failing.backend.transaction(transaction({action_step(kClickLeft), action_step(kClickLeft)}));
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value(),
            (TransactionResult{false, "XTEST refused the event", 1, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, backend_unavailable("XTEST refused the event").payload()}));

  // The final look fails after every step is done.
  ZizudiInputRig blind;
  blind.platform->fail_captures_with("gone");
  auto unobserved = blind.backend.transaction(transaction({action_step(kClickLeft)}));
  ASSERT_TRUE(unobserved.ok());
  // The steps are done, so the transaction stays ok and keeps its completed sentence; only the
  // clock and delta are missing. This is the same rule as for a single act.
  EXPECT_EQ(unobserved.value(),
            (TransactionResult{true, std::string(texts::kTransactionCompleted), 1, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, capture_error("gone").payload()}));
}

TEST_F(ZizuDiInput, TransactionsOfTwoWorkersNeverInterleave) {
  ZizudiInputRig rig;
  // Real time passes on every input, so without the lease the two would mix.
  rig.platform->set_on_input([](const std::string&) { std::this_thread::sleep_for(1ms); });
  // Each run uses a button of its own, so a log line shows which transaction sent it.
  const auto run = [&](const std::string& owner, const char* button) {
    const Json click = {{"kind", "click"}, {"button", button}};
    auto result = rig.backend.transaction(
        transaction({action_step(click), action_step(click), action_step(click)}, 30000, owner));
    EXPECT_TRUE(result.ok() && result.value().ok);
  };
  std::thread first(run, "w1", "left");
  std::thread second(run, "w2", "right");
  // Two of the runs share the worker w2, so transactions of the same owner have to wait for each
  // other as well.
  std::thread third(run, "w2", "middle");
  first.join();
  second.join();
  third.join();
  const Lines log = rig.platform->input_log();
  // Three transactions of three clicks, each a press and a release: 3 x 3 x 2 = 18 lines.
  ASSERT_EQ(log.size(), 18u);
  for (std::size_t block = 0; block < 3; ++block) {
    for (std::size_t i = 1; i < 6; ++i) {
      // The first 12 characters tell the buttons apart: "button left ", "button right" and "button
      // middl". Which transaction comes first is left open; only the mixing of lines within a
      // block of six is an error.
      EXPECT_EQ(log[block * 6 + i].substr(0, 12), log[block * 6].substr(0, 12)) << "line " << block * 6 + i;
    }
  }
}

}  // namespace
}  // namespace velkor::desktop
