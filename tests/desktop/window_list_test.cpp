/*
 * Checks how the platform's raw windows are turned into desktop records, into the older JSON
 * objects, and into the name of the foreground process. The tests fill a fake platform with
 * windows, run one of these conversions and compare the outcome, including the order of the list.
 * Records and JSON objects come from the same listing, so naming rules and failure texts hold for
 * both. The foreground name differs in that it has no way to report an error and falls back to an
 * empty string.
 */
#include "desktop/window_list.h"

#include <gtest/gtest.h>

#include "desktop/fake_desktop.h"

namespace velkor::desktop {
namespace {

// Gives every window the same process id and bounds, so a test changes only the fields it is about
// and the expected values below can be read off here.
PlatformWindow listed_window(std::uint64_t number, std::string title, std::string owner) {
  PlatformWindow w;
  w.number = number;
  w.title = std::move(title);
  w.owner_name = std::move(owner);
  w.owner_pid = 4242;
  w.x = 100;
  w.y = 50;
  w.width = 800;
  w.height = 600;
  return w;
}

TEST(WindowList, IdsAreLowerCaseHexWithoutLeadingZeros) {
  // 4660 is 0x1234 (4096 + 512 + 48 + 4). Zero still gets one digit. Ids are compared as exact
  // text elsewhere, so this spelling has to stay stable.
  EXPECT_EQ(window_id_text(4660), "x11:0x1234");
  EXPECT_EQ(window_id_text(255), "x11:0xff");
  EXPECT_EQ(window_id_text(0x2a0000b), "x11:0x2a0000b");
  EXPECT_EQ(window_id_text(0), "x11:0x0");
}

TEST(WindowList, RecordsFollowTheTitleAndOwnerRules) {
  struct Case {
    const char* what;
    PlatformWindow in;
    bool listed;
    std::string title;
    std::optional<std::string> process_name;
  };
  PlatformWindow flat = listed_window(3, "Flat", "xterm");
  // A size of zero must not drop the window from the list; only blank texts do that.
  flat.height = 0;
  // Blankness includes Unicode spaces such as U+3000. It only decides whether a text is used: a
  // blank title is replaced by the owner's name, a blank owner becomes null, and the window is
  // left out when both are blank. Texts that are not blank keep their surrounding spaces.
  const Case cases[] = {
      {"blank title takes the owner's name", listed_window(1, "", "Thunar"), true, "Thunar", "Thunar"},
      {"title of spaces takes the owner's name", listed_window(1, " \t\u3000", "Thunar"), true, "Thunar", "Thunar"},
      {"blank owner gives a null process name", listed_window(1, "Inbox", "   "), true, "Inbox", std::nullopt},
      {"both blank is unlisted", listed_window(1, " ", "\n"), false, "", std::nullopt},
      {"both empty is unlisted", listed_window(1, "", ""), false, "", std::nullopt},
      {"texts are kept untrimmed", listed_window(1, " Inbox ", " mail "), true, " Inbox ", " mail "},
      {"height 0 is still listed", flat, true, "Flat", "xterm"},
  };
  for (const auto& c : cases) {
    FakeDesktopPlatform platform;
    platform.set_windows({c.in});
    auto listed = desktop_windows(platform);
    ASSERT_TRUE(listed.ok()) << c.what;
    // Fatal, because front() on an empty list would be undefined.
    ASSERT_EQ(listed->size(), c.listed ? 1u : 0u) << c.what;
    if (!c.listed) continue;
    const DesktopWindow& w = listed->front();
    EXPECT_EQ(w.title, c.title) << c.what;
    EXPECT_EQ(w.process_name, c.process_name) << c.what;
  }
}

TEST(WindowList, RecordFieldsAndOrder) {
  PlatformWindow front = listed_window(4660, "Editor", "code");
  front.focused = true;
  // Gathers the odd values in one window: minimized, no width, no process id and a position left
  // of the screen's origin.
  PlatformWindow hidden = listed_window(255, "Mail", "thunderbird");
  hidden.minimized = true;
  hidden.width = 0;
  hidden.owner_pid = 0;
  hidden.x = -20;
  FakeDesktopPlatform platform;
  platform.set_windows({front, hidden});
  auto listed = desktop_windows(platform);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // The record is initialized by position, so reordering the fields of DesktopWindow changes what
  // these values mean. Comparing whole records also covers fields that no other check here names.
  const DesktopWindow expected_front{"x11:0x1234", 1,  "x11:0x1234", 4242,  "code", "Editor", {100, 50, 800, 600},
                                     std::nullopt, 96, true,         false, true};
  EXPECT_EQ((*listed)[0], expected_front);
  const DesktopWindow& second = (*listed)[1];
  EXPECT_EQ(second.id, "x11:0xff");
  EXPECT_EQ(second.process_id, 0u);
  // A negative x and a zero width are passed on as they are, not clamped.
  EXPECT_EQ(second.bounds_physical, (DesktopRect{-20, 50, 0, 600}));
  // This window is both minimized and without width, so the check does not tell which of the two
  // makes it invisible.
  EXPECT_FALSE(second.visible);
  EXPECT_TRUE(second.minimized);
  EXPECT_FALSE(second.foreground);
}

TEST(WindowList, LegacyObjectsWriteEveryCoordinateAsAFloat) {
  FakeDesktopPlatform platform;
  platform.set_windows({listed_window(4660, "Inbox", "  ")});
  auto objects = list_windows_json(platform);
  ASSERT_TRUE(objects.ok());
  ASSERT_EQ(objects->size(), 1u);
  // The text is compared rather than the Json value because 600 and 600.0 are equal as values, and
  // only the dump shows that floats were written. The id appears under "hwnd", "id" and
  // "windowId", and the size both inside "bounds" and beside it.
  EXPECT_EQ(objects->front().dump(),
            R"({"bounds":{"height":600.0,"left":100.0,"top":50.0,"width":800.0},"foreground":false,"height":600.0,)"
            R"("hwnd":"x11:0x1234","id":"x11:0x1234","minimized":false,"processId":4242,"processName":null,)"
            R"("title":"Inbox","visible":true,"width":800.0,"windowId":"x11:0x1234","x":100.0,"y":50.0})");
}

TEST(WindowList, NoWindowsIsAnEmptyList) {
  FakeDesktopPlatform platform;
  auto objects = list_windows_json(platform);
  // An empty desktop is a success with no entries, distinct from a listing that failed.
  ASSERT_TRUE(objects.ok());
  EXPECT_TRUE(objects->empty());
}

TEST(WindowList, AFailedListingNamesItsCauseAndTheDisplay) {
  FakeDesktopPlatform platform;
  platform.fail_with("cannot open X11 display :99");
  // The platform's cause is placed in the middle of a fixed text that tells the user what to do.
  // Both listing functions must give the same wording.
  const std::string expected =
      "Enumerating Linux windows through the X11 display failed: cannot open X11 display :99. Desktop control needs "
      "an X11 display: run the host in an X11 session, or set DISPLAY for XWayland.";
  auto records = desktop_windows(platform);
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error(), expected);
  auto objects = list_windows_json(platform);
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error(), expected);
}

