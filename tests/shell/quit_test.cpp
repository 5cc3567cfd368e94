#include "shell/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "browser/runtime.h"
#include "console/console_commands.h"
#include "console/console_manager.h"
#include "os/async_runtime.h"
#include "router/quit_commands.h"
#include "router/router.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal_events.h"

namespace velkor::shell {
namespace {

using namespace std::chrono_literals;

// The handshake's state as a fresh process has it.
void reset_quit_state() {
  router::QUIT_REQUEST_IN_PROGRESS.store(false);
  router::QUIT_REQUEST_SEQUENCE.store(1);
  router::ACTIVE_QUIT_REQUEST.store(0);
  router::ACKNOWLEDGED_QUIT_REQUEST.store(0);
}

class QuitHandshake : public ::testing::Test {
 protected:
  void SetUp() override { reset_quit_state(); }
  void TearDown() override { reset_quit_state(); }

  std::vector<Json> quit_events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell->events()) {
      if (name == kQuitRequestedEvent) out.push_back(payload);
    }
    return out;
  }

  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(QuitHandshake, OneRequestPerProcessAnnouncedWithItsIdAndDeadline) {
  // A stale acknowledgement from nowhere must not count for the new request.
  router::ACKNOWLEDGED_QUIT_REQUEST.store(1);
  std::promise<std::uint64_t> waited;
  std::atomic<int> waiters{0};
  request_graceful_tray_quit(app, [&](app::App&, std::uint64_t id) {
    if (waiters.fetch_add(1) == 0) waited.set_value(id);
  });
  // A waiter handed to a thread lives on with it; one that was dropped is gone once the call
  // returns. The token shows which: only this test holds it afterwards.
  const auto token = std::make_shared<int>(0);
  request_graceful_tray_quit(app, [&waiters, token](app::App&, std::uint64_t) { waiters.fetch_add(1); });
  EXPECT_EQ(token.use_count(), 1);

  auto id = waited.get_future();
  ASSERT_EQ(id.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(id.get(), 1u);
  const auto events = quit_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_lossy(events[0]), R"({"deadlineMs":3000,"requestId":1})");
  EXPECT_TRUE(router::QUIT_REQUEST_IN_PROGRESS.load());
  EXPECT_EQ(router::ACTIVE_QUIT_REQUEST.load(), 1u);
  EXPECT_EQ(router::ACKNOWLEDGED_QUIT_REQUEST.load(), 0u);
  EXPECT_EQ(router::QUIT_REQUEST_SEQUENCE.load(), 2u);
  EXPECT_EQ(waiters.load(), 1);
}

TEST_F(QuitHandshake, TheWaiterLeavesOnTheFrontEndsAcknowledgementOnly) {
  std::promise<bool> outcome;
  request_graceful_tray_quit(
      app, [&](app::App&, std::uint64_t id) { outcome.set_value(wait_for_quit_acknowledgement(id)); });
  auto acknowledged = outcome.get_future();

  const auto ack = [&](std::uint64_t id) {
    auto out = router::desktop_invoke_sync(app, {"app.acknowledgeQuit", Json{{"requestId", id}}});
    EXPECT_TRUE(out.ok());
    return out.ok() ? out->value("ok", false) : false;
  };
  EXPECT_FALSE(ack(2));
  EXPECT_FALSE(ack(0));
  // The wrong ids did not end the wait (well within the 3-second deadline).
  EXPECT_EQ(acknowledged.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(ack(1));
  ASSERT_EQ(acknowledged.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(acknowledged.get());
}

TEST_F(QuitHandshake, WithoutAnAcknowledgementTheWaitEndsAtTheLimit) {
  router::ACTIVE_QUIT_REQUEST.store(4);
  router::ACKNOWLEDGED_QUIT_REQUEST.store(3);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_quit_acknowledgement(4, 60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
}

// The pid of a live process whose command line is exactly `sleep {marker}`.
std::optional<pid_t> find_sleep(const std::string& marker) {
  const std::string wanted = std::string("sleep") + '\0' + marker + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read (other tests run beside this one) reads as empty.
    if (testing::slurp(entry.path() / "cmdline") == wanted) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

class HostExit : public QuitHandshake {
 protected:
  HostExit() {
    std::filesystem::create_directories(tmp / "zdot");
    testing::put(tmp / "zdot" / ".zshrc", "");
    env.set("ZDOTDIR", (tmp / "zdot").string());
    env.set("HOME", tmp.path().string());
    app.state().manage(std::make_shared<console::ConsoleManager>());
  }
  testing::EnvGuard env;
};

TEST_F(HostExit, EndsTerminalsThatIgnoreTermAndBrowserRuntimesBeforeTheExit) {
  const std::string marker = std::to_string(7300000 + ::getpid() % 100000);
  auto started = console::console_start(app, "b1", {.shell = "bash"});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(console::console_write(app, "b1", std::nullopt, "trap \"\" HUP TERM; sleep " + marker + "\n").ok());
  ASSERT_TRUE(testing::eventually([&] { return find_sleep(marker).has_value(); }));
  std::atomic<bool> browser_ended{false};
  ASSERT_TRUE(browser::register_browser_bridge("quit-bridge", [&] { browser_ended.store(true); }));

  // The fake shell's exit throws where the real one ends the process.
  try {
    end_host(app, 0);
    ADD_FAILURE() << "end_host returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "exit 0");
  }
  EXPECT_TRUE(browser_ended.load());
  EXPECT_TRUE(app.state().get<console::ConsoleManager>().sessions_of(std::nullopt).empty());
  // Killed, not merely asked: the trap keeps TERM and HUP away from it.
  EXPECT_TRUE(testing::eventually([&] { return !find_sleep(marker); }, 5s));
}

}  // namespace
}  // namespace velkor::shell
