/*
 * Drives focus, close, minimize and launch requests, given as JSON arguments, against a fake
 * desktop and checks both the answer and the requests that reached the platform. Arguments are
 * first resolved to an application name or a single window, the input policy is consulted, and
 * then the matching windows are acted on. Some failures come back as an error and others as an
 * answer with "ok" false, and the tests pin which is which. The launch tests start real programs,
 * while their windows still come from the fake. The input policy is set without naming a platform,
 * so it is shared state that the fixture clears around each test.
 */
#include "desktop/window_control.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/fake_desktop.h"
#include "desktop/input_policy.h"
#include "desktop/window_list.h"
#include "support/temp_dir.h"

namespace velkor::desktop {
namespace {

// Only the fields that matter for matching vary. The owner name becomes the process name in the
// listing, and the size is non-zero so the window looks like an ordinary one.
PlatformWindow window(std::uint64_t number, std::string title, std::string owner) {
  PlatformWindow w;
  w.number = number;
  w.title = std::move(title);
  w.owner_name = std::move(owner);
  w.width = 640;
  w.height = 480;
  return w;
}

// Front to back: two windows of Code, one of AppTwo, an untitled one with no owner name but a
// title, and the host's own window.
std::vector<PlatformWindow> desktop() {
  // Order matters, since the tests expect the first match to be picked. The numbers are written in
  // hex here and in window ids, but the fake logs requests in decimal: 0x10 shows up as "activate
  // 16" and 0x11 as "close 17".
  return {window(0x10, "main.cpp - Code", "Code"), window(0x11, "Welcome - Code", "Code"),
          window(0x20, "Two", "AppTwo"), window(0x30, "Lonely title", ""),
          window(0x40, "Velkor Desktop", "velkor-desktop")};
}

class WindowControl : public ::testing::Test {
 protected:
  // The policy is cleared here as well as in TearDown, so a policy left by some other test in the
  // same process cannot deny the requests made here.
  void SetUp() override {
    platform.set_windows(desktop());
    set_desktop_input_policy({}, {});
  }
  void TearDown() override { set_desktop_input_policy({}, {}); }

  // Unwraps an answer that should have succeeded. An error is recorded as a non-fatal failure with
  // its text, and a null Json is returned so that the caller's comparison never dereferences a
  // failed result.
  Json ok_answer(Result<Json> result) {
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : Json();
  }

