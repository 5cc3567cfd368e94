/*
 * Drives the start, status and stop calls for browser sessions, with Camoufox and with Personal
 * Chrome as the backend. A start answers "starting" at once and carries on in a thread, so its
 * outcome is read later from the status, in loops with an upper limit. A worker's start instead
 * waits and returns the outcome itself. Start-up records are kept by session id outside the
 * fixtures, which clear them around each test. The fixtures that launch real child processes also
 * end all runtimes first.
 */
#include "browser/runtime_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/autoconnect.h"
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

// The reply for an id with no runtime and no record. It has no "error" key; tests that expect a
// failure add one to it.
Json stopped_status() {
  return Json{{"backend", "camoufox"}, {"cdpEndpoint", nullptr}, {"launchedByVelkor", true}, {"mcpPort", nullptr},
              {"mode", nullptr},       {"pid", nullptr},         {"running", false},         {"status", "stopped"}};
}

class BrowserRuntimeControl : public ::testing::Test {
 protected:
  // Cleared before as well as after, since a record left by any earlier test in the process would
  // show up in the status.
  void SetUp() override { clear_browser_startup_states(); }
  void TearDown() override { clear_browser_startup_states(); }

  testing::TempDir tmp;
  // Built from the temporary folder's path, so it must stay declared after the folder and before
  // the application handle that shares it.
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(BrowserRuntimeControl, StatusReportsTheStartUpRecordUnderTheCamoufoxRule) {
  EXPECT_EQ(*browser_mcp_status(std::nullopt), stopped_status());
  set_browser_startup_state(kManagedSessionId, {kModeStealthHeadless, kStartupFailed, "it broke"});
  Json failed = stopped_status();
  failed["mode"] = kModeStealthHeadless;
  failed["status"] = kStartupFailed;
  failed["error"] = "it broke";
  // No id, "default" and the managed id with blanks around it all lead to the one managed record.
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

// A refused start returns the gate's text and leaves no record. Later failures are different: the
// start call still succeeds, and the failure is found in the status.
TEST_F(BrowserRuntimeControl, TheGateIsTheOnlyErrorOfAStart) {
  const auto refused =
      browser_mcp_start(app, [] { return Result<void>(err("Browser automation is denied in desktop permissions.")); },
                        {.session_id = "rc-gate", .mode = "stealth-headless"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Browser automation is denied in desktop permissions.");
  EXPECT_FALSE(browser_startup_state("rc-gate"));
}

// Starts the real bridge program with the system Python and the pure Camoufox double.
class BrowserRuntimeStart : public BrowserRuntimeControl {
 protected:
  void SetUp() override {
    BrowserRuntimeControl::SetUp();
    // Fixes the interpreter and lets Python find the Camoufox double through its search path. The
    // two variables unset below could otherwise bring in settings of the machine that runs the
    // tests.
    env.set("VELKOR_CAMOUFOX_PYTHON", "/usr/bin/python3");
    env.set("PYTHONPATH", (fs::path(VELKOR_TESTS_DIR) / "browser/doubles/pure").string());
    env.unset("VELKOR_CAMOUFOX_RUNTIME_DIR");
    env.unset("VELKOR_PYTHON");
  }
  // The runtimes go first, because ending one that is still starting can itself write a record.
  // The base then clears the records.
  void TearDown() override {
    cleanup_browser_runtimes();
    BrowserRuntimeControl::TearDown();
  }

  testing::EnvGuard env;
};

TEST_F(BrowserRuntimeStart, ACleanupDuringAStartRecordsTheCancellation) {
  // The double writes the launch's options as its browser begins to launch, and then takes 2 s.
  const fs::path launched = tmp / "launched.json";
  env.set("CAMOUFOX_DOUBLE_PLAN", Json{{"launch_delay_seconds", 2}, {"record_launch", launched.string()}}.dump());
  // The mode "x" is not a known one. The record checked at the end shows that it was taken as
  // stealth headless.
  const auto started = browser_mcp_start(app, [] { return ok(); }, {.session_id = "rc-cancel", .mode = "x"});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["status"], "starting");
  // The file appears when the launch begins, which leaves the 2 s delay for the cleanup to strike.
  // Cleaning up earlier could miss the launch altogether. The wait is limited to about 30 s.
  for (int i = 0; i < 3000 && !fs::exists(launched); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(launched)) << "the bridge never began to launch its browser";
  cleanup_browser_runtimes();
  std::optional<BrowserStartupState> record;
  // The start's own thread writes the failure some time after the cleanup returns, so the record
  // is polled.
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
  // No browser mode is given, which selects Camoufox. The session id comes from the managed id and
  // the board, "velkor-managed-b1", without the worker's id.
  const Json settings{{"boardId", "b1"}};
  const auto backend = ensure_worker_browser_session_started(app, "w1", settings);
  ASSERT_TRUE(backend.ok()) << backend.error();
  EXPECT_EQ(*backend, kBackendCamoufox);
  const auto live = camoufox_bridge::get_status("velkor-managed-b1");
  ASSERT_TRUE(live.running);
  // The worker's start hands its result straight to the caller, so nothing is recorded even though
  // the browser is live.
  EXPECT_FALSE(browser_startup_state("velkor-managed-b1"));
  // Live already: the same bridge stays.
  ASSERT_TRUE(ensure_worker_browser_session_started(app, "w1", settings).ok());
  // An unchanged process id proves that the bridge was kept and not restarted.
  EXPECT_EQ(camoufox_bridge::get_status("velkor-managed-b1").pid, live.pid);
}

// Personal Chrome with the recording fake chrome-devtools-mcp in the resource layout.
class PersonalChromeRuntimeControl : public BrowserRuntimeControl {
 protected:
  void SetUp() override {
    BrowserRuntimeControl::SetUp();
    env.set("VELKOR_RESOURCE_DIR", (fs::path(VELKOR_TESTS_DIR) / "browser/doubles/personal_chrome").string());
    // The fake writes its process id here, which lets the tests count launches and follow the
    // child.
    env.set("FAKE_CDM_PID_FILE", (tmp / "pids").string());
    // Switches that change how the fake behaves. They are cleared so that a test sees only those
    // it sets itself.
    for (const char* name :
         {"FAKE_CDM_LOG", "FAKE_CDM_SILENT", "FAKE_CDM_EXIT_ON", "FAKE_CDM_INIT_DELAY_MS", "FAKE_CDM_HELPER"}) {
      env.unset(name);
    }
  }
  void TearDown() override {
    cleanup_browser_runtimes();
    BrowserRuntimeControl::TearDown();
  }

  // One entry for each child launched so far, so the size tells whether a second one was started.
  // A file not yet written gives an empty list.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(tmp / "pids");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }

  // Waits up to about 20 s for the process to disappear or become a zombie, which has ended but
  // not been reaped.
  static bool gone(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat;
      // The state letter stands two characters after the last closing bracket. Searching from the
      // end matters because the program name in brackets may itself contain blanks or brackets: in
      // "41 (a) b) S 1" it finds "S".
      if (!std::getline(in, stat) || stat.substr(stat.rfind(')') + 2, 1) == "Z") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The status of the id once it no longer says "starting" (bounded: a hang fails the test).
  Json settled_status(const std::string& id) {
    Json status;
    for (int i = 0; i < 2000; ++i) {
      status = *browser_mcp_status(id);
      if (status["status"] != kStartupStarting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After about 20 s this still says "starting", and the caller's comparison then fails.
    return status;
  }

  testing::EnvGuard env;
};

// The fields that start and status replies share. A start adds "ok", and the status of a live
// child adds "mcpPort".
Json personal_chrome_reply(bool running, std::string_view status, const Json& pid) {
  return Json{{"backend", kBackendPersonalChrome},
              {"cdpEndpoint", nullptr},
              {"launchedByVelkor", false},
              {"mode", kModeUserChrome},
              {"pid", pid},
              {"running", running},
              {"status", status}};
}

TEST_F(PersonalChromeRuntimeControl, AStartBeginsOnItsThreadAndStatusThenReportsTheLiveChild) {
  Json starting = personal_chrome_reply(false, "starting", nullptr);
  starting["ok"] = true;
  EXPECT_EQ(*browser_mcp_start(app, [] { return ok(); }, {.session_id = "rc-pc", .mode = "personal"}), starting);

  const Json status = settled_status("rc-pc");
  ASSERT_EQ(pids().size(), 1u);
  // The reported process id must be the one the fake wrote about itself.
  Json active = personal_chrome_reply(true, "active", pids().front());
  active["mcpPort"] = nullptr;
  EXPECT_EQ(status, active);
  // The "starting" record is gone once the child is live, so the status now comes from the child.
  EXPECT_FALSE(browser_startup_state("rc-pc"));

  // Live already: answered at once with the same child.
  Json live = personal_chrome_reply(true, "active", pids().front());
  live["ok"] = true;
  // Another mode and auto-connect are asked for, yet the answer still describes the running Chrome
  // session.
  EXPECT_EQ(*browser_mcp_start(app, [] { return ok(); },
                               {.session_id = "rc-pc", .mode = "stealth-headless", .auto_connect = true}),
            live);
  EXPECT_EQ(pids().size(), 1u);

  ASSERT_TRUE(browser_mcp_stop(app, "rc-pc").ok());
  // The stop has to end the process as well as forget the session.
  EXPECT_TRUE(gone(pids().front()));
  EXPECT_EQ(*browser_mcp_status("rc-pc"), stopped_status());
}

TEST_F(PersonalChromeRuntimeControl, AFailedStartIsRecordedAndAWorkerStartAnswersTheSameText) {
  // Neither the resource folder nor the search path leads to a program now, so the launch fails
  // with the system's "No such file or directory".
  env.set("VELKOR_RESOURCE_DIR", (tmp / "empty").string());
  env.set("PATH", (tmp / "empty-bin").string());
  const std::string text =
      "Failed to start MCP server 'Chrome DevTools MCP auto-connect': No such file or directory. Open Google Chrome "
      "first and enable chrome://inspect/#remote-debugging before selecting Personal Chrome.";
  ASSERT_TRUE(browser_mcp_start(app, [] { return ok(); }, {.mode = "user-chrome"}).ok());
  // The start was given no session id, and its record is found under "default".
  const Json status = settled_status("default");
  EXPECT_EQ(status["status"], kStartupFailed);
  EXPECT_EQ(status["error"], text);
  EXPECT_EQ(status["backend"], kBackendPersonalChrome);
  // The worker's start reports the same failure as its own error, where the front end's start had
  // returned success.
  const auto worker = ensure_worker_browser_session_started(app, "w1", Json{{"browserMode", "personal"}});
  ASSERT_FALSE(worker.ok());
  EXPECT_EQ(worker.error(), text);
}

TEST_F(PersonalChromeRuntimeControl, AWorkerWithPersonalChromeStartsItsOwnSession) {
  // The mode is recognised whatever its case.
  const Json settings{{"browserMode", "USER-CHROME"}};
  const auto backend = ensure_worker_browser_session_started(app, "w-pc", settings);
  ASSERT_TRUE(backend.ok()) << backend.error();
  EXPECT_EQ(*backend, kBackendPersonalChrome);
  const std::string id = worker_browser_session_id("w-pc", settings);
  ASSERT_EQ(pids().size(), 1u);
  // For a live session the auto-connect status is the child's process id.
  EXPECT_EQ(browser_autoconnect_status(id), static_cast<std::uint32_t>(pids().front()));
  EXPECT_FALSE(browser_startup_state(id));
  // Live already: kept.
  ASSERT_TRUE(ensure_worker_browser_session_started(app, "w-pc", settings).ok());
  EXPECT_EQ(pids().size(), 1u);
}

TEST_F(PersonalChromeRuntimeControl, AStopDuringAStartLeavesNoChildAndNoRecord) {
  // Holds the child in its initialisation for a second. The loop below waits until the child
  // exists, so the stop falls between launch and readiness.
  env.set("FAKE_CDM_INIT_DELAY_MS", "1000");
  ASSERT_TRUE(browser_mcp_start(app, [] { return ok(); }, {.session_id = "rc-stop", .mode = "personal"}).ok());
  for (int i = 0; i < 2000 && pids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pids().size(), 1u);
  ASSERT_TRUE(browser_mcp_stop(app, "rc-stop").ok());
  EXPECT_TRUE(gone(pids().front()));
  // The start thread, withdrawn, records nothing after the stop: read once it has ended.
  for (int i = 0; i < 6000 && browser_starts_running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked only after the start threads have ended. An earlier look could pass and still miss a
  // record written late.
  ASSERT_EQ(browser_starts_running(), 0u);
  EXPECT_EQ(*browser_mcp_status("rc-stop"), stopped_status());
  EXPECT_FALSE(autoconnect_session_registered("rc-stop"));
}

}  // namespace
}  // namespace velkor::browser
