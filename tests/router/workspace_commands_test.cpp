#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/async_runtime.h"
#include "router/router.h"
#include "store/bootstrap.h"
#include "store/host_helpers.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

using testing::slurp;

class WorkspaceCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path runtime = tmp / "runtime";
  std::filesystem::path workspaces_file = runtime / "workspaces.json";
  std::filesystem::path boards_file = runtime / "boards.json";

  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
  Json ok(std::string command, Json payload = nullptr) {
    auto out = call(command, std::move(payload));
    EXPECT_TRUE(out.ok()) << command << ": " << out.error();
    return out.ok() ? *out : Json();
  }
  std::string create(const std::string& name) { return ok("workspace.create", Json{{"name", name}}).value("id", ""); }
  std::string create_board(const std::string& workspace) {
    return ok("board.create", Json{{"workspaceId", workspace}, {"name", "b"}}).value("id", "");
  }
  Json stored(const std::filesystem::path& file) { return Json::parse(slurp(file)); }
};

TEST_F(WorkspaceCommands, CreateWritesTheRecord) {
  const std::uint64_t before_ms = store::unix_millis_number();
  const std::string before_s = store::unix_timestamp();
  const Json record = ok("workspace.create", Json{{"name", "  Research Lab  "}, {"localRoot", " /home/u/lab "}});
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.size(), 10u);
  const std::string id = record.value("id", "");
  ASSERT_EQ(id.rfind("ws-", 0), 0u) << id;
  EXPECT_EQ(id.substr(3).find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_GE(std::stoull(id.substr(3)), before_ms);
  EXPECT_EQ(record["name"], "Research Lab");
  EXPECT_EQ(record["slug"], "research-lab");
  EXPECT_EQ(record["localRoot"], "/home/u/lab");
  EXPECT_EQ(record["boardCount"], 0);
  EXPECT_EQ(record["synced"], false);
  EXPECT_EQ(record["archived"], false);
  ASSERT_TRUE(record["createdAt"].is_string());
  EXPECT_GE(std::stoull(record["createdAt"].get<std::string>()), std::stoull(before_s));
  EXPECT_EQ(record["updatedAt"], record["createdAt"]);
  EXPECT_EQ(record["lastActivityAt"], record["createdAt"]);
  EXPECT_EQ(slurp(workspaces_file), Json::array({record}).dump());
  // Nothing else: no board, no settings.
  EXPECT_FALSE(std::filesystem::exists(boards_file));
  EXPECT_FALSE(std::filesystem::exists(runtime / "settings.json"));
}

