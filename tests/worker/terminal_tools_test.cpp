/*
 * Runs the worker's terminal and console tools through the executor and checks both the JSON
 * answer and the text streamed to a fake desktop shell. The commands go to real zsh, bash and sh
 * processes, so those shells must be installed. The fixture lays out a temporary home, workspace,
 * permission file and worker records, and the tests then call tools by name as one of those
 * workers. Sessions live in the ConsoleManager held by the app state, so a call can pick up, list
 * or end what an earlier call in the same test began.
 */
#include "worker/terminal_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "console/console_commands.h"
#include "console/console_manager.h"
#include "console/persistent_shell.h"
#include "os/async_runtime.h"
#include "router/router.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal_events.h"
#include "worker/executor.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

class TerminalTools : public ::testing::Test {
 protected:
  // zsh reads its startup files from ZDOTDIR, so the developer's own settings stay out of the
  // output. The empty .zshrc matters too: without any startup file, an interactive zsh may open
  // its new-user setup instead of a plain prompt.
  TerminalTools() {
    fs::create_directories(tmp / "zdot");
    testing::put(tmp / "zdot" / ".zshrc", "");
    env.set("ZDOTDIR", (tmp / "zdot").string());
    env.set("HOME", tmp.path().string());
    fs::create_directories(workspace / "sub");
    app.state().manage(std::make_shared<console::ConsoleManager>());
    testing::put(tmp / "runtime" / "permissions.json", Json{{"shell", "granted"}}.dump());
    for (const char* id : {"w1", "w-zsh", "w-bash", "w-sh"}) store_worker(id);
  }
  // All records share manager m1, board b1 and the same workspace. The tests depend on this:
  // relative paths start in the workspace, and worker.stop passes the same three ids.
  void store_worker(const std::string& id) {
    const Json doc = {{"workerId", id},
                      {"managerId", "m1"},
                      {"boardId", "b1"},
                      {"status", "active"},
                      {"workspaceRoot", workspace.string()}};
    testing::put(tmp / "runtime" / "worker-sessions" / (id + ".json"), doc.dump());
  }
  // An error from the executor fails the test here and yields an empty object. A command that
  // merely exits non-zero is still a successful call, with ok=false inside the JSON. Tests that
  // expect an executor error call execute_worker_tool_safely directly.
  Json run(const Json& args, const std::string& worker = "w1", const std::string& tool = "terminal.run") {
    auto r = execute_worker_tool_safely(app, worker, tool, args);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : Json::object();
  }
  console::ConsoleManager& manager() { return app.state().get<console::ConsoleManager>(); }

  // Declaration order matters: workspace, shell and app are initialised from tmp, and destruction
  // runs in reverse, so the app goes first and the directory last.
  testing::TempDir tmp;
  testing::EnvGuard env;
  fs::path workspace = tmp / "ws";
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(TerminalTools, PersistentShellKeepsStateInEveryShell) {
  for (const char* name : {"zsh", "bash", "sh"}) {
    SCOPED_TRACE(name);
    const std::string worker = std::string("w-") + name;
    // Both the directory change and the exported variable survive only if the next call reaches
    // the same shell process.
    const Json first = run({{"command", "cd sub && export VK_FLAVOUR=mint"}, {"shell", name}}, worker);
    EXPECT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["output"], "(no output)");
    EXPECT_EQ(first["persistent"], true);
    EXPECT_EQ(first["shell"], name);
    EXPECT_EQ(first["data"]["terminalSession"]["title"], "Worker Terminal");

    const Json second = run({{"command", "echo \"$PWD:$VK_FLAVOUR\""}, {"shell", name}}, worker);
    EXPECT_EQ(second["output"], (workspace / "sub").string() + ":mint") << second.dump();
    EXPECT_EQ(second["terminal_session_id"], first["terminal_session_id"]);
    EXPECT_EQ(second["exit_code"], 0);

    // The echo of the typed command is hidden once; output equal to its tail is kept.
    const Json hello = run({{"command", "echo hello"}, {"shell", name}}, worker);
    EXPECT_EQ(hello["output"], "hello") << hello.dump();

    // The parentheses confine exit to a subshell, so the persistent shell sees status 3 but stays
    // alive for the next command.
    const Json failed = run({{"command", "(exit 3)"}, {"shell", name}}, worker);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["exit_code"], 3);
    EXPECT_EQ(failed["output"], "Command exited with code 3 and produced no output.");

    // The final newline from printf is trimmed, so "a\nb\n" comes back as "a\nb" beneath the
    // exit-code line.
    const Json printed = run({{"command", "printf 'a\\nb\\n'; (exit 2)"}, {"shell", name}}, worker);
    EXPECT_EQ(printed["output"], "Command exited with code 2.\na\nb") << printed.dump();
  }
}

