/*
 * Checks the tray from its status payload to its clicks. A JSON payload is read into two lists,
 * the lists become menu rows with trimmed and shortened labels, and the finished menu replaces the
 * one in the tray; a click comes back as an item id. The reader and the menu builder are tested as
 * plain functions, while the update, the router command and the clicks run against a fake shell.
 * The click tests also depend on two process-wide flags, one for a running quit and one for a
 * running update install.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "router/quit_commands.h"
#include "router/router.h"
#include "shell/setup.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::shell {
namespace {

using app::TrayMenuItem;

// The menu rows as "id|text|enabled", separators as "---", so a whole menu compares in one line.
std::vector<std::string> rows(const std::vector<TrayMenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    // A separator is reduced to its mark, so its other fields are not compared.
    out.push_back(item.separator ? "---" : item.id + "|" + item.text + "|" + (item.enabled ? "on" : "off"));
  }
  return out;
}

// The payload may be an object with named lists, where unknown keys are ignored, or an array of
// exactly two lists, with the running sessions first. Empty lists are valid; missing ones are not,
// as the next test shows.
TEST(TrayStatusReader, AcceptedForms) {
  const TrayStatusPayload ab{{"a"}, {"b"}};
  struct Case {
    Json value;
    TrayStatusPayload expected;
  } cases[] = {
      {Json{{"runningSessions", {"a"}}, {"todaySchedules", {"b"}}}, ab},
      {Json{{"runningSessions", {"a"}}, {"todaySchedules", {"b"}}, {"extra", 5}}, ab},
      {Json::array({Json::array({"a"}), Json::array({"b"})}), ab},
      {Json{{"runningSessions", Json::array()}, {"todaySchedules", Json::array()}}, {}},
      {Json::array({Json::array(), Json::array()}), {}},
  };
  for (const auto& c : cases) {
    auto r = read_tray_status_payload(c.value);
    ASSERT_TRUE(r.ok()) << c.value.dump() << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.value.dump();
  }
}

// The texts are compared in full because the router passes them on to its caller behind a prefix.
// For arrays the elements are read before the length is judged: [true] reports the boolean and not
// the length 1, and a 7 in second place is reported although the array also has one element too
// many. With both keys missing, runningSessions is the one named.
TEST(TrayStatusReader, RefusalTexts) {
  const Json list = Json::array({"x"});
  struct Case {
    Json value;
    std::string error;
  } cases[] = {
      {Json{{"runningSessions", list}}, "missing field `todaySchedules`"},
      {Json{{"todaySchedules", list}}, "missing field `runningSessions`"},
      {Json::object(), "missing field `runningSessions`"},
      {Json{{"runningSessions", 5}, {"todaySchedules", list}}, "invalid type: integer `5`, expected a sequence"},
      {Json{{"runningSessions", list}, {"todaySchedules", "x"}}, "invalid type: string \"x\", expected a sequence"},
      {Json{{"runningSessions", {"ok", 1}}, {"todaySchedules", list}}, "invalid type: integer `1`, expected a string"},
      // A bad list is reported before a missing one, the keys being read in order.
      {Json{{"todaySchedules", {nullptr}}}, "invalid type: null, expected a string"},
      {Json::array(), "invalid length 0, expected struct TrayStatusPayload with 2 elements"},
      {Json::array({list}), "invalid length 1, expected struct TrayStatusPayload with 2 elements"},
      {Json::array({list, list, list}), "invalid length 3, expected fewer elements in array"},
      {Json::array({list, 7, list}), "invalid type: integer `7`, expected a sequence"},
      {Json::array({true}), "invalid type: boolean `true`, expected a sequence"},
      {Json(nullptr), "invalid type: null, expected struct TrayStatusPayload"},
      {Json("x"), "invalid type: string \"x\", expected struct TrayStatusPayload"},
      {Json(3), "invalid type: integer `3`, expected struct TrayStatusPayload"},
      {Json(false), "invalid type: boolean `false`, expected struct TrayStatusPayload"},
  };
  for (const auto& c : cases) {
    auto r = read_tray_status_payload(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
}

TEST(TrayLabel, TrimsAndCutsAtSeventyTwoCharacters) {
  const std::string s72(72, 'a');
  // The two last letters differ from the rest to show what is dropped: 73 characters exceed the
  // limit, so the first 71 stay and both "c" and "d" give way to three dots.
  const std::string s73 = std::string(71, 'b') + "cd";
  EXPECT_EQ(tray_label(s72), s72);
  // Trimming comes before counting: the text has 76 characters with its white space and 72
  // without, so it is not cut.
  EXPECT_EQ(tray_label("  " + s72 + "\t\n"), s72);
  EXPECT_EQ(tray_label(s73), std::string(71, 'b') + "...");
  EXPECT_EQ(tray_label("   "), "");
  EXPECT_EQ(tray_label(""), "");
  EXPECT_EQ(tray_label("\u00a0 build \u3000"), "build");  // Unicode white space
  // Counted in characters, not bytes: 72 two-byte letters stay whole, 73 three-byte ones are cut.
  std::string e72, k73, k71;
  // In UTF-8 these are 144, 219 and 213 bytes, so a limit counted in bytes would cut even the
  // first of them.
  for (int i = 0; i < 72; ++i) e72 += "\u00e9";
  for (int i = 0; i < 73; ++i) k73 += "\u6f22";
  for (int i = 0; i < 71; ++i) k71 += "\u6f22";
  EXPECT_EQ(tray_label(e72), e72);
  EXPECT_EQ(tray_label(k73), k71 + "...");
  // A four-byte character straddling the cut stays whole.
  const std::string emoji74 = std::string(70, 'a') + "\U0001F600\U0001F600" + "zz";
  // The text has 70 + 2 + 2 = 74 characters. The first 71 are the letters and one emoji, so the
  // second emoji and "zz" are dropped.
  EXPECT_EQ(tray_label(emoji74), std::string(70, 'a') + "\U0001F600...");
}

// With nothing to list, each section keeps its header with a count of 0 and gets one disabled row
// that says so. Only show, hide and quit can be clicked.
TEST(TrayMenu, EmptyStatus) {
  EXPECT_EQ(rows(build_tray_menu({})), (std::vector<std::string>{
                                           "show|Show Velkor|on",
                                           "hide|Hide Window|on",
                                           "---",
                                           "tray-running-header|Running sessions (0)|off",
                                           "tray-running-empty|No running sessions|off",
                                           "---",
                                           "tray-schedules-header|Scheduled today (0)|off",
                                           "tray-schedules-empty|No more schedules today|off",
                                           "---",
                                           "quit|Quit Velkor|on",
                                       }));
}

// The header counts the whole list, 7, while rows are made for the first five sessions, numbered
// from 0. A schedule that is blank after trimming keeps its row and its place in the count, so the
// next one is still tray-schedule-1.
TEST(TrayMenu, SevenSessionsShowFiveAndTheFullCount) {
  TrayStatusPayload status;
  for (int i = 0; i < 7; ++i) status.running_sessions.push_back("  session " + std::to_string(i) + " ");
  status.today_schedules = {"   ", std::string(73, 'x')};
  EXPECT_EQ(rows(build_tray_menu(status)), (std::vector<std::string>{
                                               "show|Show Velkor|on",
                                               "hide|Hide Window|on",
                                               "---",
                                               "tray-running-header|Running sessions (7)|off",
                                               "tray-running-0|session 0|off",
                                               "tray-running-1|session 1|off",
                                               "tray-running-2|session 2|off",
                                               "tray-running-3|session 3|off",
                                               "tray-running-4|session 4|off",
                                               "---",
                                               "tray-schedules-header|Scheduled today (2)|off",
                                               "tray-schedule-0||off",
                                               "tray-schedule-1|" + std::string(71, 'x') + "...|off",
                                               "---",
                                               "quit|Quit Velkor|on",
                                           }));
}

class TrayEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window starts hidden, so a "show" has something to change.
    shell->add_window({.label = "main", .visible = false});
    // The flag is global and could still be set by another test in the same process.
    UPDATE_INSTALL_IN_PROGRESS.store(false);
  }
  void TearDown() override { UPDATE_INSTALL_IN_PROGRESS.store(false); }

  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(TrayEvents, UpdateReplacesTheWholeMenuOnlyWhenTheTrayExists) {
  // Without a tray the update succeeds and does nothing: it neither creates a tray nor keeps the
  // menu for later.
  EXPECT_TRUE(update_tray_menu(app, {{"a"}, {}}).ok());
  EXPECT_FALSE(shell->has_tray(kTrayId));
  EXPECT_TRUE(shell->tray_menu().empty());

  // No click handler is passed, since the click tests call on_tray_menu_event directly.
  ASSERT_TRUE(shell->create_tray(kTrayId, "Velkor", build_tray_menu({}), nullptr).ok());
  ASSERT_TRUE(update_tray_menu(app, {{"a", "b"}, {"c"}}).ok());
  EXPECT_EQ(shell->tray_menu(), build_tray_menu({{"a", "b"}, {"c"}}));
}

TEST_F(TrayEvents, RouterCommandReadsThePayloadThenReplacesTheMenu) {
  ASSERT_TRUE(shell->create_tray(kTrayId, "Velkor", build_tray_menu({}), nullptr).ok());
  const auto call = [&](Json payload) {
    // The payload is moved into the request, so each call has to be given its own value.
    return router::desktop_invoke_sync(app, {"tray.updateStatus", std::move(payload)});
  };
  auto done = call(Json{{"runningSessions", {"a"}}, {"todaySchedules", Json::array()}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, (Json{{"ok", true}}));
  // Kept for the refusals below, which must leave this menu in place.
  const auto menu = shell->tray_menu();
  EXPECT_EQ(menu, build_tray_menu({{"a"}, {}}));

  for (const auto& [payload, error] : std::vector<std::pair<Json, std::string>>{
           {Json{{"runningSessions", {"b"}}}, "Invalid tray status payload: missing field `todaySchedules`"},
           {Json(nullptr), "Invalid tray status payload: invalid type: null, expected struct TrayStatusPayload"},
       }) {
    auto r = call(payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
    // The payload is read completely before the tray is touched, so a refused one cannot leave a
    // half-updated menu.
    EXPECT_EQ(shell->tray_menu(), menu);
  }
}

TEST_F(TrayEvents, ShowHideAndUnknownItems) {
  on_tray_menu_event(app, "show");
  // The tray also restores a minimized window before showing it, a step that a second launch
  // leaves out.
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  EXPECT_TRUE(shell->window_state("main")->visible);
  shell->clear_window_ops();
  on_tray_menu_event(app, "hide");
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"hide main"}));
  EXPECT_FALSE(shell->window_state("main")->visible);
  shell->clear_window_ops();
  // Ids are compared exactly, so "Show" with a capital and "quit " with a trailing space do
  // nothing, just like the disabled rows.
  for (const char* id : {"tray-running-header", "tray-running-0", "Show", "", "quit "}) on_tray_menu_event(app, id);
  EXPECT_TRUE(shell->window_ops().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(TrayEvents, QuitDuringAQuitOrAnUpdateInstallDoesNotStartAnother) {
  // A handshake already running: the click neither announces a second quit nor ends anything.
  router::QUIT_REQUEST_IN_PROGRESS.store(true);
  on_tray_menu_event(app, "quit");
  // The fixture does not reset this flag, so it is put back before the checks; left set, it would
  // block quits in later tests of the process.
  router::QUIT_REQUEST_IN_PROGRESS.store(false);
  EXPECT_TRUE(shell->events().empty());
  EXPECT_TRUE(shell->window_ops().empty());

  UPDATE_INSTALL_IN_PROGRESS.store(true);
  on_tray_menu_event(app, "quit");
  // The blocked quit above recorded nothing, so this list belongs to the second click alone: the
  // window is brought forward instead of the application ending.
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "desktop:updater:status");
  // The wording differs from the one for a blocked window close, though the status value is the
  // same.
  EXPECT_EQ(dump_lossy(events[0].second),
            R"({"message":"An update is installing. Velkor will close and relaunch automatically when the )"
            R"(installer is ready.","status":"close_blocked"})");

  // Without a main window there is nothing to bring forward and nothing is said.
  testing::TempDir other_tmp;
  auto bare = std::make_shared<testing::FakeShell>(other_tmp.path());
  app::App bare_app{bare, std::make_shared<os::AsyncRuntime>()};
  // The install flag is still set, so this click is held back as well and does not begin a real
  // quit.
  on_tray_menu_event(bare_app, "quit");
  EXPECT_TRUE(bare->events().empty());
}

}  // namespace
}  // namespace velkor::shell