TEST_F(WorkspaceCommands, SlugAndLocalRootChoices) {
  struct Case {
    Json payload;
    Json slug;
    Json local_root;
  };
  const Case cases[] = {
      {{{"name", "Alpha Beta"}}, "alpha-beta", nullptr},
      {{{"name", "Alpha  Beta"}}, "alpha--beta", nullptr},
      {{{"name", "Ship it!"}}, "ship-it", nullptr},
      {{{"name", "Café Nº 2"}}, "café-nº-2", nullptr},
      {{{"name", "__private__"}}, "private", nullptr},
      {{{"name", "!!!"}}, "", nullptr},
      {{{"name", "Équipe ١٢"}}, "équipe-١٢", nullptr},
      {{{"name", "x"}, {"slug", "  My  Slug "}}, "My  Slug", nullptr},
      {{{"name", "Some Name"}, {"slug", "   "}}, "some-name", nullptr},
      {{{"name", "Some Name"}, {"slug", 5}}, "some-name", nullptr},
      {{{"name", "x"}, {"localRoot", "   "}}, "x", nullptr},
      {{{"name", "x"}, {"localRoot", 1}}, "x", nullptr},
      {{{"name", "x"}, {"localRoot", "relative/dir"}}, "x", "relative/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const Json record = ok("workspace.create", c.payload);
    EXPECT_EQ(record["slug"], c.slug);
    EXPECT_EQ(record["localRoot"], c.local_root);
  }
}

TEST_F(WorkspaceCommands, PayloadRefusalsTouchNoFile) {
  struct Case {
    const char* command;
    Json payload;
    const char* error;
  };
  const Case cases[] = {
      {"workspace.create", Json::object(), "Missing workspace name"},
      {"workspace.create", Json{{"name", 1}}, "Missing workspace name"},
      {"workspace.create", Json{{"name", " \n "}}, "Workspace name cannot be empty"},
      {"workspace.delete", nullptr, "Missing workspaceId"},
      {"workspace.remove", Json{{"workspaceId", nullptr}}, "Missing workspaceId"},
      {"workspace.rename", Json{{"name", "n"}}, "Missing workspaceId"},
      {"workspace.rename", Json{{"workspaceId", "w"}}, "Missing name"},
      {"workspace.rename", Json{{"workspaceId", "w"}, {"name", "   "}}, "Workspace name cannot be empty"},
      {"workspace.archive", Json{{"archived", false}}, "Missing workspaceId"},
      {"workspace.open", Json{{"id", "w"}}, "Missing workspace ID."},
      {"workspace.saveState", Json{{"state", 1}}, "Missing cwd."},
      {"workspace.saveState", Json{{"cwd", 1}, {"state", 1}}, "Missing cwd."},
      {"workspace.saveState", Json{{"cwd", "x"}}, "Missing state."},
      {"workspace.saveSkills", Json{{"cwd", "x"}, {"state", 1}}, "Missing skills."},
      {"workspace.loadState", Json::object(), "Missing cwd."},
      {"workspace.loadSkills", Json::array({"x"}), "Missing cwd."},
      {"workspace.saveScheduledTask", Json{{"tasks", Json::array()}}, "Missing task."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const auto out = call(c.command, c.payload);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(runtime));
}

TEST_F(WorkspaceCommands, RenameAndArchiveChangeMatchingRecordsOnly) {
  testing::put(workspaces_file,
               R"([{"id":"w","name":"Old","slug":"old","updatedAt":"1"},{"id":"v","name":"V"},{"name":"no id"}])");
  struct Case {
    const char* command;
    Json payload;
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"workspace.rename", Json{{"workspaceId", "w"}, {"name", "  New Name "}}, "name", "New Name"},
      {"workspace.archive", Json{{"workspaceId", "w"}}, "archived", true},
      {"workspace.archive", Json{{"workspaceId", "w"}, {"archived", false}}, "archived", false},
      {"workspace.archive", Json{{"workspaceId", "w"}, {"archived", 0}}, "archived", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const std::string before = store::unix_timestamp();
    EXPECT_EQ(ok(c.command, c.payload), (Json{{"ok", true}}));
    const Json list = stored(workspaces_file);
    EXPECT_EQ(list[0][c.key], c.value);
    EXPECT_EQ(list[0]["slug"], "old");  // the slug stays
    EXPECT_GE(std::stoull(list[0]["updatedAt"].get<std::string>()), std::stoull(before));
    EXPECT_EQ(list[1], Json::parse(R"({"id":"v","name":"V"})"));
    EXPECT_EQ(list[2], Json::parse(R"({"name":"no id"})"));
  }
}

TEST_F(WorkspaceCommands, ARenameOfABlankNameWritesNothing) {
  testing::put(workspaces_file, "[ {\"id\": \"w\", \"name\": \"Keep\"} ]");
  ASSERT_FALSE(call("workspace.rename", Json{{"workspaceId", "w"}, {"name", "\t"}}).ok());
  EXPECT_EQ(slurp(workspaces_file), "[ {\"id\": \"w\", \"name\": \"Keep\"} ]");
}

TEST_F(WorkspaceCommands, ListCountsLiveBoardsAndKeepsTheStoredCount) {
  const std::string busy = create("Busy");
  const std::string empty = create("Empty");
  create_board(busy);
  create_board(busy);
  ok("board.archive", Json{{"boardId", create_board(busy)}});
  create_board("ws-elsewhere");
  // An element without an id is answered as it is.
  Json list = stored(workspaces_file);
  list.push_back(Json{{"name", "loose"}, {"boardCount", 9}});
  testing::put(workspaces_file, list.dump());

  const Json answer = ok("workspace.list");
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["id"], busy);
  EXPECT_EQ(answer[0]["boardCount"], 2);
  EXPECT_EQ(answer[1]["id"], empty);
  EXPECT_EQ(answer[1]["boardCount"], 0);
  EXPECT_EQ(answer[2], (Json{{"name", "loose"}, {"boardCount", 9}}));
  const Json kept = stored(workspaces_file);
  EXPECT_EQ(kept[0]["boardCount"], 0);
  EXPECT_EQ(kept[1]["boardCount"], 0);
}

TEST_F(WorkspaceCommands, OpenAnswersTheWorkspacesBoardsArchivedIncluded) {
  const std::string a = create_board("ws-a");
  create_board("ws-b");
  const std::string archived = create_board("ws-a");
  ok("board.archive", Json{{"boardId", archived}});
  std::vector<std::string> got;
  for (const Json& board : ok("workspace.open", Json{{"workspaceId", "ws-a"}})) got.push_back(board["id"]);
  EXPECT_EQ(got, (std::vector<std::string>{a, archived}));
  EXPECT_EQ(ok("workspace.open", Json{{"workspaceId", "ws-unknown"}}), Json::array());
}

TEST_F(WorkspaceCommands, DeleteCascadesToBoardsAndTheirFiles) {
  const std::string doomed = create("Doomed");
  const std::string kept = create("Kept");
  const std::string board1 = create_board(doomed);
  const std::string board2 = create_board(doomed);
  const std::string other = create_board(kept);
  ok("board.saveLayout", Json{{"snapshot", {{"boardId", board1}}}, {"events", {1}}});
  ok("agent.saveState", Json{{"agentId", board1}, {"state", {{"status", "idle"}}}});
  ok("agent.saveState", Json{{"agentId", other}, {"state", {{"status", "idle"}}}});
  // A board of the workspace without an id, and one whose id could name a file elsewhere.
  Json boards = stored(boards_file);
  boards.push_back(Json{{"workspaceId", doomed}, {"name", "no id"}});
  boards.push_back(Json{{"workspaceId", doomed}, {"id", "../workspaces"}});
  testing::put(boards_file, boards.dump());
  ok("board.load", Json{{"boardId", board1}});

  EXPECT_EQ(ok("workspace.delete", Json{{"workspaceId", doomed}}), (Json{{"ok", true}}));
  const Json workspaces = stored(workspaces_file);
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0]["id"], kept);
  const Json left = stored(boards_file);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], other);
  for (const auto& id : {board1, board2}) {
    for (const char* folder : {"snapshots", "events", "agents"}) {
      EXPECT_FALSE(std::filesystem::exists(runtime / folder / (id + ".json"))) << folder << "/" << id;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(runtime / "snapshots" / (other + ".json")));
  EXPECT_TRUE(std::filesystem::exists(runtime / "agents" / (other + ".json")));
  EXPECT_TRUE(std::filesystem::exists(workspaces_file));

  // The last opened board is left pointing at the deleted board, which now reads as nothing.
  const auto payload = store::bootstrap_payload(app);
  ASSERT_TRUE(payload.ok()) << payload.error();
  EXPECT_EQ((*payload)["settings"]["lastOpenedBoardId"], board1);
  EXPECT_TRUE((*payload)["snapshot"].is_null());
  EXPECT_EQ((*payload)["events"], Json::array());
}

