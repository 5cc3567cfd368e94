/*
 * Runs the board.* commands through the same entry point the desktop uses and checks two things:
 * the JSON answer and the exact files left under the runtime folder. A test sends a command with
 * call, ok or create, then reads the list, snapshot, events, agent or settings file straight from
 * disk, so the stored format is pinned as firmly as the answers. Some tests seed those files by
 * hand first, to show how odd or damaged content is treated. Snapshot announcements are read back
 * from the fake shell that the app was built with.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/async_runtime.h"
#include "router/router.h"
#include "store/host_helpers.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

using testing::slurp;

// GoogleTest builds a new fixture for each test, so no boards carry over between them. The member
// order matters: shell and runtime read tmp in their initialisers, app takes shell, and
// boards_file extends runtime, so moving one above its source would use it before it is built.
class BoardCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path runtime = tmp / "runtime";
  std::filesystem::path boards_file = runtime / "boards.json";

  // Hands back the raw Result without asserting, for tests that expect a refusal. Leaving out the
  // payload sends JSON null, not an empty object.
  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
  // The command is copied into call, not moved, because the failure message still needs it. A
  // failed command is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value, and the test goes on with a null Json.
  Json ok(std::string command, Json payload = nullptr) {
    auto out = call(command, std::move(payload));
    EXPECT_TRUE(out.ok()) << command << ": " << out.error();
    return out.ok() ? *out : Json();
  }
  Json create(const std::string& workspace, const std::string& name) {
    return ok("board.create", Json{{"workspaceId", workspace}, {"name", name}});
  }
  Json stored_boards() { return Json::parse(slurp(boards_file)); }
  // The id goes into the file name as given, so callers must pass the trimmed form that the
  // command stores under.
  std::filesystem::path snapshot_file(const std::string& id) { return runtime / "snapshots" / (id + ".json"); }
  std::filesystem::path events_file(const std::string& id) { return runtime / "events" / (id + ".json"); }
  std::filesystem::path agent_file(const std::string& id) { return runtime / "agents" / (id + ".json"); }
  Json settings() { return Json::parse(slurp(runtime / "settings.json")); }
};

TEST_F(BoardCommands, CreateWritesTheRecordAndTheInitialSnapshot) {
  // Taken before the command runs, so it is a lower bound for both the number in the id and
  // createdAt.
  const std::uint64_t before = store::unix_millis_number();
  const Json record =
      ok("board.create", Json{{"workspaceId", " ws-1 "}, {"name", "  Launch plan \n"}, {"mission", "\tShip it  "}});
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.size(), 10u);
  const std::string id = record.value("id", "");
  ASSERT_EQ(id.rfind("board-", 0), 0u) << id;
  // Skips the six characters of "board-"; what is left must be a plain decimal number without a
  // leading zero, no smaller than the clock read above.
  const std::string digits = id.substr(6);
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_NE(digits[0], '0');
  EXPECT_GE(std::stoull(digits), before);
  EXPECT_EQ(record["workspaceId"], " ws-1 ");  // used as sent
  EXPECT_EQ(record["name"], "Launch plan");
  EXPECT_EQ(record["mission"], "Ship it");
  EXPECT_EQ(record["lastActivityAt"], "Just now");
  EXPECT_EQ(record["runState"], "idle");
  EXPECT_EQ(record["nodeCount"], 0);
  EXPECT_EQ(record["archived"], false);
  ASSERT_TRUE(record["createdAt"].is_number_unsigned());
  EXPECT_GE(record["createdAt"].get<std::uint64_t>(), before);
  EXPECT_EQ(record["updatedAt"], record["createdAt"]);

  // Compares bytes, not parsed values: the list must hold the very record that was answered, in
  // compact form.
  EXPECT_EQ(slurp(boards_file), Json::array({record}).dump());
  const std::string created = record["createdAt"].dump();
  // The keys are spelled in alphabetical order because that is how the JSON object writes them.
  // The snapshot starts at revision 1, takes the record's createdAt as its updatedAt, and keeps
  // the blanks around the workspace id.
  EXPECT_EQ(slurp(snapshot_file(id)),
            R"({"boardId":")" + id + R"(","consoleLog":"","edges":[],"id":")" + id +
                R"(","nodes":[],"notes":[],"revision":1,"runStartMs":null,"terminalSessions":[],)"
                R"("terminalTranscripts":{},"todos":[],"updatedAt":)" +
                created + R"(,"workspaceId":" ws-1 "})");
  // Creating a board makes no events folder, which is why the load below has to cope with a
  // missing file.
  EXPECT_FALSE(std::filesystem::exists(runtime / "events"));

  // No events saved yet: loading answers an empty list.
  const Json loaded = ok("board.load", Json{{"boardId", id}});
  EXPECT_EQ(loaded["events"], Json::array());
  EXPECT_EQ(loaded["snapshot"]["revision"], 1);
}

TEST_F(BoardCommands, CreateWithoutMissionStoresEmptyText) {
  // Null here means the key is left out; 5 is not a string, and the blank text trims down to
  // nothing. All three must end as the same empty string.
  for (const Json& mission : {Json(nullptr), Json(5), Json("   ")}) {
    Json payload{{"workspaceId", "w"}, {"name", "n"}};
    if (!mission.is_null()) payload["mission"] = mission;
    EXPECT_EQ(ok("board.create", payload)["mission"], "") << mission;
  }
}

TEST_F(BoardCommands, PayloadRefusalsTouchNoFile) {
  struct Case {
    const char* command;
    Json payload;
    const char* error;
  };
  // The commands treat blanks differently. For board.delete the id is trimmed first, so "   "
  // counts as missing and " ../x " is judged as "../x"; board.load reports " " and "" as invalid
  // instead. The board name made of a space, a tab and U+3000 shows that trimming covers Unicode
  // spaces, not just ASCII ones. Ids that hold a slash or are ".." are refused, since ids become
  // file names.
  const Case cases[] = {
      {"board.create", Json{{"name", "n"}}, "Missing workspaceId"},
      {"board.create", Json{{"workspaceId", 1}, {"name", "n"}}, "Missing workspaceId"},
      {"board.create", Json{{"workspaceId", "w"}}, "Missing board name"},
      {"board.create", Json{{"workspaceId", "w"}, {"name", nullptr}}, "Missing board name"},
      {"board.create", Json{{"workspaceId", "w"}, {"name", " \t\u3000 "}}, "Session name cannot be empty"},
      {"board.create", Json::array({"w", "n"}), "Missing workspaceId"},
      {"board.delete", Json::object(), "Missing board ID."},
      {"board.delete", Json{{"boardId", "   "}}, "Missing board ID."},
      {"board.delete", Json{{"boardId", 3}}, "Missing board ID."},
      {"board.delete", Json{{"boardId", " ../x "}}, "Invalid boardId."},
      {"board.delete", Json{{"boardId", "b"}, {"agentId", " ../../x "}}, "Invalid agentId."},
      {"board.deleteLocal", nullptr, "Missing board ID."},
      {"board.load", Json{{"boardId", false}}, "Missing board ID."},
      {"board.load", Json{{"boardId", ".."}}, "Invalid boardId."},
      {"board.load", Json{{"boardId", "/etc/passwd"}}, "Invalid boardId."},
      {"board.load", Json{{"boardId", ""}}, "Invalid boardId."},
      {"board.load", Json{{"boardId", " "}}, "Invalid boardId."},
      {"board.updateRunState", Json{{"runState", "x"}}, "Missing boardId"},
      {"board.updateRunState", Json{{"boardId", "b"}}, "Missing runState"},
      {"board.updateRunState", Json{{"boardId", "b"}, {"runState", 1}}, "Missing runState"},
      {"board.rename", Json{{"name", "x"}}, "Missing boardId"},
      {"board.rename", Json{{"boardId", "b"}}, "Missing name"},
      {"board.rename", Json{{"boardId", "b"}, {"name", "  "}}, "Session name cannot be empty"},
      {"board.archive", Json{{"archived", true}}, "Missing boardId"},
      {"board.saveLayout", Json::object(), "Missing board snapshot."},
      {"board.saveLayout", Json{{"snapshot", {{"id", "b"}}}}, "Board snapshot missing boardId."},
      {"board.saveLayout", Json{{"snapshot", {{"boardId", 7}}}}, "Board snapshot missing boardId."},
      {"board.saveLayout", Json{{"snapshot", "b"}}, "Board snapshot missing boardId."},
      {"board.saveLayout", Json{{"snapshot", {{"boardId", "a/b"}}}}, "Invalid boardId."},
      {"board.saveLayout", Json{{"snapshot", {{"boardId", " "}}}}, "Invalid boardId."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const auto out = call(c.command, c.payload);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  // One check after the loop covers all the cases: had a single refusal come after its command
  // began preparing folders, the runtime folder would exist by now.
  EXPECT_FALSE(std::filesystem::exists(runtime));
}

TEST_F(BoardCommands, ListFiltersByWorkspaceAndArchive) {
  const std::string a1 = create("ws-a", "one")["id"];
  const std::string a2 = create("ws-a", "two")["id"];
  const std::string b1 = create("ws-b", "three")["id"];
  // Only a2 is archived, so it should show up just where includeArchived is a real true.
  ok("board.archive", Json{{"boardId", a2}});
  struct Case {
    Json payload;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {nullptr, {a1, b1}},
      {Json{{"includeArchived", true}}, {a1, a2, b1}},
      {Json{{"includeArchived", "true"}}, {a1, b1}},  // not a boolean: the default
      {Json{{"workspaceId", "ws-a"}}, {a1}},
      {Json{{"workspaceId", "ws-a"}, {"includeArchived", true}}, {a1, a2}},
      {Json{{"workspaceId", "WS-A"}}, {}},
      {Json{{"workspaceId", 1}, {"includeArchived", true}}, {a1, a2, b1}},  // not a string: no filter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    std::vector<std::string> got;
    // The ids are collected in answer order and compared as a vector, so the list must also keep
    // creation order. After a failed command the null Json gives the loop nothing to visit, and
    // got stays empty.
    for (const Json& board : ok("board.list", c.payload)) got.push_back(board["id"]);
    EXPECT_EQ(got, c.ids);
  }
}

TEST_F(BoardCommands, ArchiveDefaultsToTrueAndFalseRestores) {
  const Json board = create("w", "b");
  const std::string id = board["id"];
  struct Case {
    Json archived;  // null: left out
    bool stored;
  };
  // The order is deliberate: a new board starts at false and each case flips the stored flag,
  // true, false, true, false, true. A command that did nothing would therefore fail at every step.
  // The text "false" is not a boolean, so it falls back to archiving.
  const Case cases[] = {{nullptr, true}, {false, false}, {"false", true}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    Json payload{{"boardId", id}};
    if (!c.archived.is_null()) payload["archived"] = c.archived;
    EXPECT_EQ(ok("board.archive", payload), (Json{{"ok", true}}));
    EXPECT_EQ(stored_boards()[0]["archived"], c.stored) << c.archived;
  }
  EXPECT_TRUE(std::filesystem::exists(snapshot_file(id)));  // archiving keeps the files
}

TEST_F(BoardCommands, UpdatesChangeEveryMatchingRecordAndStampIt) {
  // Two records sharing one id, one other, one without an id, one that is not an object.
  testing::put(boards_file,
               R"([{"id":"dup","name":"x","updatedAt":1},{"id":"dup","extra":true},{"id":"other","name":"o"},)"
               R"({"name":"no id"},7])");
  // The seeded updatedAt of 1 lies far below this clock value, and the second "dup" record has no
  // stamp at all, so the check in the loop passes only if both were stamped anew.
  const std::uint64_t before = store::unix_millis_number();
  struct Case {
    const char* command;
    Json payload;
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"board.rename", Json{{"boardId", "dup"}, {"name", "  Renamed  "}}, "name", "Renamed"},
      {"board.updateRunState", Json{{"boardId", "dup"}, {"runState", " Running?! "}}, "runState", " Running?! "},
      {"board.archive", Json{{"boardId", "dup"}}, "archived", true},
  };
  // The three commands run in turn on one file, so the records that do not match must survive
  // three rewrites, including the bare 7, which has no id to look at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ok(c.command, c.payload), (Json{{"ok", true}}));
    const Json boards = stored_boards();
    ASSERT_EQ(boards.size(), 5u);
    // The second record had neither a name nor a run state, so the update has to add missing keys
    // as well as replace present ones.
    for (int i : {0, 1}) {
      EXPECT_EQ(boards[i][c.key], c.value);
      EXPECT_GE(boards[i]["updatedAt"].get<std::uint64_t>(), before);
    }
    EXPECT_EQ(boards[1]["extra"], true);
    // Whole-object equality also proves that no updatedAt was added to a record that was not
    // addressed.
    EXPECT_EQ(boards[2], Json::parse(R"({"id":"other","name":"o"})"));
    EXPECT_EQ(boards[3], Json::parse(R"({"name":"no id"})"));
    EXPECT_EQ(boards[4], 7);
  }
}

TEST_F(BoardCommands, AnUnknownOrUntrimmedIdChangesNothingButRewritesTheList) {
  create("w", "b");
  const std::string id = stored_boards()[0]["id"];
  testing::put(boards_file, stored_boards().dump(2));  // pretty: a rewrite makes it compact
  const Json before = stored_boards();
  // Renaming compares the id as sent, so the added blanks make it match nothing, yet the answer is
  // still ok. Deleting differs here, as it trims the id first.
  EXPECT_EQ(ok("board.rename", Json{{"boardId", " " + id + " "}, {"name", "new"}}), (Json{{"ok", true}}));
  // Compact text with the old content shows that the file was written again while no name or stamp
  // changed.
  EXPECT_EQ(slurp(boards_file), before.dump());
}

TEST_F(BoardCommands, AListThatIsNotAnArrayCountsAsEmpty) {
  testing::put(boards_file, R"({"boards":[{"id":"old"}]})");
  EXPECT_EQ(ok("board.list"), Json::array());
  // Creating over such a file starts a new array; the object that was there, with its "old" board,
  // is replaced.
  const Json record = create("w", "fresh");
  EXPECT_EQ(stored_boards(), Json::array({record}));
}

TEST_F(BoardCommands, SaveLayoutStoresBothDocumentsAndAnnouncesTheSnapshot) {
  // The unknown key and the non-ASCII letter check that the snapshot is stored and announced as it
  // came, without being cut down to known fields.
  const Json snapshot = Json::parse(R"({"boardId":"board-9","nodes":[{"id":"n1"}],"revision":7,"zeta":"ü"})");
  const Json events = Json::parse(R"([{"kind":"run","at":3}])");
  EXPECT_EQ(ok("board.saveLayout", Json{{"snapshot", snapshot}, {"events", events}}), (Json{{"ok", true}}));
  EXPECT_EQ(slurp(snapshot_file("board-9")), snapshot.dump());
  EXPECT_EQ(slurp(events_file("board-9")), events.dump());
  const auto sent = shell->events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "desktop.board.updated");
  EXPECT_EQ(sent[0].second, snapshot);
  EXPECT_FALSE(std::filesystem::exists(boards_file));  // the list is not consulted

  // A missing events key and an explicit null are not the same: the first is stored as an empty
  // array, the second is written literally as null. Both replace the events saved before.
  ok("board.saveLayout", Json{{"snapshot", snapshot}});
  EXPECT_EQ(slurp(events_file("board-9")), "[]");
  ok("board.saveLayout", Json{{"snapshot", snapshot}, {"events", nullptr}});
  EXPECT_EQ(slurp(events_file("board-9")), "null");
}

TEST_F(BoardCommands, SaveLayoutWithAFileWhereItsFolderBelongsWritesNothing) {
  // A plain file takes the name that the events folder needs, so creating the folder fails.
  testing::put(runtime / "events", "not a folder");
  const auto out = call("board.saveLayout", Json{{"snapshot", {{"boardId", "b"}}}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Failed to create runtime subdir: File exists");
  // Nothing blocks the snapshots folder, so the missing snapshot shows that the events folder is
  // dealt with before the first document is written.
  EXPECT_FALSE(std::filesystem::exists(snapshot_file("b")));
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(BoardCommands, LoadMarksTheBoardAsLastOpenedEvenWhenUnknown) {
  const Json snapshot = Json::parse(R"({"boardId":"b-1","nodes":[1]})");
  ok("board.saveLayout", Json{{"snapshot", snapshot}, {"events", {1, 2}}});
  const Json loaded = ok("board.load", Json{{"boardId", "b-1"}});
  EXPECT_EQ(loaded["snapshot"], snapshot);
  EXPECT_EQ(loaded["events"], Json::array({1, 2}));
  EXPECT_EQ(loaded["settings"]["lastOpenedBoardId"], "b-1");
  EXPECT_EQ(settings()["lastOpenedBoardId"], "b-1");
  // No board.create ran in this test, so the list file can only have come from the commands above.
  EXPECT_EQ(stored_boards(), Json::array());  // a missing list is written as []

  // An id without a snapshot is not an error: the answer carries null and an empty list, and the
  // id still replaces "b-1" as the last opened board.
  const Json unknown = ok("board.load", Json{{"boardId", "nowhere"}});
  EXPECT_TRUE(unknown["snapshot"].is_null());
  EXPECT_EQ(unknown["events"], Json::array());
  EXPECT_EQ(settings()["lastOpenedBoardId"], "nowhere");
}

TEST_F(BoardCommands, LoadFailsOnADamagedSnapshotWithoutTouchingSettings) {
  testing::put(snapshot_file("bad"), "{");
  const auto out = call("board.load", Json{{"boardId", "bad"}});
  ASSERT_FALSE(out.ok());
  // Only the start is compared, because the parser's own explanation follows the path.
  EXPECT_EQ(out.error().rfind("Failed to parse " + snapshot_file("bad").string() + ": ", 0), 0u) << out.error();
  // The snapshot has to be read before the last opened id is saved; in the other order a failed
  // load would leave a settings file behind.
  EXPECT_FALSE(std::filesystem::exists(runtime / "settings.json"));
}

TEST_F(BoardCommands, DeleteRemovesRecordFilesAgentStateAndTheLastOpenedMark) {
  const std::string keep = create("w", "keep")["id"];
  const std::string gone = create("w", "gone")["id"];
  // board.create writes no events file, so this save is needed to give the delete one to remove.
  ok("board.saveLayout", Json{{"snapshot", {{"boardId", gone}}}, {"events", {1}}});
  // Agent state is stored under the board's own id here, because a delete without an agentId
  // removes the state filed under the board id. The second save is the control that must stay.
  ok("agent.saveState", Json{{"agentId", gone}, {"state", {{"status", "active"}}}});
  ok("agent.saveState", Json{{"agentId", keep}, {"state", {{"status", "active"}}}});
  ok("board.load", Json{{"boardId", gone}});

  EXPECT_EQ(ok("board.delete", Json{{"boardId", "  " + gone + "\n"}}), (Json{{"ok", true}}));
  const Json boards = stored_boards();
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0]["id"], keep);
  for (const auto& file : {snapshot_file(gone), events_file(gone), agent_file(gone)}) {
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  EXPECT_TRUE(std::filesystem::exists(snapshot_file(keep)));
  EXPECT_TRUE(std::filesystem::exists(agent_file(keep)));
  // Passes whether the key holds null or is gone, as reading an absent key from this Json also
  // gives null.
  EXPECT_TRUE(settings()["lastOpenedBoardId"].is_null());
}

TEST_F(BoardCommands, DeleteOfAnotherBoardKeepsTheLastOpenedMark) {
  const std::string opened = create("w", "opened")["id"];
  const std::string other = create("w", "other")["id"];
  ok("board.load", Json{{"boardId", opened}});
  // The deleteLocal spelling removes the record too, and the mark stays because it names a
  // different board.
  ok("board.deleteLocal", Json{{"boardId", other}});
  EXPECT_EQ(settings()["lastOpenedBoardId"], opened);
  EXPECT_EQ(stored_boards().size(), 1u);
}

TEST_F(BoardCommands, DeleteWithAnAgentIdRemovesThatAgentsState) {
  const std::string id = create("w", "b")["id"];
  ok("agent.saveState", Json{{"agentId", "leader-1"}, {"state", 1}});
  ok("agent.saveState", Json{{"agentId", id}, {"state", 2}});
  // A given agentId takes the place of the board id when choosing which agent state goes, and it
  // is trimmed: " leader-1 " removes leader-1.
  ok("board.delete", Json{{"boardId", id}, {"agentId", " leader-1 "}});
  EXPECT_FALSE(std::filesystem::exists(agent_file("leader-1")));
  EXPECT_TRUE(std::filesystem::exists(agent_file(id)));  // not named, so kept
}

TEST_F(BoardCommands, DeleteOfAnUnknownIdLeavesTheListUntouched) {
  create("w", "b");
  const std::string pretty = stored_boards().dump(2);
  testing::put(boards_file, pretty);
  EXPECT_EQ(ok("board.delete", Json{{"boardId", "board-unknown"}}), (Json{{"ok", true}}));
  // The indented text survives byte for byte, so a delete that matches nothing skips the write,
  // unlike a rename that matches nothing.
  EXPECT_EQ(slurp(boards_file), pretty);
}

TEST_F(BoardCommands, DeleteRemovesEveryRecordSharingTheId) {
  testing::put(boards_file, R"([{"id":"dup"},{"id":"x"},{"id":"dup","n":2}])");
  ok("board.delete", Json{{"boardId", "dup"}});
  EXPECT_EQ(slurp(boards_file), R"([{"id":"x"}])");
}

// Boards made in the same millisecond still get their own ids.
TEST_F(BoardCommands, IdsStayDistinctInATightLoop) {
  std::vector<std::uint64_t> numbers;
  // Cuts off "board-" and keeps the number. Thirty creates in a row can fall within one
  // millisecond, where a bare clock value would repeat; the strict comparison below also demands
  // that ids rise in creation order.
  for (int i = 0; i < 30; ++i) numbers.push_back(std::stoull(create("w", "b")["id"].get<std::string>().substr(6)));
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
}

TEST_F(BoardCommands, ConcurrentCreatesAndDeletesLoseNothing) {
  constexpr int kBoards = 50;
  // Sized up front so that each thread writes its own element: no lock is needed and the vector
  // never reallocates under a running thread.
  std::vector<std::string> first(kBoards);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kBoards; ++i) {
      // The index is captured by value because the loop changes i while earlier threads may still
      // be running.
      threads.emplace_back([&, i] { first[i] = create("w", "b" + std::to_string(i)).value("id", ""); });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> ids(first.begin(), first.end());
  // An empty id would mean a create that gave none; with it removed, the count below falls short
  // of 50 in that case, and also when two boards share an id.
  ids.erase("");
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kBoards));
  std::set<std::string> stored;
  for (const Json& board : stored_boards()) stored.insert(board["id"].get<std::string>());
  EXPECT_EQ(stored, ids);
  // One name per board: a lost snapshot or a leftover extra file would change the count.
  EXPECT_EQ(testing::names_in(runtime / "snapshots").size(), static_cast<std::size_t>(kBoards));

  // Half of them deleted while as many new ones are created and the others renamed.
  std::vector<std::string> second(kBoards / 2);
  {
    std::vector<std::thread> threads;
    // The three groups do not overlap: ids 0 to 24 are deleted, 25 to 49 renamed, and 25 new
    // boards made. The end state is therefore the same however the threads interleave, and any
    // difference means one command overwrote another's change to the list.
    for (int i = 0; i < kBoards / 2; ++i) {
      threads.emplace_back([&, i] { ok("board.delete", Json{{"boardId", first[i]}}); });
      threads.emplace_back([&, i] { second[i] = create("w", "new").value("id", ""); });
      threads.emplace_back([&, i] { ok("board.rename", Json{{"boardId", first[kBoards / 2 + i]}, {"name", "r"}}); });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> expected(first.begin() + kBoards / 2, first.end());
  expected.insert(second.begin(), second.end());
  std::set<std::string> after;
  for (const Json& board : stored_boards()) {
    after.insert(board["id"].get<std::string>());
    // A board not called "new" is a survivor of the first round, so a lost rename would show here
    // as its old name, such as "b25".
    if (board["name"] != "new") {
      EXPECT_EQ(board["name"], "r") << board;
    }
  }
  EXPECT_EQ(after, expected);
  // 25 survivors and 25 new boards make 50 again. As sets merge equal ids, a new board that reused
  // a survivor's id would leave fewer.
  EXPECT_EQ(after.size(), static_cast<std::size_t>(kBoards));
}

}  // namespace
}  // namespace velkor::router
