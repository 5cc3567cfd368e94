// Writer goldens: the exact text of the records as answers travel (a JSON value, keys sorted,
// written compact) and as the "desktop.live.delta" payload (declared order, straight to text).
#include "desktop/zizudi_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json.h"
#include "desktop/zizudi_read.h"

namespace velkor::desktop {
namespace {

// A failed dump comes back as its error in angle brackets. No golden starts with one, so the
// failure shows as a mismatch that carries its reason.
std::string compact(const Json& value) {
  Result<std::string> text = dump_compact(value);
  return text.ok() ? *text : "<" + text.error() + ">";
}

// The delta golden, the both-writings test and the escaping test share this window, so a change
// here changes the goldens too. hwnd, client_bounds_physical and minimized are left unset and
// appear as null, null and false.
DesktopWindow sample_window() {
  DesktopWindow w;
  w.id = "x11:0x1e00007";
  w.revision = 3;
  w.process_id = 4242;
  w.process_name = "gedit";
  w.title = "notes \"draft\"";
  w.bounds_physical = {0, 0, 640, 480.5};
  w.dpi = 96;
  w.visible = true;
  w.foreground = true;
  return w;
}

// The clock is filled in declared order: event sequence 7, semantic revision 1, frame 5. The
// visual change holds one dirty rectangle and no move rectangles, which the goldens show as null;
// the lists left empty appear as [].
DesktopStateDelta sample_delta() {
  DesktopStateDelta d;
  d.clock = {7, 1, 5};
  d.changed_windows.push_back(sample_window());
  d.visual_changes.push_back({"monitor:0", 5, {{0, 0, 1920, 1080}}, std::nullopt});
  return d;
}

// An absent optional keeps its key and is written as null. Sorted text starts with clock, declared
// text with ok.
TEST(ZizuDiWriters, ActionResultWithNothingOptional) {
  ActionResult r;
  r.ok = true;
  r.output = "Clicked at (10, 20).";
  EXPECT_EQ(compact(to_json_value(r)),
            R"({"clock":null,"delta":null,"error":null,"ok":true,"output":"Clicked at (10, 20)."})");
  EXPECT_EQ(to_declared_text(r),
            R"({"ok":true,"output":"Clicked at (10, 20).","clock":null,"delta":null,"error":null})");
}

TEST(ZizuDiWriters, StateDeltaAsValueAndAsEventText) {
  const DesktopStateDelta delta = sample_delta();
  // Whole doubles keep their decimal point (left is 0.0) while integer fields print bare (dpi is
  // 96). Sorting applies at each depth, so the rectangle inside the window also starts with its
  // height.
  const std::string window_sorted =
      R"({"boundsPhysical":{"height":480.5,"left":0.0,"top":0.0,"width":640.0},"clientBoundsPhysical":null,)"
      R"("dpi":96,"foreground":true,"hwnd":null,"id":"x11:0x1e00007","minimized":false,"processId":4242,)"
      R"("processName":"gedit","revision":3,"title":"notes \"draft\"","visible":true})";
  EXPECT_EQ(compact(to_json_value(delta)),
            R"({"changedNodes":[],"changedWindows":[)" + window_sorted +
                R"(],"clock":{"eventSeq":7,"frameId":5,"semanticRevision":1},"removedNodeIds":[],)"
                R"("removedWindowIds":[],"truncated":false,"visualChanges":[{"dirtyRects":[{"height":1080.0,)"
                R"("left":0.0,"top":0.0,"width":1920.0}],"frameId":5,"monitorId":"monitor:0","moveRects":null}]})");
  const std::string window_declared =
      R"({"id":"x11:0x1e00007","revision":3,"hwnd":null,"processId":4242,"processName":"gedit",)"
      R"("title":"notes \"draft\"","boundsPhysical":{"left":0.0,"top":0.0,"width":640.0,"height":480.5},)"
      R"("clientBoundsPhysical":null,"dpi":96,"visible":true,"minimized":false,"foreground":true})";
  EXPECT_EQ(to_declared_text(delta),
            R"({"clock":{"eventSeq":7,"semanticRevision":1,"frameId":5},"changedWindows":[)" + window_declared +
                R"(],"removedWindowIds":[],"changedNodes":[],"removedNodeIds":[],"visualChanges":[{)"
                R"("monitorId":"monitor:0","frameId":5,"dirtyRects":[{"left":0.0,"top":0.0,"width":1920.0,)"
                R"("height":1080.0}],"moveRects":null}],"truncated":false})");
}