TEST_F(WorkspaceCommands, DeleteOfAnUnknownIdRewritesBothListsUnchanged) {
  testing::put(workspaces_file, R"([ {"id": "w"} ])");
  testing::put(boards_file, R"([ {"id": "b", "workspaceId": "w"} ])");
  EXPECT_EQ(ok("workspace.remove", Json{{"workspaceId", "nope"}}), (Json{{"ok", true}}));
  EXPECT_EQ(slurp(workspaces_file), R"([{"id":"w"}])");
  EXPECT_EQ(slurp(boards_file), R"([{"id":"b","workspaceId":"w"}])");
}

TEST_F(WorkspaceCommands, IdsStayDistinctUnderConcurrentCreates) {
  constexpr int kCount = 50;
  std::vector<std::string> ids(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) threads.emplace_back([&, i] { ids[i] = create("w" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  distinct.erase("");
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> stored_ids;
  for (const Json& record : stored(workspaces_file)) stored_ids.insert(record["id"].get<std::string>());
  EXPECT_EQ(stored_ids, distinct);
}

// A workspace deleted while boards of it are being created: each new board is either removed by
// the cascade or written after it, and no board of another workspace is lost.
TEST_F(WorkspaceCommands, DeleteRacingBoardCreatesLosesNoOtherBoard) {
  const std::string doomed = create("Doomed");
  std::vector<std::string> others(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] { others[i] = create_board("ws-other"); });
    threads.emplace_back([&] { create_board(doomed); });
  }
  threads.emplace_back([&] { ok("workspace.delete", Json{{"workspaceId", doomed}}); });
  for (auto& t : threads) t.join();
  std::set<std::string> left;
  for (const Json& board : stored(boards_file)) {
    if (board["workspaceId"] == "ws-other") left.insert(board["id"].get<std::string>());
  }
  EXPECT_EQ(left, std::set<std::string>(others.begin(), others.end()));
}

TEST_F(WorkspaceCommands, FolderStateAndSkillsRoundTrip) {
  const std::string cwd = (tmp / "project").string();
  EXPECT_TRUE(ok("workspace.loadState", Json{{"cwd", cwd}}).is_null());
  EXPECT_FALSE(std::filesystem::exists(tmp / "project"));

  struct Case {
    const char* save;
    const char* load;
    const char* key;
    const char* file;
    Json value;
  };
  const Case cases[] = {
      {"workspace.saveState", "workspace.loadState", "state", "state.json", Json::parse(R"({"b":[1],"a":"ü"})")},
      {"workspace.saveState", "workspace.loadState", "state", "state.json", nullptr},
      {"workspace.saveSkills", "workspace.loadSkills", "skills", "skills.json", Json::array({"x", 2})},
      {"workspace.saveSkills", "workspace.loadSkills", "skills", "skills.json", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.save) + " " + c.value.dump());
    EXPECT_EQ(ok(c.save, Json{{"cwd", cwd}, {c.key, c.value}}), (Json{{"ok", true}}));
    EXPECT_EQ(slurp(tmp / "project/.velkor" / c.file), c.value.dump());
    EXPECT_EQ(ok(c.load, Json{{"cwd", cwd}}), c.value);
  }
}

