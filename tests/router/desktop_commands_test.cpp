/*
 * Sends desktop commands by name through desktop_invoke_sync and compares the JSON answer or the
 * error text. Tests that need a display first call use_fake_platform, which registers a runtime in
 * the app's state, and then script windows, monitors or access through the platform it returns.
 * Commands find that runtime in the state, so it has to be registered before the first call. The
 * last test registers a runtime made without the fakes and leaves it unstarted to see which
 * commands reach it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/desktop_runtime.h"
#include "desktop/fake_desktop.h"
#include "desktop/zizudi_commands.h"
#include "os/async_runtime.h"
#include "router/router.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

class DesktopCommands : public ::testing::Test {
 protected:
  // Has to stay above app, whose initializer calls tmp.path(). Members are destroyed in reverse,
  // so app also goes before the folder it was given.
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};

  // A running desktop runtime over a scripted platform, for the commands that go around its backends.
  desktop::FakeDesktopPlatform& use_fake_platform() {
    // The local pointer ends with this method, so the returned reference stays usable only through
    // the runtime that app's state holds. The one fake backend fills both backend parameters.
    auto platform = std::make_shared<desktop::FakeDesktopPlatform>();
    auto backend = std::make_shared<desktop::FakeDesktopBackend>();
    app.state().manage(desktop::DesktopRuntime::create(backend, backend, platform));
    return *platform;
  }

  // The command is copied into the request, not moved, because the failure message still prints
  // it. An unexpected error gives a null Json, so the caller's comparison normally fails as well.
  Json success(std::string command, Json payload = nullptr) {
    auto r = desktop_invoke_sync(app, DesktopInvokeRequest{command, std::move(payload)});
    EXPECT_TRUE(r.ok()) << command << ": " << r.error();
    return r.ok() ? *r : Json();
  }

  // An unexpected success gives an empty string, which no expected error text here equals, so the
  // caller's check fails too.
  std::string failure(std::string command, Json payload = nullptr) {
    auto r = desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error();
  }
};

TEST_F(DesktopCommands, SystemPermissionsAnswerWhatTheDisplayAllows) {
  velkor::testing::EnvGuard env;
  // Nothing creates this folder, so a lookup through PATH finds no program. The two commands that
  // open settings must still answer ok.
  env.set("PATH", (tmp.path() / "no-settings-program").string());
  desktop::FakeDesktopPlatform& platform = use_fake_platform();
  // The first value comes back as screenRecording and the second as accessibility. With one of
  // them false, allGranted is false.
  platform.set_access({true, false});
  EXPECT_EQ(success("permissions.system.status"),
            (Json{{"accessibility", false}, {"allGranted", false}, {"platform", "linux"}, {"screenRecording", true}}));
  EXPECT_EQ(success("permissions.system.requestAccessibility"), (Json{{"granted", false}, {"prompted", false}}));
  EXPECT_EQ(success("permissions.system.requestScreenRecording"), (Json{{"granted", true}, {"requested", true}}));
  for (const char* name :
       {"permissions.system.openAccessibilitySettings", "permissions.system.openScreenRecordingSettings"}) {
    EXPECT_EQ(success(name, Json{{"x", 1}}), (Json{{"ok", true}})) << name;
  }
}

TEST_F(DesktopCommands, WindowListAndFocusWindow) {
  desktop::FakeDesktopPlatform& platform = use_fake_platform();
  EXPECT_EQ(success("desktop.listWindows"), (Json{{"windows", Json::array()}}));
  EXPECT_EQ(success("desktop.getFocusWindow"), (Json{{"processName", ""}, {"title", ""}}));

  // In the checks below, id 0x600003 is listed as "x11:0x600003", and the list keeps the order
  // given to set_windows, front before back.
  desktop::PlatformWindow back{0x400001, "notes.txt - gedit", "Gedit", 77, 0, 0, 640, 480, false, false, 1};
  desktop::PlatformWindow front{0x600003, "Terminal", "XTerm", 78, 10, 20, 300, 200, false, true, 1};
  platform.set_windows({front, back});
  const Json list = success("desktop.listWindows", Json{{"x", 1}});
  ASSERT_EQ(list["windows"].size(), 2u);
  EXPECT_EQ(list["windows"][0]["id"], "x11:0x600003");
  EXPECT_EQ(list["windows"][1]["title"], "notes.txt - gedit");
  // Both fields carry "XTerm", the third value of front, and not its second, "Terminal".
  EXPECT_EQ(success("desktop.getFocusWindow"), (Json{{"processName", "XTerm"}, {"title", "XTerm"}}));

  // The same platform failure has two outcomes: listing windows reports it inside a longer
  // message, while the focus query still succeeds with empty strings, as it does when there are no
  // windows.
  platform.fail_with("no X11 display: DISPLAY is not set");
  EXPECT_EQ(failure("desktop.listWindows"),
            "Enumerating Linux windows through the X11 display failed: no X11 display: DISPLAY is not set. Desktop "
            "control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland.");
  EXPECT_EQ(success("desktop.getFocusWindow"), (Json{{"processName", ""}, {"title", ""}}));
}

TEST_F(DesktopCommands, CaptureScreenReadsTheMonitorIndexLeniently) {
  desktop::FakeDesktopPlatform& platform = use_fake_platform();
  platform.set_monitors({{1, 0, 0, 2, 2, false}});
  struct Case {
    Json payload;
    const char* monitor;
  };
  // Only values held as non-negative integers count, so 2.0, -1 and "3" fall back to monitor 0.
  // Larger numbers keep their low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, and
  // 18446744073709551615 is 2^64 - 1 and becomes 4294967295.
  const Case cases[] = {
      {nullptr, "0"},
      {Json::array({3}), "0"},
      {Json::object(), "0"},
      {Json{{"monitorIndex", 2}}, "2"},
      {Json{{"monitorIndex", -1}}, "0"},
      {Json{{"monitorIndex", 1.5}}, "0"},
      {Json{{"monitorIndex", 2.0}}, "0"},
      {Json{{"monitorIndex", "3"}}, "0"},
      {Json{{"monitorIndex", nullptr}}, "0"},
      {Json{{"monitorIndex", 4294967297ULL}}, "1"},
      {Json{{"monitorIndex", 18446744073709551615ULL}}, "4294967295"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = desktop_invoke_sync(app, DesktopInvokeRequest{"desktop.captureScreen", c.payload});
    // The capture is closed before the first assertion, so an ASSERT that leaves the test cannot
    // leave stderr redirected.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // The string_view makes this compare characters; two const char pointers would compare
    // addresses. Only index 0 exists, since the fake has a single monitor.
    if (std::string_view(c.monitor) == "0") {
      ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error();
      EXPECT_TRUE((*r)["screenshotBase64"].get<std::string>().starts_with("iVBORw0KGgo")) << c.payload;
      EXPECT_EQ(r->size(), 1u);
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error(), std::string("Monitor ") + c.monitor + " not found") << c.payload;
    }
    // The log line is expected in both branches, so it is written even when the monitor is not
    // found, and it shows the reduced index, not the one sent.
    EXPECT_EQ(logged, std::string("[Desktop] Capturing screen monitor ") + c.monitor + "\n") << c.payload;
  }
}

TEST_F(DesktopCommands, EveryZizuDiNameReachesTheDesktopRuntime) {
  auto runtime = desktop::DesktopRuntime::create();
  app.state().manage(runtime);
  const auto answer = [&](std::string_view name) {
    auto r = desktop_invoke_sync(app, DesktopInvokeRequest{std::string(name), Json{{"action", "click"}}});
    // A failure of the runtime still arrives as a successful command whose value holds an error
    // object. The routing result is therefore checked here and the error code in the loop.
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
    return r.ok() ? *r : Json();
  };
  // Not started yet: the seven operations answer the runtime's failure, the other two their records.
  for (const auto name : desktop::kZizuDiCommands) {
    const Json value = answer(name);
    if (name == "desktop.capabilities") {
      EXPECT_EQ(value["platform"], "linux");
    } else if (name == "desktop.live.health") {
      EXPECT_EQ(value["running"], false);
    } else {
      // For the four names in the condition the payload {"action": "click"} is rejected although
      // the runtime is not running, so their request check comes before the running check.
      EXPECT_EQ(value["error"]["code"], name == "desktop.act" || name == "desktop.query" || name == "desktop.inspect" ||
                                                name == "desktop.transaction"
                                            ? "invalid_request"
                                            : "runtime_stopped")
          << name;
    }
  }
  // Command names are matched with their case.
  EXPECT_EQ(failure("desktop.Act"), "Unsupported desktop command: desktop.Act");
  // Calls the handler directly, past the router, with a name the router accepts elsewhere. The
  // handler refuses it with its own wording.
  const auto outside = desktop::desktop_runtime_command(app, "desktop.listWindows", Json::object());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "Unsupported ZizuDI command: desktop.listWindows");
}

}  // namespace
}  // namespace velkor::router