TEST_F(TerminalTools, ForgedCompletionLineDoesNotEndTheCommandEarly) {
  const Json warm = run({{"command", "true"}, {"shell", "bash"}});
  ASSERT_EQ(warm["exit_code"], 0);
  // Every completion line of the old form that the next few sequence numbers could take.
  const std::uint64_t now = manager().next_seq();
  // With now = 10 this prints the lines for 10 to 210, each claiming exit code 0. Were one of them
  // accepted, the answer would come before the sleep ends and lack finished-late.
  const std::string forged = "for n in $(seq " + std::to_string(now) + " " + std::to_string(now + 200) +
                             "); do echo __QX_DONE_${n}_0; done; sleep 0.3; echo finished-late";
  const Json out = run({{"command", forged}, {"shell", "bash"}});
  EXPECT_EQ(out["exit_code"], 0);
  EXPECT_NE(out["output"].get<std::string>().find("finished-late"), std::string::npos) << out["output"];
}

TEST_F(TerminalTools, TimeOutEndsTheShellAndTheNextCallGetsANewOne) {
  const Json first = run({{"command", "true"}, {"shell", "zsh"}});
  // The limit of 300 ms passes long before sleep 5 ends, so there is no exit status to report and
  // the code is -1.
  const Json slow = run({{"command", "sleep 5"}, {"shell", "zsh"}, {"timeout_ms", 300}});
  EXPECT_EQ(slow["timed_out"], true);
  EXPECT_EQ(slow["ok"], false);
  EXPECT_EQ(slow["exit_code"], -1);
  EXPECT_EQ(slow["output"], std::string("Command timed out after 300ms. ") + TERMINAL_TIMEOUT_HINT);
  const Json next = run({{"command", "echo again"}, {"shell", "zsh"}});
  EXPECT_EQ(next["output"], "again");
  EXPECT_NE(next["terminal_session_id"], first["terminal_session_id"]);
  const auto banner = testing::streamed_text(*shell, slow["terminal_session_id"], "system");
  EXPECT_NE(
      banner.find("\n[agent:w1] terminal.run shell=zsh cwd=" + workspace.string() + " timeout=300ms\n> sleep 5\n"),
      std::string::npos)
      << banner;
}

TEST_F(TerminalTools, OneShotRunsInItsOwnSession) {
  // A bare exit is fine here because this shell serves a single command.
  const Json out = run({{"command", "echo hello; echo err >&2; exit 4"}, {"shell", "sh"}, {"persistent", false}});
  EXPECT_EQ(out["persistent"], false);
  EXPECT_EQ(out["exit_code"], 4);
  // Standard error arrives in the same text as standard output. The line break inside the
  // command's output is a terminal's \r\n, while the exit-code line added in front ends in a plain
  // \n.
  EXPECT_EQ(out["output"], "Command exited with code 4.\nhello\r\nerr") << out.dump();
  EXPECT_FALSE(out.contains("data"));
  const Json quick = run({{"command", "echo hello"}, {"persistent", false}});
  EXPECT_EQ(quick["output"], "hello");
  EXPECT_EQ(quick["ok"], true);
  // Gone from the registry once ended.
  EXPECT_TRUE(eventually([&] { return console::console_list(app, std::nullopt).value().empty(); }));
}

TEST_F(TerminalTools, UnsupportedShellAnswersWithOkFalse) {
  // The name is trimmed and lower-cased before the lookup, so " Fish " is reported as 'fish'. An
  // unknown shell is an ordinary answer with ok=false, whereas a missing command is an executor
  // error.
  const Json out = run({{"command", "ls"}, {"shell", " Fish "}});
  EXPECT_EQ(out, (Json{{"ok", false},
                       {"output", "Unsupported shell 'fish'. Use one of: cmd, powershell, pwsh, bash, zsh, sh."},
                       {"shell", "fish"}}));
  EXPECT_EQ(execute_worker_tool_safely(app, "w1", "terminal.run", Json::object()).error(), "Missing command");
}

TEST_F(TerminalTools, LongRunningCommandIsListedAndEndedByWorkerStop) {
  testing::put(workspace / "log.txt", "first\n");
  // tail -f does not end by itself, so the call answers while it is still running and exit_code is
  // null.
  const Json out = run({{"command", "tail -f log.txt"}, {"shell", "bash"}});
  EXPECT_EQ(out["long_running"], true);
  EXPECT_TRUE(out["exit_code"].is_null());
  EXPECT_FALSE(out.contains("persistent"));
  const std::string id = out["terminal_session_id"];
  const Json listed = run(Json::object(), "w1", "console.list");
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u);
  EXPECT_EQ(listed["data"]["sessions"][0]["id"], id);
  EXPECT_EQ(listed["data"]["sessions"][0]["ownerAgentId"], "w1");
  EXPECT_TRUE(eventually([&] { return testing::streamed_text(*shell, id).find("first") != std::string::npos; }));

  const auto stopped = router::desktop_invoke_sync(
      app,
      router::DesktopInvokeRequest{"worker.stop", Json{{"workerId", "w1"}, {"managerId", "m1"}, {"boardId", "b1"}}});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // No polling here: the session must already be unlisted when worker.stop returns.
  EXPECT_EQ(console::console_list(app, std::nullopt).value(), Json::array());
  EXPECT_EQ(testing::streamed_text(*shell, id, "system"), "\r\n[terminal:" + id + "] killed with worker stop\r\n");
}

