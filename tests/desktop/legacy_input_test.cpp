// The older pointer and keyboard steps on the scripted desktop (its clock advances only when
// slept on): the curve of an animated move, the click count, what each step sends and answers,
// what is released when a step fails part-way, and the per-application input policy.
#include "desktop/legacy_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop/cursor_overlay.h"
#include "desktop/desktop_texts.h"
#include "desktop/fake_desktop.h"
#include "desktop/input_policy.h"
#include "os/async_runtime.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Points = std::vector<std::pair<int, int>>;

// The log lines of one complete left click, press before release.
const Lines kLeftClick = {"button left press", "button left release"};

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The member order matters: input is built from app, platform and the session, so it is declared
// after them and destroyed before them. The input policy is set by a free function and is not part
// of the fixture, so it is cleared before and after each test to keep one test's rules out of the
// next.
class LegacyInputSteps : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  FakeDesktopPlatform platform;
  std::unique_ptr<InputSession> session = std::move(platform.open_input_session()).value();
  LegacyInput input{app, "w1", platform, *session};

  void SetUp() override { set_desktop_input_policy({}, {}); }
  void TearDown() override { set_desktop_input_policy({}, {}); }

  Lines log() const { return platform.input_log(); }
  // What was sent after the first `before` lines.
  Lines since(std::size_t before) const {
    // log() returns a fresh copy each time, so one copy is kept here; begin and end taken from two
    // calls would belong to different vectors.
    Lines all = log();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // Reads the points back out of the text log. A line such as "button left press" fails at the
  // first number and is passed over, and the verb check drops other lines that do carry numbers.
  Points warps() const {
    Points out;
    for (const auto& line : log()) {
      std::istringstream words(line);
      std::string verb;
      int x = 0, y = 0;
      if (words >> verb >> x >> y && verb == "warp") out.emplace_back(x, y);
    }
    return out;
  }
  std::chrono::milliseconds elapsed(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform.now() - since);
  }
};

TEST_F(LegacyInputSteps, AMoveTakesPointsByItsLengthAndEndsExactlyOnTheTarget) {
  struct Case {
    std::pair<int, int> from, to;
    std::size_t points;
  };
  // The lengths cover each range of the rule: 100 gives 6 points, and (-40, -75), which is 85
  // long, gives 5. Lengths of 1000 and of about 2773 both give 48, so the number of points stops
  // growing there.
  const Case cases[] = {
      {{0, 0}, {10, 0}, 1},  // shorter than 12: one warp
      {{5, 5}, {5, 5}, 1},     {{0, 0}, {100, 0}, 6},
      {{0, 0}, {30, 40}, 4},  // 50 long, 3 by length, raised to 4
      {{0, 0}, {1000, 0}, 48}, {{-500, 300}, {2000, -900}, 48},
      {{0, 0}, {-40, -75}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.to));
    platform.set_pointer({static_cast<double>(c.from.first), static_cast<double>(c.from.second)});
    // The log keeps the warps of the earlier cases, so their number is noted and that many are cut
    // off the front before counting.
    const std::size_t before = warps().size();
    const auto start = platform.now();
    ASSERT_TRUE(smooth_pointer_move(input, c.to.first, c.to.second).ok());
    Points moved = warps();
    moved.erase(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(moved.size(), c.points);
    // Steps along a curve are rounded to whole pixels, so the last one is checked to be the target
    // itself and not a neighbour.
    EXPECT_EQ(moved.back(), c.to);
    // 5 ms after every point of a curve; a single warp does not wait.
    EXPECT_EQ(elapsed(start), c.points == 1 ? 0ms : 5ms * static_cast<int>(c.points));
  }
}

TEST_F(LegacyInputSteps, TheBendSideFollowsTheParityOfTheCoordinates) {
  // The sum of the curve's offsets from the straight line, without its last point (the target).
  auto bend_of = [&](double from_x) {
    // Only the start changes between the two calls, from x 0 to x 1, which flips the parity of the
    // coordinates while the path stays almost the same.
    platform.set_pointer({from_x, 0});
    const std::size_t before = warps().size();
    EXPECT_TRUE(smooth_pointer_move(input, 100, 0).ok());
    const Points moved = warps();
    int sum = 0;
    // The straight line lies on y 0, so a point's y is its offset from that line. The condition i
    // + 1 < size leaves out the last warp.
    for (std::size_t i = before; i + 1 < moved.size(); ++i) sum += moved[i].second;
    return sum;
  };
  const int even = bend_of(0);
  const int odd = bend_of(1);
  EXPECT_NE(even, 0);
  EXPECT_NE(odd, 0);
  // The product is negative only when the two sums have opposite signs, that is, when the two
  // curves bend to opposite sides.
  EXPECT_LT(even * odd, 0) << even << " " << odd;
}

