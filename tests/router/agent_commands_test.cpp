/*
 * Drives the agent commands through desktop_invoke_sync against an app rooted in a temporary
 * directory, and checks both the answers and the files under runtime/agents. A saved state becomes
 * a JSON file named after the agent's id; loading returns that document, logs are read out of its
 * history member, and the active list is gathered from the whole directory. Some tests write files
 * there directly, to put content in place that agent.saveState would not produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/async_runtime.h"
#include "router/router.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

using testing::slurp;

class AgentCommands : public ::testing::Test {
 protected:
  // Must stay declared before app and agents, whose initialisers use its path; destruction runs in
  // reverse, so the app goes before this object.
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path agents = tmp / "runtime/agents";

  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
  void save(const std::string& id, const Json& state) {
    const auto out = call("agent.saveState", Json{{"agentId", id}, {"state", state}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, (Json{{"ok", true}}));
  }
};

TEST_F(AgentCommands, PayloadRefusals) {
  struct Case {
    const char* command;
    Json payload;
    const char* error;
  };
  // The id is checked before the state, and a payload that is no object counts as having no id. A
  // number or null for agentId is missing, while a string that is blank, is .. or holds a slash or
  // backslash is invalid.
  const Case cases[] = {
      {"agent.saveState", Json::object(), "Missing agentId."},
      {"agent.saveState", Json{{"agentId", 7}, {"state", 1}}, "Missing agentId."},
      {"agent.saveState", Json{{"agentId", "a"}}, "Missing agent state."},
      {"agent.saveState", Json::array({"a", 1}), "Missing agentId."},
      {"agent.saveState", Json{{"agentId", "../a"}, {"state", 1}}, "Invalid agentId."},
      {"agent.saveState", Json{{"agentId", ".."}, {"state", 1}}, "Invalid agentId."},
      {"agent.saveState", Json{{"agentId", ""}, {"state", 1}}, "Invalid agentId."},
      {"agent.saveState", Json{{"agentId", " "}, {"state", 1}}, "Invalid agentId."},
      {"agent.loadState", Json{{"agentId", "\t"}}, "Invalid agentId."},
      {"agent.loadState", nullptr, "Missing agentId."},
      {"agent.loadState", Json{{"agentId", "a/b"}}, "Invalid agentId."},
      {"agent.getLogs", Json{{"agentId", nullptr}}, "Missing agentId."},
      {"agent.getLogs", Json{{"agentId", "a\\b"}}, "Invalid agentId."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.payload.dump()));
    const auto out = call(c.command, c.payload);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  // A refused save must leave no file behind: ../a would land beside the agents directory, the row
  // without a state would leave a.json, and the empty id would give .json.
  EXPECT_FALSE(std::filesystem::exists(tmp / "runtime/a.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "runtime/agents/a.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "runtime/agents/.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "runtime/agents/ .json"));
}

TEST_F(AgentCommands, StatesRoundTripAndLogsComeFromHistory) {
  struct Case {
    const char* name;
    Json state;
    Json logs;
  };
  // History is handed back as stored, even when it is text or null; an absent history, or a state
  // that is no object, gives an empty list. A state of null can be saved, unlike the missing one
  // refused above.
  const Case cases[] = {
      {"object with history", Json::parse(R"({"status":"idle","history":[{"role":"user","text":"hi"}]})"),
       Json::parse(R"([{"role":"user","text":"hi"}])")},
      {"history as text", Json{{"history", "plain log"}}, "plain log"},
      {"history null", Json{{"history", nullptr}}, nullptr},
      {"no history", Json{{"status", "done"}}, Json::array()},
      {"null state", nullptr, Json::array()},
      {"array state", Json::array({1, 2}), Json::array()},
      {"memories not a list", Json{{"memories", {{"id", "m"}}}}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one id, so a save must replace the whole document; otherwise the history of
    // one row would show up in the logs of a later one.
    save("agent-1", c.state);
    EXPECT_EQ(slurp(agents / "agent-1.json"), c.state.dump());  // compact, keys sorted
    const auto loaded = call("agent.loadState", Json{{"agentId", "agent-1"}});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, c.state);
    const auto logs = call("agent.getLogs", Json{{"agentId", "agent-1"}});
    ASSERT_TRUE(logs.ok()) << logs.error();
    EXPECT_EQ(*logs, c.logs);
  }
}

TEST_F(AgentCommands, AnAgentNeverSavedHasNoStateAndNoLogs) {
  const auto loaded = call("agent.loadState", Json{{"agentId", "ghost"}});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->is_null());
  const auto logs = call("agent.getLogs", Json{{"agentId", "ghost"}});
  ASSERT_TRUE(logs.ok()) << logs.error();
  EXPECT_EQ(*logs, Json::array());
}

TEST_F(AgentCommands, ADamagedStateFailsLoadAndLogs) {
  testing::put(agents / "broken.json", "{\"status\":");
  for (const char* command : {"agent.loadState", "agent.getLogs"}) {
    const auto out = call(command, Json{{"agentId", "broken"}});
    ASSERT_FALSE(out.ok()) << command;
    // rfind with position 0 can match only at the start, so this pins the prefix and path and
    // leaves the parser's own wording open.
    EXPECT_EQ(out.error().rfind("Failed to parse " + (agents / "broken.json").string() + ": ", 0), 0u) << out.error();
  }
}

TEST_F(AgentCommands, ListActiveKeepsTheFourWorkingStatusesOnly) {
  struct Case {
    const char* id;
    Json state;
    bool listed;
  };
  // The status must match exactly in case and spacing, as a string at the top level of an object.
  // The extra n in a-thinking shows that the whole state is listed, not only its status.
  const Case cases[] = {
      {"a-active", {{"status", "active"}}, true},
      {"a-thinking", {{"status", "thinking"}, {"n", 1}}, true},
      {"a-waiting", {{"status", "waiting"}}, true},
      {"a-idle", {{"status", "idle"}}, true},
      {"a-capital", {{"status", "Active"}}, false},
      {"a-done", {{"status", "done"}}, false},
      {"a-spaced", {{"status", " idle"}}, false},
      {"a-number", {{"status", 1}}, false},
      {"a-none", Json::object(), false},
      {"a-null", nullptr, false},
      {"a-array", Json::array({Json{{"status", "active"}}}), false},
  };
  for (const auto& c : cases) save(c.id, c.state);
  // Files that are not agent states: one named ".json" (no extension, and no id could write it),
  // another extension, a capitalised one, a write in progress, an empty file.
  testing::put(agents / ".json", R"({"status":"active","hidden":true})");
  testing::put(agents / "upper.JSON", R"({"status":"active","upper":true})");
  testing::put(agents / "notes.txt", R"({"status":"active"})");
  testing::put(agents / ".x.json.1.2.3.tmp", R"({"status":"active"})");
  // Whitespace alone is skipped rather than treated as damage, unlike the cut-off JSON in the next
  // test.
  testing::put(agents / "blank.json", "  \n");

  const auto out = call("agent.listActive");
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<Json> expected;
  for (const auto& c : cases) {
    if (c.listed) expected.push_back(c.state);
  }
  std::vector<Json> got(out->begin(), out->end());
  // Order is not part of the check, so both lists are sorted by their text; comparing them whole
  // still catches an extra, missing or repeated state.
  auto by_dump = [](const Json& a, const Json& b) { return a.dump() < b.dump(); };
  std::sort(expected.begin(), expected.end(), by_dump);
  std::sort(got.begin(), got.end(), by_dump);
  EXPECT_EQ(got, expected);
}

TEST_F(AgentCommands, ListActiveIsEmptyWithoutStatesAndFailsOnOneDamagedFile) {
  const auto empty = call("agent.listActive", Json{{"ignored", true}});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, Json::array());

  save("fine", Json{{"status", "active"}});
  testing::put(agents / "broken.json", "[1,");
  const auto out = call("agent.listActive");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("Failed to parse " + (agents / "broken.json").string() + ": ", 0), 0u) << out.error();
}

}  // namespace
}  // namespace velkor::router