TEST_F(TerminalTools, CancelCompletesTheWaitingCommandWithMinusOne) {
  // Starting the session first gives the main thread an id to poll before the second thread
  // begins.
  const Json warm = run({{"command", "true"}, {"shell", "bash"}});
  const std::string id = warm["terminal_session_id"];
  auto waiting = std::async(std::launch::async, [&] { return run({{"command", "sleep 30"}, {"shell", "bash"}}); });
  // Cancelling before the command is pending would leave nothing waiting to be completed.
  ASSERT_TRUE(eventually([&] { return manager().has_pending_command(id); }));
  // A blank id counts as none given, so the worker's active session is chosen.
  const Json cancelled = run(Json{{"sessionId", "   "}}, "w1", "terminal.cancel");
  EXPECT_EQ(cancelled["output"], "Cancelled terminal session " + id + ".");
  EXPECT_EQ(cancelled["exit_code"], -1);
  EXPECT_EQ(cancelled["shell"], "bash");
  const Json finished = waiting.get();
  EXPECT_EQ(finished["exit_code"], -1);
  // A timeout also gives -1, so this flag is what tells the two endings apart.
  EXPECT_EQ(finished["timed_out"], false);
  EXPECT_EQ(execute_worker_tool_safely(app, "w1", "terminal.cancel", Json::object()).error(),
            "No active terminal session for worker w1.");
}

TEST_F(TerminalTools, CancelActsOnlyOnTheWorkersOwnBoard) {
  auto other = console::console_start(app, "b9", {.shell = "sh"});
  ASSERT_TRUE(other.ok());
  const std::string id = other.value()["id"];
  // The session exists, but on board b9 while w1 belongs to b1. The answer says not found or
  // already stopped, and the session must stay listed.
  const Json refused = run({{"session_id", id}}, "w1", "terminal.cancel");
  EXPECT_EQ(refused, (Json{{"ok", false}, {"output", "Terminal session " + id + " not found or already stopped."}}));
  EXPECT_EQ(console::console_list(app, "b9").value().size(), 1u);
}

TEST_F(TerminalTools, ConsoleToolsDriveTheWorkersBoard) {
  const Json started = run({{"shell", "sh"}, {"title", " mine "}}, "w1", "console.start");
  const std::string id = started["data"]["sessionId"];
  EXPECT_EQ(started["output"], "Terminal session " + id + " started for board b1.");
  EXPECT_EQ(started["data"]["terminalSession"]["ownerAgentId"], "w1");
  EXPECT_EQ(started["data"]["terminalSession"]["title"], "mine");

  // With no session id the write goes to the board's session, and the answer shows sessionId as
  // null rather than the one used.
  const Json wrote = run({{"data", "echo size=$(stty size)\n"}}, "w1", "console.write");
  EXPECT_EQ(wrote["data"], (Json{{"boardId", "b1"}, {"sessionId", nullptr}}));
  EXPECT_EQ(execute_worker_tool_safely(app, "w1", "console.write", Json::object()).error(), "Missing data");

  // The column count is cut to 16 bits: 65617 - 65536 = 81.
  const Json resized = run({{"session_id", id}, {"cols", 65617}, {"rows", 30}}, "w1", "console.resize");
  EXPECT_EQ(resized["output"], "Resized terminal session " + id + " to 81x30.");
  // 80.0 is a floating-point JSON number, and only integers count, so it is treated as absent.
  EXPECT_EQ(execute_worker_tool_safely(app, "w1", "console.resize", {{"session_id", id}, {"cols", 80.0}}).error(),
            "Missing cols");
  run({{"data", "echo now=$(stty size)\n"}}, "w1", "console.write");
  // stty prints rows before columns, hence 30 81 for 81x30. The echoed input still holds the
  // unexpanded $(stty size), so only real output can match.
  EXPECT_TRUE(eventually([&] { return testing::streamed_text(*shell, id).find("now=30 81") != std::string::npos; }));

  const Json stopped = run(Json::object(), "w1", "console.stop");
  EXPECT_EQ(stopped["output"], "Terminal session stopped for board b1.");
  EXPECT_EQ(run(Json::object(), "w1", "console.list")["output"], "Found 0 terminal session(s).");
}

}  // namespace
}  // namespace velkor::worker