TEST_F(LegacyInputSteps, AnUnreadablePointerJumpsToTheTarget) {
  platform.fail_pointer_with("no pointer");
  // Without a known start there is no curve to draw, so the move is a single warp, and the failed
  // reading is not reported as an error.
  ASSERT_TRUE(smooth_pointer_move(input, 900, 700).ok());
  EXPECT_EQ(warps(), (Points{{900, 700}}));
}

TEST_F(LegacyInputSteps, TheSynthesisingFlagHoldsForTheMoveHoweverItEnds) {
  std::vector<bool> during;
  // The hook runs as input is sent, so it samples the flag in the middle of the move, which a
  // check after the call could not do.
  platform.set_on_input([&](const std::string&) { during.push_back(screen_control_pointer_synthesizing().load()); });
  ASSERT_TRUE(smooth_pointer_move(input, 200, 0).ok());
  EXPECT_FALSE(screen_control_pointer_synthesizing().load());

  platform.set_pointer({0, 0});
  // The number counts input calls from here on, not from the start of the test: the next two warps
  // go through and the third is refused.
  platform.fail_input_call(3, "warp refused");
  const std::size_t before = warps().size();
  auto failed = smooth_pointer_move(input, 200, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "warp refused");
  EXPECT_EQ(warps().size() - before, 2u);  // the pointer stays where the last warp put it
  EXPECT_FALSE(screen_control_pointer_synthesizing().load());
  // With no samples the loop below would pass without checking anything.
  ASSERT_FALSE(during.empty());
  for (const bool flag : during) EXPECT_TRUE(flag);
}

