#include "browser/runtime_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "browser/camoufox_bridge.h"
#include "browser/runtime.h"
#include "browser/session_ids.h"
#include "browser/startup_states.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCancelled = "Camoufox startup was cancelled because browser runtimes were cleaned up.";

Json stopped_status() {
  return Json{{"backend", "camoufox"}, {"cdpEndpoint", nullptr}, {"launchedByVelkor", true}, {"mcpPort", nullptr},
              {"mode", nullptr},       {"pid", nullptr},         {"running", false},         {"status", "stopped"}};
}

class BrowserRuntimeControl : public ::testing::Test {
 protected:
  void SetUp() override { clear_browser_startup_states(); }
  void TearDown() override { clear_browser_startup_states(); }

  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  platform::App app{shell, std::make_shared<platform::AsyncRuntime>()};
};

TEST_F(BrowserRuntimeControl, StatusReportsTheStartUpRecordUnderTheCamoufoxRule) {
  EXPECT_EQ(*browser_mcp_status(std::nullopt), stopped_status());
  set_browser_startup_state(kManagedSessionId, {kModeStealthHeadless, kStartupFailed, "it broke"});
  Json failed = stopped_status();
  failed["mode"] = kModeStealthHeadless;
  failed["status"] = kStartupFailed;
  failed["error"] = "it broke";
  for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("default"),
                         std::optional<std::string>(" velkor-managed ")}) {
    EXPECT_EQ(*browser_mcp_status(id), failed);
  }
  // A Personal Chrome record names its backend; a starting record has a null error.
  set_browser_startup_state("rc-chrome", {kModeUserChrome, kStartupStarting, std::nullopt});
  const Json chrome = *browser_mcp_status("rc-chrome");
  EXPECT_EQ(chrome["backend"], kBackendPersonalChrome);
  EXPECT_EQ(chrome["error"], nullptr);
  EXPECT_EQ(chrome["status"], kStartupStarting);
  // The front end's stop forgets the record.
  EXPECT_EQ(*browser_mcp_stop(app, "rc-chrome"),
            (Json{{"invalidatedWorkerSessions", 0}, {"ok", true}, {"profileUpdated", true}}));
  EXPECT_EQ(*browser_mcp_status("rc-chrome"), stopped_status());
}

TEST_F(BrowserRuntimeControl, TheGateIsTheOnlyErrorOfAStart) {
  const auto refused =
      browser_mcp_start(app, [] { return Result<void>(err("Browser automation is denied in desktop permissions.")); },
                        {.session_id = "rc-gate", .mode = "stealth-headless"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Browser automation is denied in desktop permissions.");
  EXPECT_FALSE(browser_startup_state("rc-gate"));
}

TEST_F(BrowserRuntimeControl, PersonalChromeStartsFailWithTheUnbuiltText) {
  const auto started = browser_mcp_start(app, [] { return ok(); }, {.mode = "stealth-headless", .auto_connect = true});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ((*started)["backend"], kBackendPersonalChrome);
  EXPECT_EQ((*started)["status"], "starting");
  for (int i = 0; i < 1000 && browser_startup_state("default")->status == kStartupStarting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*browser_startup_state("default"),
            (BrowserStartupState{kModeUserChrome, kStartupFailed, "Personal Chrome is not available in this build."}));
  const auto worker = ensure_worker_browser_session_started(app, "w1", Json{{"browserMode", "personal"}});
  ASSERT_FALSE(worker.ok());
  EXPECT_EQ(worker.error(), "Personal Chrome is not available in this build.");
}

// Starts the real bridge program with the system Python and the pure Camoufox double.
class BrowserRuntimeStart : public BrowserRuntimeControl {
 protected:
  void SetUp() override {
    BrowserRuntimeControl::SetUp();
    env.set("VELKOR_CAMOUFOX_PYTHON", "/usr/bin/python3");
    env.set("PYTHONPATH", (fs::path(VELKOR_TESTS_DIR) / "browser/doubles/pure").string());
    env.unset("VELKOR_CAMOUFOX_RUNTIME_DIR");
    env.unset("VELKOR_PYTHON");
  }
  void TearDown() override {
    cleanup_browser_runtimes();
    BrowserRuntimeControl::TearDown();
  }

  testing::EnvGuard env;
};

TEST_F(BrowserRuntimeStart, ACleanupDuringAStartRecordsTheCancellation) {
  env.set("CAMOUFOX_DOUBLE_PLAN", R"({"launch_delay_seconds": 2})");
  const auto started = browser_mcp_start(app, [] { return ok(); }, {.session_id = "rc-cancel", .mode = "x"});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["status"], "starting");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cleanup_browser_runtimes();
  std::optional<BrowserStartupState> record;
  for (int i = 0; i < 3000; ++i) {
    record = browser_startup_state("rc-cancel");
    if (record && record->status == kStartupFailed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (BrowserStartupState{kModeStealthHeadless, kStartupFailed, kCancelled}));
  EXPECT_FALSE(camoufox_bridge::get_status("rc-cancel").running);
}

TEST_F(BrowserRuntimeStart, AWorkerStartUsesTheManagedTemplateAndRecordsNothing) {
  const Json settings{{"boardId", "b1"}};
  const auto backend = ensure_worker_browser_session_started(app, "w1", settings);
  ASSERT_TRUE(backend.ok()) << backend.error();
  EXPECT_EQ(*backend, kBackendCamoufox);
  const auto live = camoufox_bridge::get_status("velkor-managed-b1");
  ASSERT_TRUE(live.running);
  EXPECT_FALSE(browser_startup_state("velkor-managed-b1"));
  // Live already: the same bridge stays.
  ASSERT_TRUE(ensure_worker_browser_session_started(app, "w1", settings).ok());
  EXPECT_EQ(camoufox_bridge::get_status("velkor-managed-b1").pid, live.pid);
}

}  // namespace
}  // namespace velkor::browser
