/*
 * Drives real shells in pseudo-terminals through the console commands and checks what the fake
 * shell records: streamed output, session events and error texts. A session is started on a board,
 * written to or resized, and ends by a stop call or by its child's exit. Output and exits arrive
 * asynchronously, so the tests poll for them, while effects of a stop call are checked as soon as
 * it returns. The fixture's app, manager and temporary home are shared by the steps of a test.
 */
#include "console/console_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "console/console_commands.h"
#include "os/async_runtime.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal_events.h"

namespace velkor::console {
namespace {

using testing::eventually;
using testing::streamed_text;

// Members are destroyed in reverse order, so the app goes first and the temporary folder last. The
// folder also has to be declared before the shell, which is built from its path.
class Terminals : public ::testing::Test {
 protected:
  Terminals() {
    std::filesystem::create_directories(tmp / "zdot");
    // With no startup file at all, zsh opens its new-user dialog and waits for keys. An empty one
    // prevents that, and the two variables below keep the developer's own startup files out.
    testing::put(tmp / "zdot" / ".zshrc", "");
    env.set("ZDOTDIR", (tmp / "zdot").string());
    env.set("HOME", tmp.path().string());
    app.state().manage(std::make_shared<ConsoleManager>());
  }
  ConsoleManager& manager() { return app.state().get<ConsoleManager>(); }
  std::string text(const std::string& id) { return streamed_text(*shell, id); }
  // Returns a null JSON value after a failed start, so the caller goes on with an empty id and its
  // later checks fail as well.
  Json start(const std::optional<std::string>& shell_name, const std::optional<std::string>& command = std::nullopt,
             const std::string& board = "b1") {
    auto r = console_start(app, board, {.shell = shell_name, .command = command});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : Json();
  }

