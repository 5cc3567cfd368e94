#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/unbuilt.h"
#include "desktop/zizudi_commands.h"
#include "platform/async_runtime.h"
#include "router/router.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

class DesktopCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  platform::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<platform::AsyncRuntime>()};

  std::string failure(std::string command, Json payload = nullptr) {
    auto r = desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error();
  }
};

TEST_F(DesktopCommands, SystemPermissionsAndWindowsAnswerTheirTexts) {
  for (const char* name : {"permissions.system.status", "permissions.system.requestAccessibility",
                           "permissions.system.requestScreenRecording", "permissions.system.openAccessibilitySettings",
                           "permissions.system.openScreenRecordingSettings"}) {
    EXPECT_TRUE(command_available(name)) << name;
    EXPECT_EQ(failure(name), unbuilt::kDesktopPermissionChecks) << name;
  }
  EXPECT_EQ(failure("desktop.getFocusWindow"), unbuilt::kFrontmostWindow);
  EXPECT_EQ(failure("desktop.listWindows", Json{{"x", 1}}), unbuilt::kDesktopWindowListing);
}

TEST_F(DesktopCommands, CaptureScreenReadsTheMonitorIndexLeniently) {
  struct Case {
    Json payload;
    const char* monitor;
  };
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
    const std::string error = failure("desktop.captureScreen", c.payload);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, unbuilt::kDesktopScreenCapture) << c.payload;
    EXPECT_EQ(logged, std::string("[Desktop] Capturing screen monitor ") + c.monitor + "\n") << c.payload;
  }
}

TEST_F(DesktopCommands, EveryZizuDiNameReachesTheDesktopRuntime) {
  auto runtime = desktop::DesktopRuntime::create();
  app.state().manage(runtime);
  const auto answer = [&](std::string_view name) {
    auto r = desktop_invoke_sync(app, DesktopInvokeRequest{std::string(name), Json{{"action", "click"}}});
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
      EXPECT_EQ(value["error"]["code"], name == "desktop.act" || name == "desktop.query" || name == "desktop.inspect" ||
                                                name == "desktop.transaction"
                                            ? "invalid_request"
                                            : "runtime_stopped")
          << name;
    }
  }
  EXPECT_EQ(failure("desktop.Act"), "Unsupported desktop command: desktop.Act");
  const auto outside = desktop::desktop_runtime_command(app, "desktop.listWindows", Json::object());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "Unsupported ZizuDI command: desktop.listWindows");
}

}  // namespace
}  // namespace velkor::router