// Each number goes in as the left edge of an otherwise zero rectangle, so one record checks its
// text in both writings and its way back through the reader.
TEST(ZizuDiWriters, NumbersInBothWritings) {
  struct Case {
    double in;
    const char* text;
  };
  // The texts fix what a number formatter could do differently: 640 gains .0, 1e21 takes an
  // exponent with a plus sign, and 1.5e-7 gets a two-digit exponent. JSON has no NaN or infinity,
  // hence null.
  const Case cases[] = {
      {640, "640.0"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    const DesktopRect rect{c.in, 0, 0, 0};
    const std::string declared = to_declared_text(rect);
    EXPECT_EQ(declared, std::string(R"({"left":)") + c.text + R"(,"top":0.0,"width":0.0,"height":0.0})") << c.text;
    // Both writings print a number alike.
    Json value = to_json_value(rect);
    EXPECT_EQ(compact(value["left"]), c.text);
    // A non-finite number written as null is refused when handed back as a rectangle; a finite
    // one reads back to the same value.
    Result<DesktopRect> again = read_desktop_rect(value);
    EXPECT_EQ(again.ok(), std::isfinite(c.in)) << c.text;
    // The reader refuses the NaN case, so the comparison is skipped there; NaN never equals itself
    // and would fail it. The comparison has no tolerance: 0.1 must come back as the same double.
    if (again.ok()) {
      EXPECT_EQ(again->left, c.in);
    }
  }
}

TEST(ZizuDiWriters, NodeChildIdsNullDiffersFromEmpty) {
  DesktopNode node;
  node.id = "n1";
  node.role = "button";
  node.confidence = 1;
  EXPECT_EQ(to_json_value(node)["childIds"], Json(nullptr));
  node.child_ids = std::vector<std::string>{};
  EXPECT_EQ(to_json_value(node)["childIds"], Json::array());
  EXPECT_NE(to_declared_text(node).find(R"("childIds":[],"processId")"), std::string::npos);
  // Counts keys, null ones included, so a field added to or dropped from the written node changes
  // this number.
  EXPECT_EQ(to_json_value(node).size(), 20u);
  EXPECT_NE(to_declared_text(node).find(R"("confidence":1.0})"), std::string::npos);
  EXPECT_EQ(to_json_value(std::optional<DesktopNode>{}), Json(nullptr));
  EXPECT_EQ(compact(to_json_value(std::vector<DesktopNode>{})), "[]");
}

// Default-built records show the starting values: ok is false, the step count is 0, output is
// empty and absent optionals are null.
TEST(ZizuDiWriters, EveryOptionalFieldIsWrittenAsNull) {
  EXPECT_EQ(compact(to_json_value(TransactionResult{})),
            R"({"clock":null,"completedStepCount":0,"conflictReason":null,"delta":null,"error":null,"ok":false,)"
            R"("output":"","suggestedCropRect":null})");
  EXPECT_EQ(to_declared_text(WatchResult{}), R"({"ok":false,"delta":null,"error":null})");
  EXPECT_EQ(compact(to_json_value(DesktopRuntimeHealth{true, "zizudi", std::nullopt, std::nullopt})),
            R"({"activeBackend":"zizudi","message":null,"running":true,"startedAt":null})");
  EXPECT_EQ(compact(to_json_value(DesktopErrorPayload{"invalid_request", "Invalid ZizuDI request: x", false, false})),
            R"({"code":"invalid_request","message":"Invalid ZizuDI request: x","requiresElevation":false,)"
            R"("retryable":false})");
  EXPECT_EQ(to_json_value(DesktopCapabilitySet{}).size(), 11u);
  EXPECT_EQ(compact(to_json_value(VisualCrop{"monitor:1", {0, 0, 2, 2}, "png", "iVBO", 2, 2, 9})),
            R"({"dataBase64":"iVBO","format":"png","frameId":9,"height":2,"monitorId":"monitor:1",)"
            R"("rect":{"height":2.0,"left":0.0,"top":0.0,"width":2.0},"width":2})");
  DesktopObservation observation{{1, 1, 1}, {}};
  observation.delta.clock = observation.clock;
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(
      to_declared_text(observation).rfind(R"({"clock":{"eventSeq":1,"semanticRevision":1,"frameId":1},"delta":{)", 0),
      0u);
}

// The two writings differ only in key order: every record, filled in every optional place, parses
// back from its declared text to the same document as its JSON value.
TEST(ZizuDiWriters, BothWritingsHoldTheSameDocument) {
  // The node has no row of its own below; it is checked through the changed nodes of the delta,
  // which the transaction, action, watch and observation rows carry.
  DesktopNode node;
  node.id = "n1";
  node.revision = 2;
  node.fingerprint = "fp";
  node.window_id = "x11:0x1";
  node.parent_id = "n0";
  node.child_ids = std::vector<std::string>{"n2", "n3"};
  node.process_id = 7;
  node.role = "button";
  node.name = "OK";
  node.value = "";
  node.automation_id = "ok";
  node.class_name = "GtkButton";
  node.bounds_physical = DesktopRect{1.25, 2, 3, 4};
  node.actions = {"press"};
  node.provenance = {"atspi"};
  node.confidence = 0.75;
  DesktopStateDelta delta = sample_delta();
  delta.changed_nodes.push_back(node);
  delta.removed_node_ids = {"n9"};
  delta.removed_window_ids = {"x11:0x2"};
  delta.visual_changes[0].move_rects = std::vector<DesktopMoveRect>{{{0, 0, 1, 1}, {5, 5, 1, 1}}};
  delta.truncated = true;
  const DesktopErrorPayload error{"conflict", "The input lease is held by another worker.", true, false};
  TransactionResult transaction{
      false, "stopped", 2, DesktopClock{1, 1, 2}, delta, "verify failed", DesktopRect{0, 0, 10, 10}, error};
  ActionResult action{true, "done", DesktopClock{1, 1, 2}, delta, error};
  WatchResult watch{true, delta, error};
  DesktopWindow window = sample_window();
  window.hwnd = "0x1";
  window.client_bounds_physical = DesktopRect{0, 20, 640, 460};

  const std::pair<Json, std::string> written[] = {
      {to_json_value(transaction), to_declared_text(transaction)},
      {to_json_value(action), to_declared_text(action)},
      {to_json_value(watch), to_declared_text(watch)},
      {to_json_value(window), to_declared_text(window)},
      {to_json_value(DesktopObservation{delta.clock, delta}), to_declared_text(DesktopObservation{delta.clock, delta})},
      {to_json_value(DesktopCapabilitySet{"linux", true, true, false, false, false, false, true, true, true, false}),
       to_declared_text(
           DesktopCapabilitySet{"linux", true, true, false, false, false, false, true, true, true, false})},
      {to_json_value(DesktopRuntimeHealth{true, "zizudi", 1765700000000u, "beta"}),
       to_declared_text(DesktopRuntimeHealth{true, "zizudi", 1765700000000u, "beta"})},
  };
  for (const auto& [value, text] : written) {
    Result<Json> parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_TRUE(json_same_document(*parsed, value)) << text;
  }
  // The loop compares the two writings with each other and would miss a value both get wrong
  // alike, so one nested fraction is held against a literal.
  EXPECT_EQ(to_json_value(node)["boundsPhysical"]["left"], Json(1.25));
}

TEST(ZizuDiWriters, TextEscapingAndBadBytes) {
  DesktopWindow w = sample_window();
  // The spaces after \x01 and \xA9 matter: a hex escape takes in every hex digit that follows, so
  // the c of caf or the b of bad would otherwise join it. \xC3\xA9 is one valid UTF-8 character;
  // \xFF is valid nowhere in UTF-8.
  w.title = std::string("tab\there \\ \x01 caf\xC3\xA9 bad\xFF");
  const std::string declared = to_declared_text(w);
  // The bad byte turns into EF BF BD, the UTF-8 replacement character. Those bytes sit in an
  // ordinary literal because raw strings take no escapes.
  EXPECT_NE(declared.find(R"("title":"tab\there \\ \u0001 café bad)"
                          "\xEF\xBF\xBD"
                          R"(")"),
            std::string::npos)
      << declared;
  // The value writing keeps the bytes; the answer's own dump decides how to carry them. The
  // lossy dump agrees with the declared text byte for byte on this title.
  Json value = to_json_value(w);
  // Of the 40 bytes from the title key on, 38 lead up to the bad byte's place and two fall inside
  // its replacement. They stop before the next key, which differs between the writings:
  // boundsPhysical when declared, visible when sorted.
  EXPECT_NE(dump_lossy(value).find(declared.substr(declared.find("\"title\""), 40)), std::string::npos);
}

}  // namespace
}  // namespace velkor::desktop