TEST(WindowList, ForegroundNameIsTheFirstForegroundWindowsProcess) {
  PlatformWindow a = listed_window(1, "A", "alpha");
  PlatformWindow b = listed_window(2, "B", "beta");
  PlatformWindow c = listed_window(3, "C", "gamma");
  // Two windows claim the focus, so the order of the list has to decide between them.
  b.focused = true;
  c.focused = true;
  PlatformWindow nameless = listed_window(4, "D", " ");
  nameless.focused = true;
  struct Case {
    std::vector<PlatformWindow> windows;
    std::string error;
    std::string name;
  };
  // The search ends at the first focused window even if it has no process name: with the nameless
  // one ahead of "beta" the result is empty. A failed listing gives an empty name as well,
  // although a focused window was set.
  const Case cases[] = {
      {{a, b, c}, "", "beta"},
      {{a}, "", ""},
      {{}, "", ""},
      {{a, nameless, b}, "", ""},
      {{b}, "no X11 display: DISPLAY is not set", ""},
  };
  for (const auto& c : cases) {
    FakeDesktopPlatform platform;
    platform.set_windows(c.windows);
    platform.fail_with(c.error);
    EXPECT_EQ(foreground_process_name(platform), c.name);
  }
}

}  // namespace
}  // namespace velkor::desktop