  FakeDesktopPlatform platform;
};

TEST(WindowControlTokens, TokensIgnoreFoldersCaseAndExe) {
  // A token is the last path component after either kind of slash, trimmed and lower-cased, with
  // one ".exe" removed. "app.exe.exe" therefore keeps one suffix, "dir/" has nothing after its
  // slash and gives an empty token, and ".app" is left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Tools\\Code.EXE", "code"}, {"code", "code"},
      {"  /usr/bin/XTerm ", "xterm"},  {"dir/", ""},
      {"app.exe.exe", "app.exe"},      {"Example.app", "example.app"},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(normalized_process_token(text), token) << text;
  EXPECT_EQ(normalized_process_token("C:\\Tools\\Code.EXE"), normalized_process_token("code"));
}

TEST(WindowControlMatching, TitleAndProcessRules) {
  // The padded process name checks that the window's side is normalized too, not just the wanted
  // text. The second object has null in both fields, as a listing can give for the process name.
  const Json code = {{"title", "Main.cpp - Code"}, {"processName", " Code "}};
  const Json untitled = {{"title", nullptr}, {"processName", nullptr}};
  struct Case {
    const Json& window;
    const char* title;
    const char* process;
    bool matches;
  };
  // Title and process must both match, and a blank one sets no condition. Each is a containment
  // test in one direction: "od" is found in "code", but "codex" is not, because the window's text
  // must hold the wanted one. A null field fails any wanted text that is not blank.
  const Case cases[] = {
      {code, "", "", true},       {code, "main", "", true},       {code, " MAIN.CPP ", "", true},
      {code, "other", "", false}, {code, "", "code", true},       {code, "", "C:\\Tools\\Code.EXE", true},
      {code, "", "od", true},  // the window's token holds the wanted one
      {code, "", "codex", false}, {code, "main", "codex", false}, {untitled, "", "x", false},
      {untitled, "", "  ", true}, {untitled, "a", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_matches_focus_request(c.window, c.title, c.process), c.matches)
        << c.window.dump() << " title=" << c.title << " process=" << c.process;
  }
}

TEST_F(WindowControl, ResolutionTakesTheFirstNameKeyOrTheWindowIdsWindow) {
  struct Case {
    const char* what;
    Json args;
    std::optional<std::string> name;
    std::optional<std::uint64_t> window;
  };
  // The name keys are tried in order and the first string found decides, even when it is blank; a
  // value of another type is skipped. The name is returned untrimmed, so " Code " keeps its
  // spaces. The window number is filled in only when the name came from a window id.
  const Case cases[] = {
      {"process name as given", {{"processName", " Code "}, {"app", "Other"}}, " Code ", std::nullopt},
      {"a non-string key is passed over", {{"processName", 5}, {"title", "Two"}}, "Two", std::nullopt},
      {"a blank key stops the search", {{"processName", " "}, {"app", "Code"}}, std::nullopt, std::nullopt},
      {"then a window id names it", {{"processName", ""}, {"windowId", "x11:0x11"}}, "Code", 0x11},
      {"window_id as well", {{"window_id", "x11:0x20"}}, "AppTwo", 0x20},
      {"a window without a process name by its title", {{"windowId", "x11:0x30"}}, "Lonely title", 0x30},
      {"ids compare exactly", {{"windowId", "X11:0x11"}}, std::nullopt, std::nullopt},
      {"an unknown id names nothing", {{"windowId", "x11:0x99"}}, std::nullopt, std::nullopt},
      {"nothing at all", Json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto app = resolve_window_app(platform, c.args);
    // Must be fatal: the lines below dereference both optionals and rely on them being set
    // together.
    ASSERT_EQ(app.has_value(), c.name.has_value()) << c.what;
    if (!app) continue;
    EXPECT_EQ(app->name, *c.name) << c.what;
    EXPECT_EQ(app->window, c.window) << c.what;
  }
  // A listing that fails resolves to nothing, just as an unknown id does, so callers of the
  // resolver get no cause from it.
  platform.fail_with("no display");
  EXPECT_FALSE(resolve_window_app(platform, {{"windowId", "x11:0x11"}}).has_value());
}

TEST_F(WindowControl, FocusActivatesTheFrontMatchAndVerifiesTheActiveWindow) {
  // "code" matches both 0x10 and 0x11, and the one in front is activated. The output repeats the
  // name as the caller wrote it, not the window's own "Code".
  EXPECT_EQ(ok_answer(focus_desktop_window(platform, {{"processName", "code"}})),
            (Json{{"foregroundVerified", true},
                  {"ok", true},
                  {"output", "Activated and focused code."},
                  {"strategy", "ewmh_activate"}}));
  EXPECT_EQ(platform.window_requests(), std::vector<std::string>{"activate 16"});

  // A window id activates that very window, though another of the application is in front.
  ok_answer(focus_desktop_window(platform, {{"app", " "}, {"windowId", "x11:0x11"}}));
  // The log still holds the earlier "activate 16", so only the last entry is compared; 17 is 0x11.
  EXPECT_EQ(platform.window_requests().back(), "activate 17");
}

TEST_F(WindowControl, FocusIsUnverifiedWhenTheManagerNamesAnotherWindow) {
  // The request itself is accepted but changes nothing, so AppTwo stays active. That separates an
  // unverified focus, which is an answer with "ok" false, from a refused one, which is an error.
  platform.set_active_window(0x20);
  platform.set_activations_ignored(true);
  const auto before = platform.now();
  EXPECT_EQ(ok_answer(focus_desktop_window(platform, {{"title", "Code"}})),
            (Json{{"foregroundVerified", false},
                  {"ok", false},
                  {"output", "Failed to activate Code."},
                  {"strategy", "ewmh_activate"}}));
  // It waited the whole verification time for the window to become active.
  EXPECT_GE(platform.now() - before, kFocusVerifyWait);

  // Another window of the application being active counts.
  platform.set_active_window(0x11);
  // Activations are still ignored, so the active window remains 0x11 while the front match is
  // 0x10. Verification compares the application, not the exact window.
  EXPECT_EQ(ok_answer(focus_desktop_window(platform, {{"processName", "Code"}}))["ok"], true);
}

TEST_F(WindowControl, FocusFailures) {
  // The blank "processName" ends the search before "app" is looked at, and with no window id to
  // fall back on there is no target.
  EXPECT_EQ(focus_desktop_window(platform, {{"processName", ""}, {"app", "Code"}}).error(),
            "desktop.input focus_window requires windowId, processName, title, or app.");
  // A name that matches no window is an answer rather than an error, and the next line checks that
  // the platform was never asked to activate anything.
  EXPECT_EQ(ok_answer(focus_desktop_window(platform, {{"app", "Nothing"}}))["output"], "Failed to activate Nothing.");
  EXPECT_TRUE(platform.window_requests().empty());
  // When the platform refuses the request, its cause is appended to an error.
  platform.refuse_window_requests("activate", "BadWindow");
  EXPECT_EQ(focus_desktop_window(platform, {{"app", "Code"}}).error(), "Failed to focus application Code: BadWindow");
}

TEST_F(WindowControl, CloseAsksTheFrontWindowOfTheApplication) {
  // One window is closed per call: "code" matches two, yet only 16 appears in the log for this
  // request.
  EXPECT_EQ(ok_answer(close_desktop_window(platform, {{"processName", "code"}})),
            (Json{{"ok", true}, {"output", "Requested window close on Linux."}}));
  EXPECT_EQ(ok_answer(close_desktop_window(platform, {{"windowId", "x11:0x11"}}))["ok"], true);
  EXPECT_EQ(platform.window_requests(), (std::vector<std::string>{"close 16", "close 17"}));
}

TEST_F(WindowControl, TheHostsWindowsAreMinimizedInsteadOfClosed) {
  const Json protected_answer = {{"ok", true}, {"output", "Velkor app window protected: minimized instead of closed."}};
  // The host is recognized by its normalized name, so different capitals make no difference. The
  // next call reaches the same window by id, where the name is taken from the window's owner.
  EXPECT_EQ(ok_answer(close_desktop_window(platform, {{"processName", "VELKOR-Desktop"}})), protected_answer);
  EXPECT_EQ(ok_answer(close_desktop_window(platform, {{"windowId", "x11:0x40"}})), protected_answer);
  // A short name that reaches the host's window through its token is caught by the window.
  EXPECT_EQ(ok_answer(close_desktop_window(platform, {{"processName", "velk"}})), protected_answer);
  // Finding the prefix at position 0 means the request starts with it, so a "close" anywhere in
  // the log fails.
  for (const auto& request : platform.window_requests()) EXPECT_EQ(request.rfind("minimize ", 0), 0u) << request;
  // Without this check the loop above would pass on an empty log.
  EXPECT_FALSE(platform.window_requests().empty());
}

TEST_F(WindowControl, CloseAndMinimizeAnswerWhenNothingCanBeDone) {
  struct Case {
    const char* what;
    // A plain function pointer lets one table cover both operations, which share this signature.
    Result<Json> (*run)(DesktopPlatform&, const Json&);
    Json args;
    const char* refuse;  // the request verb refused, or nullptr
    const char* output;
  };
  // Unlike focus, close and minimize report a missing target as an answer with "ok" false. A
  // refused request reads the same as no window being open: "BadWindow" does not reach the caller.
  const Case cases[] = {
      {"close without a key",
       close_desktop_window,
       {{"title", "  "}},
       nullptr,
       "desktop.input close_window requires windowId, processName, title, or app."},
      {"minimize without a key", minimize_desktop_window, Json::object(), nullptr,
       "desktop.input minimize_window requires windowId, processName, title, or app."},
      {"close of no window", close_desktop_window, {{"app", "Nothing"}}, nullptr, "No window of Nothing is open."},
      {"minimize of no window",
       minimize_desktop_window,
       {{"app", "Nothing"}},
       nullptr,
       "No window of Nothing is open."},
      {"close refused", close_desktop_window, {{"app", "Code"}}, "close", "No window of Code is open."},
      {"minimize refused", minimize_desktop_window, {{"app", "Code"}}, "minimize", "No window of Code is open."},
  };
  for (const auto& c : cases) {
    // A new platform for each row keeps a refusal set for one row from affecting the next.
    FakeDesktopPlatform fresh;
    fresh.set_windows(desktop());
    if (c.refuse != nullptr) fresh.refuse_window_requests(c.refuse, "BadWindow");
    const auto result = c.run(fresh, c.args);
    ASSERT_TRUE(result.ok()) << c.what;
    EXPECT_EQ(*result, (Json{{"ok", false}, {"output", c.output}})) << c.what;
  }
}

TEST_F(WindowControl, MinimizeIconifiesEveryWindowOfTheApplication) {
  // "process" is accepted as a name key too, and "CODE" is compared as the token "code".
  // Minimizing goes through all matches front to back, where close stops at the first.
  EXPECT_EQ(ok_answer(minimize_desktop_window(platform, {{"process", "CODE"}})),
            (Json{{"ok", true}, {"output", "Minimized Linux window."}}));
  EXPECT_EQ(platform.window_requests(), (std::vector<std::string>{"minimize 16", "minimize 17"}));
}

TEST_F(WindowControl, ThePolicyGuardsEveryRequest) {
  // The second list denies and the first allows. Entries are compared with the normalized token,
  // which is also what the message quotes: "Code" is reported as 'code'.
  set_desktop_input_policy({}, {"code"});
  const std::string denied =
      "Desktop input to 'code' is blocked by the per-app input policy. Review the deny list in Settings > Permissions.";
  EXPECT_EQ(focus_desktop_window(platform, {{"app", "Code"}}).error(), denied);
  EXPECT_EQ(close_desktop_window(platform, {{"app", "Code"}}).error(), denied);
  // Giving an id does not bypass the policy, because the window is resolved to its application
  // first. The launch below is likewise judged by the last component of its path.
  EXPECT_EQ(minimize_desktop_window(platform, {{"windowId", "x11:0x10"}}).error(), denied);
  EXPECT_EQ(launch_desktop_app(platform, {{"path", "/usr/bin/Code"}}).error(), denied);
  // The policy is checked before anything is sent, so a denied call leaves no trace on the
  // platform.
  EXPECT_TRUE(platform.window_requests().empty());

  // Setting a policy replaces the former one, so "code" is no longer on a deny list. It is still
  // refused, with another message, because a non-empty allow list shuts out whatever is not on it.
  set_desktop_input_policy({"apptwo"}, {});
  EXPECT_EQ(focus_desktop_window(platform, {{"app", "Code"}}).error(),
            "Desktop input to 'code' is not on the per-app allow policy. Add it in Settings > Permissions to allow "
            "input there.");
  EXPECT_EQ(ok_answer(focus_desktop_window(platform, {{"app", "AppTwo"}}))["ok"], true);
}

TEST_F(WindowControl, LaunchNeedsATarget) {
  const std::string requires_target = "desktop.input launch_app requires app, name, or path.";
  EXPECT_EQ(launch_desktop_app(platform, Json::object()).error(), requires_target);
  // As in window resolution, a blank "app" ends the search, so the valid "path" after it is not
  // used.
  EXPECT_EQ(launch_desktop_app(platform, {{"app", " "}, {"path", "/bin/true"}}).error(), requires_target);
  EXPECT_EQ(launch_desktop_app(platform, {{"app", ""}, {"path", "/bin/true"}}).error(), requires_target);
}

// Real programs start here.
class WindowLaunch : public WindowControl {};

TEST_F(WindowLaunch, AProgramThatEndsWithAFailureFailsTheLaunch) {
  // The waits have to take real time here: a failing exit status can only be noticed once the
  // child process has run and ended.
  platform.set_real_sleep(true);
  EXPECT_EQ(launch_desktop_app(platform, {{"path", "/bin/false"}}).error(), "Failed to launch /bin/false on Linux.");
  // "sleep" without an operand complains and exits with status 1.
  EXPECT_EQ(launch_desktop_app(platform, {{"app", "sleep"}}).error(), "Failed to launch sleep on Linux.");
}

TEST_F(WindowLaunch, AProgramThatCannotRunFailsTheLaunch) {
  // One target is an absolute path that does not exist, the other a bare name that has to be
  // looked up. Both end in the same error as a program that exits with a failure.
  EXPECT_EQ(launch_desktop_app(platform, {{"app", "/nonexistent/velkor-program"}}).error(),
            "Failed to launch /nonexistent/velkor-program on Linux.");
  EXPECT_EQ(launch_desktop_app(platform, {{"name", "velkor-no-such-program"}}).error(),
            "Failed to launch velkor-no-such-program on Linux.");
}

TEST_F(WindowLaunch, ANameIsNeverReadByAShell) {
  testing::TempDir tmp;
  const auto marker = tmp.path() / "x";
  // Each name would run "touch" if a shell interpreted it. The first two aim at the marker in the
  // temporary folder, the last two at "x" in the working directory, which is why both places are
  // checked afterwards.
  const std::vector<std::string> names = {"it's \"odd\"; $(touch " + marker.string() + ")",
                                          "true; touch " + marker.string(), "$(touch x)", "`touch x`"};
  for (const std::string& name : names) {
    const auto result = launch_desktop_app(platform, {{"app", name}});
    ASSERT_FALSE(result.ok()) << name;
    // The whole name, quotes and all, is treated as one program name and repeated unchanged in the
    // error.
    EXPECT_EQ(result.error(), "Failed to launch " + name + " on Linux.");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST_F(WindowLaunch, TheLaunchResolvesTheProgramsWindow) {
  // The fake opens no window for a real program, so the window is listed before the launch. Its
  // owner "Cat" matches the launched "cat" by token, although it stands last in the list.
  PlatformWindow cat = window(0xabc, "cat window", "Cat");
  auto windows = desktop();
  windows.push_back(cat);
  platform.set_windows(windows);
  EXPECT_EQ(ok_answer(launch_desktop_app(platform, {{"app", "cat"}})),
            (Json{{"app", "cat"},
                  {"ok", true},
                  {"output", "Launched cat on Linux and resolved window x11:0xabc."},
                  {"windowId", "x11:0xabc"}}));
}

TEST_F(WindowLaunch, AWindowStillOpeningIsNoFailure) {
  const auto before = platform.now();
  // The program exits at once with status 0, which does not count as a failed launch. No listed
  // window matches it, so the full window wait passes and "windowId" is null.
  EXPECT_EQ(ok_answer(launch_desktop_app(platform, {{"path", "/bin/true"}})),
            (Json{{"app", "/bin/true"},
                  {"ok", true},
                  {"output", "Launched /bin/true on Linux; its window is still opening."},
                  {"windowId", nullptr}}));
  EXPECT_GE(platform.now() - before, kLaunchWindowWait);

  // A listing that fails once the program runs answers the same: a retry would start it twice.
  platform.fail_with("display gone");
  EXPECT_EQ(ok_answer(launch_desktop_app(platform, {{"app", "true"}}))["windowId"], nullptr);
}

}  // namespace
}  // namespace velkor::desktop