  testing::TempDir tmp;
  testing::EnvGuard env;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(Terminals, StartStreamsOutputAndSessionEventsInEveryShell) {
  for (const char* name : {"zsh", "bash", "sh"}) {
    SCOPED_TRACE(name);
    const Json value = start(std::string(name));
    const std::string id = value.value("id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("term-[0-9]+-[0-9]+"))) << id;
    EXPECT_EQ(value["status"], "running");
    EXPECT_EQ(value["title"], "Terminal");
    EXPECT_EQ(value["shell"], name);
    EXPECT_EQ(value["cwd"], tmp.path().string());
    EXPECT_TRUE(value["ownerAgentId"].is_null());
    // Pins the number of fields, so a field added to or dropped from the session value shows up
    // here.
    EXPECT_EQ(value.size(), 14u);
    EXPECT_FALSE(testing::session_events(*shell, id).empty());

    // The typed text is echoed too, but as h""i-$((40+2)), so "hi-42" can come only from the shell
    // that ran it. No id is given: the board's one session is meant.
    ASSERT_TRUE(console_write(app, "b1", std::nullopt, "echo h\"\"i-$((40+2))\n").ok());
    EXPECT_TRUE(eventually([&] { return text(id).find("hi-42") != std::string::npos; })) << text(id);

    std::uint64_t last = 0;
    for (const auto& e : testing::data_events(*shell, id)) {
      // Starting from 0, this requires the first number to be at least 1 and later ones to rise
      // strictly.
      EXPECT_GT(e["seq"].get<std::uint64_t>(), last);
      last = e["seq"].get<std::uint64_t>();
      EXPECT_EQ(e["boardId"], "b1");
      EXPECT_TRUE(e["ownerAgentId"].is_null());
    }
    // Leaves the board without a session, so that the write without an id in the next round can
    // only reach the new shell.
    ASSERT_TRUE(console_stop(app, "b1", id, std::nullopt).ok());
  }
}

TEST_F(Terminals, ResizeIsWhatTheChildSees) {
  const std::string id = start(std::string("sh")).value("id", "");
  ASSERT_TRUE(console_resize(app, "b1", id, 100, 40).ok());
  ASSERT_TRUE(console_write(app, "b1", id, "echo size=$(stty size)\n").ok());
  // The call takes columns before rows and stty prints rows before columns, so 100 by 40 reads
  // back as "40 100".
  EXPECT_TRUE(eventually([&] { return text(id).find("size=40 100") != std::string::npos; })) << text(id);

  // A zero size, as a hidden terminal view might report, is accepted and not treated as an error.
  ASSERT_TRUE(console_resize(app, "b1", id, 0, 0).ok());
  EXPECT_EQ(console_resize(app, "b2", id, 80, 24).error(), "Console session " + id + " does not belong to board b2");
  EXPECT_EQ(console_resize(app, "b1", "nope", 80, 24).error(), "Console session nope not found for board b1");
}

TEST_F(Terminals, StopEmitsKilledLineAndFinalValue) {
  const std::string id = start(std::string("bash")).value("id", "");
  EXPECT_EQ(console_stop(app, "b2", id, std::nullopt).error(), "Console session not found for board b2");
  // Blanks around the id are trimmed, and the status below is "killed" even though the signal
  // asked for is SIGINT.
  ASSERT_TRUE(console_stop(app, "b1", "  " + id + " ", std::string("SIGINT")).ok());
  // Read without polling: the closing line and the final event must be out before the stop call
  // returns.
  EXPECT_EQ(streamed_text(*shell, id, "system"), "\r\n[terminal:" + id + "] killed\r\n");
  const auto events = testing::session_events(*shell, id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "killed");
  EXPECT_TRUE(events.back()["endedAt"].is_number());
  EXPECT_EQ(console_list(app, std::nullopt).value(), Json::array());
  EXPECT_EQ(console_stop(app, "b1", id, std::nullopt).error(), "Console session not found for board b1");
  EXPECT_EQ(console_write(app, "b1", std::nullopt, "x").error(), "Console session not found for board b1");
}

TEST_F(Terminals, ChildExitEndsTheSessionWithItsCode) {
  struct Case {
    const char* command;
    const char* status;
    int code;
  };
  for (const Case c : {Case{"exit 0", "exited", 0}, Case{"exit 2", "failed", 2}}) {
    SCOPED_TRACE(c.command);
    const std::string id = start(std::string("sh"), std::string(c.command)).value("id", "");
    // The child ends on its own, so the final event is awaited. A code of 0 counts as "exited" and
    // 2 as "failed".
    EXPECT_TRUE(eventually([&] {
      const auto ev = testing::session_events(*shell, id);
      return !ev.empty() && ev.back()["status"] == c.status;
    }));
    const std::string closing = "\r\n[terminal:" + id + "] exited code=" + std::to_string(c.code) + "\r\n";
    // No polling here, which means the closing line has to be sent before the final session event
    // awaited above.
    EXPECT_EQ(streamed_text(*shell, id, "system"), closing);
    const auto final_value = testing::session_events(*shell, id).back();
    EXPECT_EQ(final_value["exitCode"], c.code);
    EXPECT_EQ(final_value["title"], c.command);
    EXPECT_GE(final_value["transcriptBytes"].get<std::uint64_t>(), closing.size());
    // Removal from the list may come a little after the final event, so it is awaited on its own;
    // only then must a write find no session.
    EXPECT_TRUE(eventually([&] { return console_list(app, "b1").value().empty(); }));
    EXPECT_EQ(write_console_session(manager(), id, "x").error(), "Console session " + id + " not found");
  }
}

TEST_F(Terminals, MegabyteWriteIntoCatCompletes) {
  // Echo off: the terminal may drop echoed characters when its output backs up, but never what cat
  // writes, so cat's copy alone shows that the whole input went through.
  const std::string id = start(std::string("sh"), std::string("stty -echo; echo ready; exec cat")).value("id", "");
  ASSERT_TRUE(eventually([&] { return text(id).find("ready") != std::string::npos; }));
  // Lines of 1024 bytes stay below the 4096 that a Linux terminal keeps of one line while it waits
  // for the line end; 1024 of them make the mebibyte.
  std::string line(1023, 'x');
  line += '\n';
  std::string big;
  while (big.size() < (1u << 20)) big += line;
  auto written = console_write(app, "b1", id, big);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(eventually([&] { return manager().find(id)->transcript_bytes.load() >= big.size(); }))
      << manager().find(id)->transcript_bytes.load() << " bytes came back";
}

TEST_F(Terminals, StalledChildDoesNotFreezeTheRegistry) {
  // A child that never reads: the write gives up after its stall limit, and the registry stays
  // usable meanwhile.
  const std::string id =
      start(std::string("sh"), std::string("stty raw -echo; echo ready; exec sleep 60")).value("id", "");
  // "ready" is printed after stty has run, so the write meets a terminal already in raw mode.
  ASSERT_TRUE(eventually([&] { return text(id).find("ready") != std::string::npos; }));
  std::string big(1 << 20, 'y');
  auto written = console_write(app, "b1", id, big);
  EXPECT_EQ(written.error(), "Failed to write to PTY: timed out waiting for the terminal to accept input");
  // The failed write does not end the session: its child still sleeps and it stays listed.
  EXPECT_EQ(console_list(app, "b1").value().size(), 1u);
}

TEST_F(Terminals, GuardrailRefusesBeforeLookingUp) {
  // The id does not exist, yet the refusal is about the command, so the text must be checked
  // before the session is looked up.
  const auto refused = write_console_session(manager(), "missing", "rm -rf /");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Command blocked by security policy (", 0), 0u) << refused.error();
  const auto start_refused = console_start(app, "b1", {.command = "rm -rf /"});
  EXPECT_EQ(start_refused.error(), refused.error());
  // The name is trimmed and lower-cased before it is judged, which is why " Fish " comes back as
  // 'fish'.
  EXPECT_EQ(console_start(app, "b1", {.shell = " Fish "}).error(),
            "Unsupported shell 'fish'. Use one of: cmd, powershell, pwsh, bash, zsh, sh.");
}

TEST_F(Terminals, StopForOwnerStopsOnlyThatWorkersSessions) {
  auto mine = console_start(app, "b1", {.shell = "sh", .title = "t", .owner_agent_id = "w1"});
  auto other = console_start(app, "b1", {.shell = "sh"});
  ASSERT_TRUE(mine.ok() && other.ok());
  EXPECT_EQ(mine.value()["title"], "t");
  EXPECT_EQ(mine.value()["ownerAgentId"], "w1");
  // This worker owns nothing, so the call must leave both sessions alone; the session without an
  // owner must survive the next call too.
  stop_console_sessions_for_owner(app, "w2");
  stop_console_sessions_for_owner(app, "w1");
  const std::string id = mine.value()["id"];
  EXPECT_EQ(streamed_text(*shell, id, "system"), "\r\n[terminal:" + id + "] killed with worker stop\r\n");
  const auto listed = console_list(app, std::nullopt).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], other.value()["id"]);
}

}  // namespace
}  // namespace velkor::console
