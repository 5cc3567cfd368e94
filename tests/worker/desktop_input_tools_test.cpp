// The older pointer and keyboard worker tools through the executor, on the scripted desktop:
// argument texts, the "desktop:agent:cursor" announcements, the results, the live-input switch
// and the per-application input policy.
#include "worker/desktop_input_tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/cursor_overlay.h"
#include "desktop/desktop_runtime.h"
#include "desktop/desktop_texts.h"
#include "desktop/fake_desktop.h"
#include "desktop/input_policy.h"
#include "desktop/input_sessions.h"
#include "os/async_runtime.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/executor.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const char* const kWorker = "dit-w1";
const char* const kLiveInputOff = "Desktop input is not enabled for this worker. Call worker.input.takeover first.";

// Runs the tools through the executor against a fake desktop and records two things apart: the
// events sent to the shell and the input sent to the platform. Comparing both shows what was
// announced and what was really done. A test can change the platform, the policy or the stored
// session between calls.
class DesktopInputTools : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Members are initialised in the order they are declared, so tmp has to stay above shell, and
  // shell above app, which takes it.
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::shared_ptr<desktop::FakeDesktopPlatform> platform = std::make_shared<desktop::FakeDesktopPlatform>();

  void SetUp() override {
    // The policy is set through a free function and not held by this fixture, so it is cleared
    // here and again in TearDown to keep one test's rules out of the next.
    desktop::set_desktop_input_policy({}, {});
    auto backend = std::make_shared<desktop::FakeDesktopBackend>();
    // The same backend object fills both of the first two parts; the platform is kept by the
    // fixture so that tests can script it and read its log.
    app.state().manage(desktop::DesktopRuntime::create(backend, backend, platform));
    store_session(true);
    testing::put(tmp / "runtime" / "permissions.json", Json{{"desktopInput", "granted"}}.dump());
    platform->set_pointer({0, 0});
    // The overlay's own reports of each pointer step are held back (a report never seems due), so
    // the events compared here are the tools' announcements alone.
    desktop::SCREEN_CONTROL_CURSOR_MOVE_LAST_EMIT_MS.store(std::numeric_limits<std::uint64_t>::max());
  }
  void TearDown() override {
    // Back to 0, or the overlay's reports would stay held back for whatever runs later in this
    // process.
    desktop::SCREEN_CONTROL_CURSOR_MOVE_LAST_EMIT_MS.store(0);
    desktop::set_desktop_input_policy({}, {});
    // The sessions were made on this test's platform.
    desktop::cleanup_worker_input_session(kWorker);
  }

  // Takes Json and not a bool so that tests can store a wrong type, such as the string "true", or
  // pass null to leave the key out altogether.
  void store_session(const Json& allow_live_input) {
    Json doc = {{"workerId", kWorker},
                {"managerId", "m1"},
                {"boardId", "b1"},
                {"status", "active"},
                {"workspaceRoot", tmp.path().string()}};
    if (!allow_live_input.is_null()) doc["allowLiveDesktopInput"] = allow_live_input;
    testing::put(tmp / "runtime" / "worker-sessions" / (std::string(kWorker) + ".json"), doc.dump());
  }

  Result<Json> call(const std::string& tool, const Json& args) {
    return execute_worker_tool_safely(app, kWorker, tool, args);
  }
  // A call that unexpectedly succeeds gives "(succeeded)", which shows up as a plain text mismatch
  // where reading the error of a good result would not.
  std::string fails(const std::string& tool, const Json& args) {
    auto r = call(tool, args);
    return r.ok() ? "(succeeded)" : r.error();
  }
  std::vector<Json> cursor_events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell->events()) {
      if (name == "desktop:agent:cursor") out.push_back(payload);
    }
    return out;
  }
  Lines log() const { return platform->input_log(); }
  // What was sent after the first `before` lines.
  Lines since(std::size_t before) const {
    // Kept in a local because log() returns a new vector at each call; begin() and end() from two
    // calls would belong to different vectors. `before` must not be larger than the log.
    Lines all = log();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
};