TEST_F(WorkspaceCommands, FolderDocumentFailures) {
  testing::put(tmp / "file-not-folder", "x");
  const auto saved = call("workspace.saveSkills", Json{{"cwd", (tmp / "file-not-folder").string()}, {"skills", 1}});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Failed to create .velkor: Not a directory");

  const auto state = tmp / "p/.velkor/state.json";
  testing::put(state, "{\"a\":");
  const auto loaded = call("workspace.loadState", Json{{"cwd", (tmp / "p").string()}});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind("Failed to parse " + state.string() + ": ", 0), 0u) << loaded.error();
}

TEST_F(WorkspaceCommands, SaveScheduledTaskUpsertsById) {
  EXPECT_EQ(ok("workspace.saveScheduledTask", Json{{"task", {{"id", "t1"}, {"v", 1}}}}), (Json{{"ok", true}}));
  ok("workspace.saveScheduledTask", Json{{"task", {{"id", "t2"}}}});
  ok("workspace.saveScheduledTask", Json{{"task", {{"id", "t1"}, {"v", 2}}}});
  ok("workspace.saveScheduledTask", Json{{"task", nullptr}});
  EXPECT_EQ(slurp(runtime / "scheduled_tasks.json"), R"({"tasks":[{"id":"t1","v":2},{"id":"t2"},null],"version":1})");
}

}  // namespace
}  // namespace velkor::router