TEST(LegacyInputRules, ClickCount) {
  struct Case {
    Json args;
    int count;
  };
  // The cases also fix which argument wins. The exact action "double_click" beats count, then a
  // boolean doubleClick or double_click beats it, and a doubleClick of false hides the other
  // spelling. A doubleClick that is not a boolean is passed over, so count 3 stands. The largest
  // unsigned 64-bit number must give 3; read as a signed number it would be -1 and give 1. Floats,
  // strings and arguments that are not an object fall back to 1.
  const Case cases[] = {
      {Json::object(), 1},
      {{{"count", 0}}, 1},
      {{{"count", 2}}, 2},
      {{{"count", 3}}, 3},
      {{{"count", 7}}, 3},
      {{{"count", 18446744073709551615u}}, 3},
      {{{"count", -2}}, 1},
      {{{"count", 2.0}}, 1},
      {{{"count", "2"}}, 1},
      {{{"clickCount", 2}}, 2},
      {{{"click_count", 3}}, 3},
      {{{"count", nullptr}, {"clickCount", 3}}, 1},  // the first present key decides
      {{{"action", "double_click"}, {"count", 3}}, 2},
      {{{"action", "Double_Click"}}, 1},
      {{{"doubleClick", true}, {"count", 3}}, 2},
      {{{"double_click", true}}, 2},
      {{{"doubleClick", false}, {"double_click", true}}, 1},
      {{{"doubleClick", "true"}, {"count", 3}}, 3},
      {Json::array({1, 2}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_click_count(c.args), c.count) << c.args.dump();
}

TEST(LegacyInputRules, ClipboardPasteIsNotBuiltHere) {
  auto pasted = set_clipboard_text_for_paste("some text");
  ASSERT_FALSE(pasted.ok());
  EXPECT_EQ(pasted.error(), "clipboard paste typing is only implemented on Windows.");
}

TEST_F(LegacyInputSteps, MoveAnswersTheCoordinatesAsGiven) {
  auto moved = move_mouse_step(input, -20, 4294967396);  // its low 32 bits would be 100
  ASSERT_TRUE(moved.ok()) << moved.error();
  // The answer repeats the 64-bit numbers it was given, while the warp below gets them limited to
  // the range of an int. Cutting off the high bits instead would send the pointer to x 100.
  EXPECT_EQ(moved->dump(), R"({"ok":true,"output":"Moved mouse to -20,4294967396"})");
  EXPECT_EQ(warps().back(), (std::pair{-20, 2147483647}));
  auto far_left = move_mouse_step(input, -4294967196, 5);  // its low 32 bits would be 100
  ASSERT_TRUE(far_left.ok()) << far_left.error();
  // 2147483648 does not fit an int, so the smallest int is written as a subtraction, which keeps
  // this a pair of two ints.
  EXPECT_EQ(warps().back(), (std::pair{-2147483647 - 1, 5}));
}

TEST_F(LegacyInputSteps, ClicksPickTheButtonAndCountAndPause75MsBetweenClicks) {
  struct Case {
    std::string button;
    int count;
    std::string press;
    std::string output;
  };
  // Button names are matched exactly. "Right" and the empty name press the left button, yet the
  // output repeats the name as given, which is why the empty one leaves two spaces.
  const Case cases[] = {
      {"left", 1, "button left press", "Clicked left mouse button"},
      {"right", 2, "button right press", "Double-clicked right mouse button"},
      {"middle", 3, "button middle press", "Triple-clicked middle mouse button"},
      {"Right", 1, "button left press", "Clicked Right mouse button"},
      {"", 2, "button left press", "Double-clicked  mouse button"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    platform.set_pointer({7, 8});
    // The hook below refers to this vector, so each round installs a new hook before it clicks.
    std::vector<std::chrono::steady_clock::time_point> presses;
    platform.set_on_input([&](const std::string& line) {
      if (line.ends_with(" press")) presses.push_back(platform.now());
    });
    const std::size_t before = log().size();
    auto clicked = mouse_click_step(input, std::nullopt, std::nullopt, c.button, c.count);
    ASSERT_TRUE(clicked.ok()) << clicked.error();
    EXPECT_EQ(clicked->result, (Json{{"ok", true}, {"output", c.output}}));
    ASSERT_TRUE(clicked->pointer.has_value());
    EXPECT_EQ(clicked->pointer->x, 7);
    EXPECT_EQ(clicked->pointer->y, 8);
    Lines sent = since(before);
    // Each click is a press and a release, so a triple click logs six lines, with the presses at
    // the even positions.
    ASSERT_EQ(sent.size(), 2u * static_cast<std::size_t>(c.count));  // no move: x and y were not given
    for (std::size_t i = 0; i < sent.size(); i += 2) EXPECT_EQ(sent[i], c.press);
    ASSERT_EQ(presses.size(), static_cast<std::size_t>(c.count));
    // Measured from press to press on the platform's clock. A single click has no gap to check.
    for (std::size_t i = 1; i < presses.size(); ++i) EXPECT_EQ(presses[i] - presses[i - 1], 75ms);
  }
}

TEST_F(LegacyInputSteps, AClickAtAPointMovesThereFirstAndOneCoordinateAloneDoesNot) {
  platform.set_pointer({0, 0});
  auto clicked = mouse_click_step(input, 300, 40, "left", 1);
  ASSERT_TRUE(clicked.ok());
  EXPECT_EQ(warps().back(), (std::pair{300, 40}));
  // The move comes first and its length does not matter here; the click must be the last two
  // lines.
  EXPECT_EQ(since(log().size() - 2), kLeftClick);

  const std::size_t before = log().size();
  // With y missing, the x is ignored and the click happens where the pointer already is.
  ASSERT_TRUE(mouse_click_step(input, 5, std::nullopt, "left", 1).ok());
  EXPECT_EQ(since(before), kLeftClick);

  // An unreadable pointer after the clicks still succeeds, without a position.
  platform.fail_pointer_with("gone");
  auto blind = mouse_click_step(input, std::nullopt, std::nullopt, "left", 1);
  ASSERT_TRUE(blind.ok());
  EXPECT_FALSE(blind->pointer.has_value());
}

TEST_F(LegacyInputSteps, AFailedClickEndsTheStepWithTheInputError) {
  // The first click uses calls 1 and 2, so the third call is the press of the second click.
  platform.fail_input_call(3, "button stuck");
  auto clicked = mouse_click_step(input, std::nullopt, std::nullopt, "left", 3);
  ASSERT_FALSE(clicked.ok());
  EXPECT_EQ(clicked.error(), "button stuck");
  EXPECT_EQ(log(), kLeftClick);  // the first click stays made
}

TEST_F(LegacyInputSteps, DragPressesMovesAndReleasesAndReleasesOnAFailedMove) {
  // From (5, 5) to (10, 10) is about 7 long, so the approach is one warp and the positions in the
  // log below are fixed.
  platform.set_pointer({5, 5});
  auto dragged = drag_step(input, 10, 10, 200, 10);
  ASSERT_TRUE(dragged.ok()) << dragged.error();
  EXPECT_EQ(*dragged, (Json{{"ok", true}, {"output", "Dragged with left mouse button"}}));
  Lines sent = log();
  // The checks below index from both ends, so too short a log must stop the test here.
  ASSERT_GE(sent.size(), 4u);
  // One warp to the start (nearer than 12), the press, the curve, the release at the end.
  EXPECT_EQ(sent[0], "warp 10 10");
  EXPECT_EQ(sent[1], "button left press");
  EXPECT_EQ(sent[sent.size() - 2], "warp 200 10");
  EXPECT_EQ(sent.back(), "button left release");

  // The move to the end fails after the press: the button goes up again.
  FakeDesktopPlatform other;
  auto other_session = std::move(other.open_input_session()).value();
  LegacyInput other_input{app, "w1", other, *other_session};
  // Call 1 is the warp to the start, call 2 the press and call 3 the first point of the curve, so
  // the refusal falls in the middle of the drag, with the button down.
  other.fail_input_call(4, "warp refused");
  auto failed = drag_step(other_input, 0, 0, 300, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "warp refused");
  EXPECT_EQ(other.input_log().back(), "button left release");
  EXPECT_EQ(other.input_log()[1], "button left press");

  // A press that fails leaves nothing to release.
  FakeDesktopPlatform third;
  auto third_session = std::move(third.open_input_session()).value();
  LegacyInput third_input{app, "w1", third, *third_session};
  // Call 2 is the press itself. As it never took effect, the log must end with the warp and hold
  // no release.
  third.fail_input_call(2, "press refused");
  auto not_pressed = drag_step(third_input, 0, 0, 300, 0);
  ASSERT_FALSE(not_pressed.ok());
  EXPECT_EQ(not_pressed.error(), "press refused");
  EXPECT_EQ(third.input_log(), Lines{"warp 0 0"});
}

TEST_F(LegacyInputSteps, TypingClicksThePointFirstWhenBothCoordinatesAreGiven) {
  platform.set_pointer({0, 0});
  auto typed = type_text_step(input, 5, 6, "h\xC3\xA9llo\n");
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(*typed, (Json{{"ok", true}, {"output", "Typed text into active window"}}));
  // The point is less than 12 away, so one warp is enough. The text goes out as a single call,
  // with its accented letter and line break unchanged.
  EXPECT_EQ(log(), concat({{"warp 5 6"}, kLeftClick, {"type h\xC3\xA9llo\n"}}));

  const std::size_t before = log().size();
  ASSERT_TRUE(type_text_step(input, 5, std::nullopt, "x").ok());
  // One coordinate alone brings neither a move nor a click, only the text.
  EXPECT_EQ(since(before), Lines{"type x"});

  platform.fail_input_call(1, "typing refused");
  auto failed = type_text_step(input, std::nullopt, std::nullopt, "y");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "typing refused");
}

TEST_F(LegacyInputSteps, KeysGoDownInOrderAndUpInReverse) {
  const std::vector<DesktopKey> keys = {NamedKey::kCommand, NamedKey::kShift, U'4'};
  auto pressed = press_keys_step(input, keys, "cmd+shift+4");
  ASSERT_TRUE(pressed.ok()) << pressed.error();
  // The output repeats the label passed in as the third argument; it is not built from the list of
  // keys.
  EXPECT_EQ(*pressed, (Json{{"ok", true}, {"output", "Pressed keys cmd+shift+4"}}));
  EXPECT_EQ(log(), (Lines{"key Command press", "key Shift press", "key 4 press", "key 4 release", "key Shift release",
                          "key Command release"}));
}

TEST_F(LegacyInputSteps, KeysAlreadyDownAreReleasedWhenAPressOrAReleaseFails) {
  const std::vector<DesktopKey> keys = {NamedKey::kControl, NamedKey::kAlt, NamedKey::kDelete};
  // The third call is the press of Delete. It never went down, so only Alt and Control are
  // released, and the caller gets the error of the press.
  platform.fail_input_call(3, "press refused");
  auto failed = press_keys_step(input, keys, "ctrl+alt+del");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "press refused");
  EXPECT_EQ(log(), (Lines{"key Control press", "key Alt press", "key Alt release", "key Control release"}));

  FakeDesktopPlatform other;
  auto other_session = std::move(other.open_input_session()).value();
  LegacyInput other_input{app, "w1", other, *other_session};
  // A refused release must not end the clean-up: Alt and Control still go up, otherwise they would
  // stay held for whatever input comes next. The refused call leaves no line in the log, so Delete
  // has a press there and no release.
  other.fail_input_call(4, "release refused");  // the first release
  auto release_failed = press_keys_step(other_input, keys, "ctrl+alt+del");
  ASSERT_FALSE(release_failed.ok());
  EXPECT_EQ(release_failed.error(), "release refused");
  EXPECT_EQ(other.input_log(), (Lines{"key Control press", "key Alt press", "key Delete press", "key Alt release",
                                      "key Control release"}));
}

TEST_F(LegacyInputSteps, ThePolicyIsCheckedBeforeAnyInput) {
  PlatformWindow front;
  front.number = 1;
  front.owner_name = "Editor";
  front.focused = true;
  front.width = 100;
  front.height = 100;
  PlatformWindow blocked;
  blocked.number = 2;
  blocked.owner_name = "Vault";
  blocked.x = 500;
  blocked.width = 100;
  blocked.height = 100;
  platform.set_windows({front, blocked});
  // The second list holds the denied applications. The rule "vault" matches the owner "Vault"
  // whatever the letter case, and the refusal quotes the rule's spelling, not the window's.
  set_desktop_input_policy({}, {"vault"});
  const std::string refusal =
      std::string(texts::kPolicyDeniedPrefix) + "vault" + std::string(texts::kPolicyDeniedSuffix);
  // The blocked window covers x from 500 to 599, so x 550 lies inside it. This position matters
  // for the click without coordinates, which is judged by the window under the pointer.
  platform.set_pointer({550, 50});  // over the blocked window

  struct Case {
    const char* what;
    Result<void> outcome;
  };
  // The steps answer different result types; reducing each to success or error text lets them
  // share one table.
  auto as_void = [](auto result) -> Result<void> {
    if (result.ok()) return ok();
    return err(result.error());
  };
  // The steps run while this array is being filled, so all five are over before the loop looks at
  // them. The last one shows that a drag's end point is checked before the button goes down, so
  // that no drag is left half done.
  const Case refused[] = {
      {"click at the point", as_void(mouse_click_step(input, 550, 50, "left", 1))},
      {"click in place, over the window", as_void(mouse_click_step(input, std::nullopt, std::nullopt, "left", 1))},
      {"typing click on it", as_void(type_text_step(input, 520, 20, "secret"))},
      {"drag from it", as_void(drag_step(input, 550, 50, 10, 10))},
      {"drag onto it", as_void(drag_step(input, 10, 10, 550, 50))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.outcome.ok());
    EXPECT_EQ(c.outcome.error(), refusal);
  }
  // A refusal comes before the first warp, so not even the pointer has moved.
  EXPECT_EQ(log(), Lines{});

  // Input that only reaches the allowed foreground window goes through.
  ASSERT_TRUE(type_text_step(input, std::nullopt, std::nullopt, "fine").ok());
  ASSERT_TRUE(press_keys_step(input, {NamedKey::kReturn}, "enter").ok());
  ASSERT_TRUE(mouse_click_step(input, 20, 20, "left", 1).ok());

  // With the foreground itself denied, keys are refused too.
  set_desktop_input_policy({}, {"editor"});
  const std::size_t before = log().size();
  auto keys = press_keys_step(input, {NamedKey::kReturn}, "enter");
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error(), std::string(texts::kPolicyDeniedPrefix) + "editor" + std::string(texts::kPolicyDeniedSuffix));
  // Refused as a whole: not even the press of the key was sent.
  EXPECT_EQ(log().size(), before);
}

}  // namespace
}  // namespace velkor::desktop
