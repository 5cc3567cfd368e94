/*
 * Drives the command dispatcher from outside: invoke passes a command to invoke_handler, which
 * reports whether it took the command, and the answer comes back through a RecordingReply. The
 * recorder stores a resolved value under "ok" and a rejection under "error", so one comparison
 * checks both outcome and content. Each test asserts the handled flag before calling get, because
 * get blocks until an answer is delivered.
 */
#include "shell/ipc_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::shell {
namespace {

// Collects the one answer of a call.
class RecordingReply : public app::IpcReply {
 public:
  void resolve(const Json& value) override { answer(Json{{"ok", value}}); }
  void reject(const std::string& error) override { answer(Json{{"error", error}}); }
  // Waits for the answer and moves it out of the future, so it can be called once per reply.
  Json get() { return future_.get(); }

 private:
  // The first answer wins and later ones are dropped. A second set_value on the promise would
  // throw, and the lock keeps two threads from both seeing answered_ as false.
  void answer(Json v) {
    std::lock_guard lock(mu_);
    if (!answered_) promise_.set_value(std::move(v));
    answered_ = true;
  }
  std::mutex mu_;
  bool answered_ = false;
  std::promise<Json> promise_;
  // Must stay below promise_, since members are initialised in declaration order and this one
  // reads it.
  std::future<Json> future_ = promise_.get_future();
};

class IpcCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};

  std::pair<bool, std::shared_ptr<RecordingReply>> invoke(const std::string& command, Json args) {
    auto reply = std::make_shared<RecordingReply>();
    app::IpcCall call{command, std::move(args), reply, "main"};
    return {invoke_handler(app, call), reply};
  }
};

TEST_F(IpcCommands, SurfaceHasTwentyEightDistinctNames) {
  const auto names = ipc_command_names();
  EXPECT_EQ(names.size(), 28u);
  // The set collapses repeats, so a duplicated name fails here even when the total is still 28.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 28u);
}

TEST_F(IpcCommands, UnknownAndUnbuiltCommandsAreNotHandled) {
  EXPECT_FALSE(invoke("foo", Json::object()).first);
  // Differs from the real command only in its capital D, so matching must be case-sensitive.
  EXPECT_FALSE(invoke("Desktop_invoke", Json::object()).first);
}

TEST_F(IpcCommands, DesktopInvokeRunsTheRouterOffTheCallingThread) {
  auto [handled, reply] = invoke("desktop_invoke", Json{{"request", Json::array({"system.arch"})}});
  ASSERT_TRUE(handled);
  EXPECT_EQ(reply->get(), (Json{{"ok", "x86_64"}}));

  auto [handled2, bad] = invoke("desktop_invoke", Json{{"request", Json::array()}});
  ASSERT_TRUE(handled2);
  EXPECT_EQ(bad->get()["error"],
            "invalid args `request` for command `desktop_invoke`: invalid length 0, expected struct "
            "DesktopInvokeRequest with 2 elements");

  auto [handled3, unknown] = invoke("desktop_invoke", Json{{"request", {{"command", "desktop.Watch"}}}});
  ASSERT_TRUE(handled3);
  EXPECT_EQ(unknown->get()["error"], "Unsupported desktop command: desktop.Watch");
}

#ifdef VELKOR_TEST_HOOKS
TEST_F(IpcCommands, BrowserToolResultsGetOkOnlyWhenTheyLackIt) {
  struct Case {
    Json tool_result;
    Json answer;
  };
  const Case cases[] = {
      {Json{{"output", "x"}}, Json{{"ok", true}, {"output", "x"}}},
      {Json{{"ok", false}, {"output", "no"}}, Json{{"ok", false}, {"output", "no"}}},
      {Json{{"ok", "later"}}, Json{{"ok", "later"}}},
      {Json::object(), Json{{"ok", true}}},
      {Json::array({1, 2}), Json::array({1, 2})},
      {nullptr, nullptr},
      {"text", "text"},
  };
  for (const auto& c : cases) {
    auto [handled, reply] = invoke("browser_mcp_call", Json{{"toolName", "test.echo"}, {"args", c.tool_result}});
    ASSERT_TRUE(handled);
    // The outer "ok" comes from RecordingReply, so {"output":"x"} is expected back as
    // {"ok":{"ok":true,"output":"x"}}.
    EXPECT_EQ(reply->get(), (Json{{"ok", c.answer}})) << c.tool_result;
  }
}

TEST_F(IpcCommands, PanickingBrowserToolAnswersOnlyItsOwnCall) {
  auto [handled, reply] = invoke("browser_mcp_call", Json{{"toolName", "test.panic"}, {"args", nullptr}});
  ASSERT_TRUE(handled);
  const std::string text = reply->get()["error"].get<std::string>();
  EXPECT_EQ(text.rfind("Panicked: ", 0), 0u) << text;
  EXPECT_NE(text.find("browser tool panic requested"), std::string::npos) << text;

  // The padded id " s " shows up as "s" in the error, so it is trimmed before the lookup.
  auto [handled2, next] = invoke("browser_mcp_call", Json{{"sessionId", " s "}, {"toolName", "x"}, {"args", 1}});
  ASSERT_TRUE(handled2);
  EXPECT_EQ(next->get(), (Json{{"error", "Camoufox browser session s is not started."}}));
}

TEST_F(IpcCommands, PanickingRouterCallIsAnsweredWithTheRunTimeDescription) {
  auto [handled, reply] = invoke("desktop_invoke", Json{{"request", Json::array({"test.panic"})}});
  ASSERT_TRUE(handled);
  const auto answer = reply->get();
  const std::string text = answer["error"].get<std::string>();
  EXPECT_EQ(text.rfind("desktop_invoke task panicked: ", 0), 0u) << text;
  EXPECT_NE(text.find("test panic requested"), std::string::npos);
}
#endif

}  // namespace
}  // namespace velkor::shell