TEST_F(DesktopInputTools, ArgumentErrorsComeBeforeAnyEventOrInput) {
  struct Case {
    const char* tool;
    Json args;
    const char* error;
  };
  // The checks run in a fixed order: x before y, text before the coordinates, and the drag's start
  // before its end. A camelCase key that is present but unusable is not replaced by its snake_case
  // twin, so startX "10" fails although start_x is 5. Key names are not trimmed, hence the two
  // spaces in the text for " cmd", and the first unknown name is the one reported.
  const Case cases[] = {
      {"move_mouse", Json::object(), "Missing x"},
      {"move_mouse", {{"x", 1}}, "Missing y"},
      {"move_mouse", {{"x", 10.5}, {"y", 1}}, "Missing x"},
      {"move_mouse", {{"x", "10"}, {"y", 1}}, "Missing x"},
      {"move_mouse", {{"x", 9223372036854775808u}, {"y", 1}}, "Missing x"},
      {"move_mouse", {{"x", 1}, {"y", nullptr}}, "Missing y"},
      {"move_mouse", {{"x", 1}, {"y", 9223372036854775808.0}}, "Missing y"},
      // A coordinate given but unusable never becomes a click or typing where the pointer is.
      {"mouse_click", {{"x", 10.5}, {"y", 1}}, "Missing x"},
      {"mouse_click", {{"x", 10.5}}, "Missing x"},
      {"mouse_click", {{"x", 1}, {"y", "2"}}, "Missing y"},
      {"mouse_click", {{"y", 2147483648.5}}, "Missing y"},
      {"mouse_click", {{"x", nullptr}, {"y", 1}}, "Missing x"},
      {"type_text", {{"text", "t"}, {"x", "5"}, {"y", 1}}, "Missing x"},
      {"type_text", {{"text", "t"}, {"x", 1}, {"y", 1.5}}, "Missing y"},
      {"type_text", {{"x", 1.5}}, "Missing text"},
      {"type_text", Json::object(), "Missing text"},
      {"type_text", {{"text", 5}}, "Missing text"},
      {"press_keys", Json::object(), "Missing keys"},
      {"press_keys", {{"keys", "cmd"}}, "Missing keys"},
      {"press_keys", {{"keys", Json::array()}}, "No valid keys provided"},
      {"press_keys", {{"keys", {1, "", nullptr}}}, "No valid keys provided"},
      {"press_keys", {{"keys", {"cmd", "pgdn", "nope"}}}, "Unknown key name: pgdn"},
      {"press_keys", {{"keys", {" cmd"}}}, "Unknown key name:  cmd"},
      {"drag", Json::object(), "Missing drag startX"},
      {"drag", {{"startX", "10"}, {"start_x", 5}, {"startY", 1}, {"endX", 2}, {"endY", 3}}, "Missing drag startX"},
      {"drag", {{"start_x", 5}}, "Missing drag startY"},
      {"drag", {{"start_x", 5}, {"start_y", 6}}, "Missing drag endX"},
      {"drag", {{"start_x", 5}, {"start_y", 6}, {"end_x", 7}, {"endY", 1.5}}, "Missing drag endY"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();
  // Checked once after all the cases, so it also covers the list where the valid "cmd" comes
  // before "pgdn": names are looked up before the first key is pressed.
  EXPECT_TRUE(cursor_events().empty());
  EXPECT_EQ(log(), Lines{});
}

TEST(DesktopInputCoordinates, AWholeNumberInRangeIsAPlaceAndAnythingElseGivenIsMissing) {
  struct Case {
    Json value;
    std::optional<std::int64_t> place;  // none: the "Missing" text
  };
  // What counts is the value, not how it is written: 310, 310.0 and 3.1e2 are one place, while
  // 10.5 is none. The limits are those of a signed 64-bit integer, so 9223372036854775807 passes
  // even as an unsigned number and one more does not. 4294967606 is 2^32 + 310, which cutting down
  // to 32 bits would turn into 310. The smallest value is written as a subtraction because its
  // digits alone do not fit a long long.
  const Case cases[] = {
      {310, 310},
      {310.0, 310},
      {3.1e2, 310},
      {-20, -20},
      {-20.0, -20},
      {-0.0, 0},
      {2147483647, 2147483647},
      {2147483647.0, 2147483647},
      {-2147483648LL, -2147483648LL},
      // Past the display a place stops at its edge: its low 32 bits (310) never count.
      {4294967606LL, 4294967606LL},
      {4294967606.0, 4294967606LL},
      {-2147483649LL, -2147483649LL},
      {9223372036854775807u, std::numeric_limits<std::int64_t>::max()},
      {-9223372036854775807LL - 1, std::numeric_limits<std::int64_t>::min()},
      {10.5, std::nullopt},
      {310.000001, std::nullopt},
      {9223372036854775808u, std::nullopt},
      {9223372036854775808.0, std::nullopt},
      {18446744073709551615u, std::nullopt},
      {1e300, std::nullopt},
      {"310", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Json::array({310}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Takes a pointer so that an absent key, passed as nullptr, differs from a key that holds a
    // JSON null; the null is an error and the absent key is not.
    auto read = coordinate_arg(&c.value, "Missing x");
    if (!c.place) {
      ASSERT_FALSE(read.ok()) << c.value.dump();
      EXPECT_EQ(read.error(), "Missing x") << c.value.dump();
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.value.dump() << ": " << read.error();
    // *read is itself an optional, so this checks that a place is there as well as its number.
    EXPECT_EQ(*read, c.place) << c.value.dump();
  }
  // An absent key is no coordinate, and no error.
  auto absent = coordinate_arg(nullptr, "Missing x");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, std::nullopt);
}

TEST_F(DesktopInputTools, AWholeNumberWrittenWithAFractionIsThatPlaceForEveryTool) {
  // A front end passes window positions as it reads them from the window list: 310.0.
  auto moved = call("move_mouse", {{"x", 310.0}, {"y", 210.0}});
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ((*moved)["output"], "Moved mouse to 310,210");
  EXPECT_EQ(log().back(), "warp 310 210");
  // Compared as text on purpose: Json treats 310 and 310.0 as equal, so comparing values would not
  // notice a fraction left in the event.
  EXPECT_EQ(cursor_events().back().dump(), R"({"action":"move","workerId":"dit-w1","x":310,"y":210})");

  platform->set_pointer({7, 8});
  std::size_t before = log().size();
  auto clicked = call("mouse_click", {{"x", 40.0}, {"y", 50.0}});
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  // A click at a point ends with three lines: the warp, the press and the release. The warp is
  // therefore third from the end, whatever steps led up to it.
  EXPECT_EQ(log()[log().size() - 3], "warp 40 50");
  EXPECT_EQ(since(log().size() - 2), (Lines{"button left press", "button left release"}));
  EXPECT_GT(log().size(), before);
  EXPECT_EQ(cursor_events().back().dump(),
            R"({"action":"click","button":"left","count":1,"workerId":"dit-w1","x":40,"y":50})");

  ASSERT_TRUE(call("type_text", {{"text", "at"}, {"x", 3.0}, {"y", 4}}).ok());
  // Given a point, type_text first clicks there and then types, which makes four lines.
  EXPECT_EQ(since(log().size() - 4), (Lines{"warp 3 4", "button left press", "button left release", "type at"}));

  // The pointer starts close to 10,10 and the drag is two pixels long, so both moves take a single
  // warp and the whole log can be compared.
  platform->set_pointer({5, 5});
  before = log().size();
  // The two spellings can be mixed within one call, since the key is looked up separately for each
  // coordinate.
  ASSERT_TRUE(call("drag", {{"startX", 10.0}, {"start_y", 10}, {"endX", 12.0}, {"end_y", 10.0}}).ok());
  EXPECT_EQ(since(before), (Lines{"warp 10 10", "button left press", "warp 12 10", "button left release"}));
  EXPECT_EQ(cursor_events().back().dump(),
            R"({"action":"drag","endX":12,"endY":10,"startX":10,"startY":10,"workerId":"dit-w1"})");
}

TEST_F(DesktopInputTools, MoveAnnouncesThenMoves) {
  auto moved = call("move_mouse", {{"x", -20}, {"y", 5}});
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->dump(), R"({"ok":true,"output":"Moved mouse to -20,5"})");
  // Comparing the whole list also shows that a move sends exactly one event.
  EXPECT_EQ(cursor_events(), (std::vector<Json>{{{"action", "move"}, {"workerId", kWorker}, {"x", -20}, {"y", 5}}}));
  ASSERT_FALSE(log().empty());
  // Just the last line is fixed, because a move may pass through other points on its way to the
  // target.
  EXPECT_EQ(log().back(), "warp -20 5");
}

TEST_F(DesktopInputTools, ClickAnnouncesTheMoveOnlyForAPointAndTheClickAfterIt) {
  auto clicked = call("mouse_click", {{"x", 40}, {"y", 50}, {"button", "right"}, {"doubleClick", true}});
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_EQ(*clicked, (Json{{"ok", true}, {"output", "Double-clicked right mouse button"}}));
  // With both coordinates there are two events, the move and then the click; doubleClick shows as
  // a count of 2.
  EXPECT_EQ(
      cursor_events(),
      (std::vector<Json>{
          {{"action", "move"}, {"workerId", kWorker}, {"x", 40}, {"y", 50}},
          {{"action", "click"}, {"button", "right"}, {"count", 2}, {"workerId", kWorker}, {"x", 40}, {"y", 50}}}));

  // x alone: a click where the pointer is; the event's y is the pointer's.
  platform->set_pointer({7, 8});
  const std::size_t before = log().size();
  // Without y there is no point to go to, so no warp is sent. The event still carries the x it was
  // given, 300, next to the pointer's own y, 8. A button that is not a string, here 3, falls back
  // to left.
  auto in_place = call("mouse_click", {{"x", 300}, {"button", 3}});
  ASSERT_TRUE(in_place.ok()) << in_place.error();
  EXPECT_EQ((*in_place)["output"], "Clicked left mouse button");
  EXPECT_EQ(since(before), (Lines{"button left press", "button left release"}));
  EXPECT_EQ(cursor_events().back(),
            (Json{{"action", "click"}, {"button", "left"}, {"count", 1}, {"workerId", kWorker}, {"x", 300}, {"y", 8}}));

  // Nothing given and the pointer unreadable: null coordinates.
  platform->fail_pointer_with("gone");
  // The click itself still works when the pointer cannot be read; what is lost is the position in
  // its event.
  ASSERT_TRUE(call("mouse_click", Json::object()).ok());
  EXPECT_EQ(cursor_events().back()["x"], nullptr);
  EXPECT_EQ(cursor_events().back()["y"], nullptr);

  // A failed click sends no click event.
  platform->fail_pointer_with("");
  const std::size_t events_before = cursor_events().size();
  // Makes the click's first input call fail, so the tool stops at the press and returns the
  // platform's own text.
  platform->fail_input_call(1, "button refused");
  EXPECT_EQ(fails("mouse_click", Json::object()), "button refused");
  // The click event is sent after the input has gone through, which is why a failed click leaves
  // the count unchanged.
  EXPECT_EQ(cursor_events().size(), events_before);
}

TEST_F(DesktopInputTools, TypingAnnouncesWithoutTheTextAndTypesEvenWhenPastingIsAskedFor) {
  const std::string long_text(401, 'a');
  struct Case {
    Json args;
    std::string typed;
  };
  // Every case must end in one "type" line holding the full text, including the tab and the 401
  // characters. Neither spelling of the clipboard option changes that.
  const Case cases[] = {
      {{{"text", "hello"}}, "hello"},
      {{{"text", "tab\there"}}, "tab\there"},
      {{{"text", long_text}}, long_text},
      {{{"text", "x"}, {"preferClipboard", true}}, "x"},
      {{{"text", "y"}, {"preferClipboard", false}, {"prefer_clipboard", true}}, "y"},
  };
  for (const auto& c : cases) {
    auto typed = call("type_text", c.args);
    ASSERT_TRUE(typed.ok()) << typed.error();
    EXPECT_EQ(*typed, (Json{{"ok", true}, {"output", "Typed text into active window"}}));
    EXPECT_EQ(log().back(), "type " + c.typed);
  }
  for (const auto& event : cursor_events()) {
    // The exact comparison proves that the typed text is not in the event, and without a point
    // both coordinates are null.
    EXPECT_EQ(event, (Json{{"action", "type"}, {"workerId", kWorker}, {"x", nullptr}, {"y", nullptr}}));
  }
  // One event for each of the five cases, so typing without a point announces no move or click
  // besides.
  EXPECT_EQ(cursor_events().size(), 5u);

  ASSERT_TRUE(call("type_text", {{"text", "at"}, {"x", 3}, {"y", 4}}).ok());
  EXPECT_EQ(cursor_events().back(), (Json{{"action", "type"}, {"workerId", kWorker}, {"x", 3}, {"y", 4}}));
  EXPECT_EQ(since(log().size() - 4), (Lines{"warp 3 4", "button left press", "button left release", "type at"}));
}

TEST_F(DesktopInputTools, KeysSkipWhatIsNotANameAndAnnounceNothing) {
  // The 3 and the empty string are dropped without an error. Names match in any case: "CMD" is
  // pressed as Command, while the output repeats it as it was given.
  auto pressed = call("press_keys", {{"keys", {"CMD", 3, "", "c"}}});
  ASSERT_TRUE(pressed.ok()) << pressed.error();
  EXPECT_EQ(*pressed, (Json{{"ok", true}, {"output", "Pressed keys CMD+c"}}));
  // Keys are released in the reverse order of pressing, so Command is still down for the whole of
  // the c stroke.
  EXPECT_EQ(log(), (Lines{"key Command press", "key c press", "key c release", "key Command release"}));
  EXPECT_TRUE(cursor_events().empty());
}

TEST_F(DesktopInputTools, DragReadsCamelCaseFirstAndAnnouncesTheFourCoordinates) {
  platform->set_pointer({5, 5});  // near enough the start for a single warp there
  // startX wins over start_x, so the 999 must not show up anywhere. startY and endY are absent,
  // and their snake_case twins fill in.
  auto dragged = call("drag", {{"startX", 10}, {"start_x", 999}, {"start_y", 10}, {"endX", 200}, {"end_y", 10}});
  ASSERT_TRUE(dragged.ok()) << dragged.error();
  EXPECT_EQ(*dragged, (Json{{"ok", true}, {"output", "Dragged with left mouse button"}}));
  EXPECT_EQ(
      cursor_events(),
      (std::vector<Json>{
          {{"action", "drag"}, {"endX", 200}, {"endY", 10}, {"startX", 10}, {"startY", 10}, {"workerId", kWorker}}}));
  // The number of warps along a drag of 190 pixels is not fixed here; what counts is that the
  // press follows the warp to the start and the release comes last.
  const Lines sent = log();
  EXPECT_EQ(sent.front(), "warp 10 10");
  EXPECT_EQ(sent[1], "button left press");
  EXPECT_EQ(sent.back(), "button left release");
}

TEST_F(DesktopInputTools, AllFiveNeedTheLiveInputSwitch) {
  // Nothing but a JSON true turns the switch on: false, the string "true" and a missing key (the
  // null) are all refused.
  for (const Json& allowed : {Json(false), Json("true"), Json()}) {
    store_session(allowed);
    for (const char* tool : {"move_mouse", "mouse_click", "type_text", "press_keys", "drag"}) {
      // One set of arguments satisfies all five tools, so a refusal can come from the switch alone
      // and not from something missing.
      EXPECT_EQ(fails(tool, {{"x", 1},
                             {"y", 1},
                             {"text", "t"},
                             {"keys", {"a"}},
                             {"startX", 1},
                             {"startY", 1},
                             {"endX", 2},
                             {"endY", 2}}),
                kLiveInputOff)
          << tool << " " << allowed.dump();
    }
  }
  EXPECT_TRUE(cursor_events().empty());
  EXPECT_EQ(log(), Lines{});
}

TEST_F(DesktopInputTools, ThePolicyRefusesWithItsOwnText) {
  // A focused window owned by "Vault" is what the input would reach. The deny entry is lower case,
  // so a match shows that case is ignored.
  desktop::PlatformWindow front;
  front.number = 1;
  front.owner_name = "Vault";
  front.focused = true;
  front.width = 100;
  front.height = 100;
  platform->set_windows({front});
  desktop::set_desktop_input_policy({}, {"vault"});
  // The refusal names the entry of the policy, "vault", and not the application's own spelling.
  const std::string refusal =
      std::string(desktop::texts::kPolicyDeniedPrefix) + "vault" + std::string(desktop::texts::kPolicyDeniedSuffix);
  EXPECT_EQ(fails("mouse_click", {{"x", 5}, {"y", 5}}), refusal);
  // Typing and key presses carry no position here, so the window in front has to decide.
  EXPECT_EQ(fails("type_text", {{"text", "secret"}}), refusal);
  EXPECT_EQ(fails("press_keys", {{"keys", {"enter"}}}), refusal);
  EXPECT_EQ(fails("drag", {{"startX", 1}, {"startY", 1}, {"endX", 50}, {"endY", 50}}), refusal);
  // Refusals come before any input: the drag has not even moved the pointer to its start.
  EXPECT_EQ(log(), Lines{});
  // A plain pointer move reaches no application and is not judged.
  EXPECT_TRUE(call("move_mouse", {{"x", 30}, {"y", 30}}).ok());
}

}  // namespace
}  // namespace velkor::worker
