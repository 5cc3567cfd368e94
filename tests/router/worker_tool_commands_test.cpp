#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/async_runtime.h"
#include "router/router.h"
#include "support/fake_shell.h"
#include "support/faulty_document_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kStoppedBefore = "Worker session is stopped. Start or resume the worker before calling tools.";
const char* const kStoppedDuring = "Worker session stopped before the tool result could be applied.";

class WorkerToolCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  fs::path runtime = tmp / "runtime";
  fs::path workspace = tmp / "ws";

  void SetUp() override {
    fs::create_directories(workspace);
    store_session(session());
  }

  Result<Json> call(std::string command, Json payload) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
  // The error text of a call that must fail.
  std::string error_of(const std::string& command, const Json& payload) {
    auto r = call(command, payload);
    return r.ok() ? "(answered " + r->dump() + ")" : r.error();
  }

  Json session(Json extra = Json::object()) const {
    Json doc = {{"workerId", "w1"},
                {"managerId", "m1"},
                {"boardId", "b1"},
                {"status", "active"},
                {"approvalState", "pending"},
                {"lastHeartbeatAt", "1"},
                {"workspaceRoot", workspace.string()}};
    for (const auto& [k, v] : extra.items()) doc[k] = v;
    return doc;
  }
  fs::path session_file(const std::string& id = "w1") const { return runtime / "worker-sessions" / (id + ".json"); }
  fs::path log_file(const std::string& id = "w1") const { return runtime / "worker-logs" / (id + ".json"); }
  fs::path approval_file(const std::string& id) const { return runtime / "worker-approvals" / (id + ".json"); }
  void store_session(const Json& doc, const std::string& id = "w1") { testing::put(session_file(id), doc.dump()); }
  Json stored(const fs::path& path) const { return Json::parse(testing::slurp(path)); }
  Json stored_log(const std::string& id = "w1") const {
    return fs::exists(log_file(id)) ? stored(log_file(id)) : Json::array();
  }
  // Stops the worker through the lifecycle command, as the front end does.
  void stop_worker() {
    auto r = call("worker.stop", {{"workerId", "w1"}, {"managerId", "m1"}, {"boardId", "b1"}});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // The log entries with that message.
  std::vector<Json> entries(const std::string& message) const {
    std::vector<Json> out;
    for (const auto& entry : stored_log()) {
      if (entry["message"] == message) out.push_back(entry);
    }
    return out;
  }

  static Json tool_call(const std::string& tool, Json extra = Json::object()) {
    Json payload = {{"workerId", "w1"}, {"managerId", "m1"}, {"boardId", "b1"}, {"toolName", tool}};
    for (const auto& [k, v] : extra.items()) payload[k] = v;
    return payload;
  }
  static Json cancelled(const char* text) { return Json{{"cancelled", true}, {"ok", false}, {"output", text}}; }

  void store_approval(const std::string& id, Json extra = Json::object()) {
    Json record = {{"managerId", "m1"}, {"workerId", "w1"}, {"toolName", "test.echo"}, {"args", {{"x", 1}}}};
    for (const auto& [k, v] : extra.items()) {
      if (v.is_null())
        record.erase(k);
      else
        record[k] = v;
    }
    testing::put(approval_file(id), record.dump());
  }
  static Json resolve(const std::string& id, const std::string& decision, const std::string& resolver = "m1") {
    return Json{{"approvalId", id}, {"decision", decision}, {"resolverAgentId", resolver}};
  }
};

TEST_F(WorkerToolCommands, MissingArgumentsAreNamedInOrder) {
  struct Case {
    const char* command;
    Json payload;
    const char* error;
  };
  const Case cases[] = {
      {"worker.tool.call", nullptr, "Missing workerId."},
      {"worker.tool.call", {{"toolName", "x"}}, "Missing workerId."},
      {"worker.tool.call", {{"workerId", 5}, {"toolName", "x"}}, "Missing workerId."},
      {"worker.tool.call", {{"workerId", "w1"}}, "Missing toolName."},
      {"worker.logs", Json::array({"w1"}), "Missing workerId."},
      {"worker.approval.resolve", Json::object(), "Missing approvalId."},
      {"worker.approval.resolve", {{"approvalId", "a"}}, "Missing decision."},
      {"worker.approval.resolve",
       {{"approvalId", "a"}, {"decision", "Approved"}},
       "Unsupported approval decision: Approved"},
      {"worker.approval.resolve",
       {{"approvalId", "a"}, {"decision", " rejected"}},
       "Unsupported approval decision:  rejected"},
      {"worker.approval.resolve", {{"approvalId", "a"}, {"decision", "approved"}}, "Missing resolverAgentId."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.payload), c.error) << c.command << c.payload.dump();
}

TEST_F(WorkerToolCommands, IdsThatWouldLeaveTheirFolderAreRefused) {
  for (const char* id : {"../w1", "a/b", "..", ".", "a\\b", "", "  "}) {
    EXPECT_EQ(error_of("worker.tool.call", tool_call("test.echo", {{"workerId", id}})), "Invalid workerId.") << id;
    EXPECT_EQ(error_of("worker.logs", {{"workerId", id}}), "Invalid workerId.") << id;
    EXPECT_EQ(error_of("worker.approval.resolve", resolve(id, "approved")), "Invalid approvalId.") << id;
  }
  // A record's worker id names a session file too; the record stays pending.
  store_approval("a1", {{"workerId", "../w1"}});
  EXPECT_EQ(error_of("worker.approval.resolve", resolve("a1", "approved")), "Invalid workerId.");
  EXPECT_EQ(json_member(stored(approval_file("a1")), "state"), nullptr);
}

TEST_F(WorkerToolCommands, OwnershipRefusalsRunNothing) {
  struct Case {
    Json caller;  // members replacing the default owner members; null removes one
    const char* error;
  };
  const Case cases[] = {
      {{{"managerId", "m2"}},
       "Worker session managerId mismatch: caller supplied managerId for a session owned by m1."},
      {{{"managerId", nullptr}}, "Worker session ownership check failed: managerId is required (session owner: m1)."},
      {{{"managerId", "  "}}, "Worker session ownership check failed: managerId is required (session owner: m1)."},
      {{{"boardId", "b2"}}, "Worker session boardId mismatch: caller supplied boardId for a session owned by b1."},
      {{{"boardId", nullptr}}, "Worker session ownership check failed: boardId is required (session owner: b1)."},
  };
  for (const auto& c : cases) {
    Json payload = tool_call("test.record", {{"args", {{"path", "calls.log"}}}});
    for (const auto& [k, v] : c.caller.items()) {
      if (v.is_null())
        payload.erase(k);
      else
        payload[k] = v;
    }
    EXPECT_EQ(error_of("worker.tool.call", payload), c.error) << payload.dump();
  }
  EXPECT_FALSE(fs::exists(workspace / "calls.log"));
  EXPECT_EQ(stored_log(), Json::array());
  EXPECT_EQ(error_of("worker.tool.call", tool_call("test.echo", {{"workerId", "w9"}})), "Worker session w9 not found");
}

TEST_F(WorkerToolCommands, StoppedSessionRefusesWithoutLoggingOrWriting) {
  store_session(session({{"status", "STOPPED"}}));
  const std::string before = testing::slurp(session_file());
  auto r = call("worker.tool.call", tool_call("test.record", {{"args", {{"path", "calls.log"}}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, cancelled(kStoppedBefore));
  EXPECT_EQ(testing::slurp(session_file()), before);
  EXPECT_EQ(stored_log(), Json::array());
  EXPECT_FALSE(fs::exists(workspace / "calls.log"));
  EXPECT_TRUE(shell->events().empty());
}

#ifdef VELKOR_TEST_HOOKS
TEST_F(WorkerToolCommands, OnlyTheExactWordStoppedCounts) {
  for (const Json& status : {Json("stopped "), Json(" stopped"), Json(false), Json()}) {
    Json doc = session();
    if (status.is_null())
      doc.erase("status");
    else
      doc["status"] = status;
    store_session(doc);
    auto r = call("worker.tool.call", tool_call("test.echo"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["ok"], true) << status.dump();
  }
}

TEST_F(WorkerToolCommands, AppliedCallMarksTheSessionAndLogsAroundTheTool) {
  auto r = call("worker.tool.call", tool_call("test.echo", {{"args", {{"a", 1}}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"data", {{"a", 1}}}, {"ok", true}, {"output", R"({"a":1})"}}));

  const Json doc = stored(session_file());
  EXPECT_EQ(doc["status"], "active");
  EXPECT_EQ(doc["approvalState"], "clear");
  EXPECT_NE(doc["lastHeartbeatAt"], "1");
  EXPECT_EQ(doc["managerId"], "m1");
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "desktop.worker.updated");
  EXPECT_EQ(events[0].second, doc);

  const Json log = stored_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["level"], "info");
  EXPECT_EQ(log[0]["category"], "tool");
  EXPECT_EQ(log[0]["message"], "Worker requested test.echo");
  EXPECT_EQ(log[0]["detail"], R"({"a":1})");
  EXPECT_EQ(log[1]["message"], "Completed test.echo");
  EXPECT_EQ(log[1]["detail"], nullptr);
  EXPECT_EQ(log[1]["level"], "info");
}

// A call's log entries and heartbeat are replaced atomically but not flushed to disk (two flushes
// per write, three writes per call, cost more than most tools); a stop is still flushed.
TEST_F(WorkerToolCommands, TheCallsLogAndHeartbeatAreNotFlushedButAStopIs) {
  using Call = testing::FaultyDocumentFiles::Call;
  testing::FaultyDocumentFiles files;
  auto r = call("worker.tool.call", tool_call("test.echo", {{"args", {{"a", 1}}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(files.calls(Call::kRename), 3);
  EXPECT_EQ(files.calls(Call::kFsync), 0);
  EXPECT_EQ(stored(session_file())["approvalState"], "clear");
  EXPECT_EQ(stored_log().size(), 2u);
  // Nothing is left beside the documents.
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime / "worker-logs"), fs::directory_iterator{}), 1);

  stop_worker();
  EXPECT_GE(files.calls(Call::kFsync), 2);
  EXPECT_EQ(stored(session_file())["status"], "stopped");
}

TEST_F(WorkerToolCommands, ArgumentsReachTheToolAsSent) {
  auto none = call("worker.tool.call", tool_call("test.echo"));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ((*none)["data"], Json::object());
  auto null = call("worker.tool.call", tool_call("test.echo", {{"args", nullptr}}));
  ASSERT_TRUE(null.ok()) << null.error();
  EXPECT_EQ((*null)["data"], nullptr);
  EXPECT_EQ(stored_log()[2]["detail"], "null");
}

TEST_F(WorkerToolCommands, TheLogGetsRedactedArgumentsAndTheToolTheOriginals) {
  const Json args = {
      {"headers", {{"Authorization", "Bearer abc.def.ghi"}}},
      {"password", "hunter2"},
      {"command", "mysql --password=s3cr3t -e 'select 1'"},
      {"key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY-----"},
      {"content", "0123456789"},
      {"path", "notes.txt"},
  };
  auto r = call("worker.tool.call", tool_call("test.echo", {{"args", args}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["data"], args);

  const std::string detail = stored_log()[0]["detail"].get<std::string>();
  for (const char* secret : {"abc.def.ghi", "hunter2", "s3cr3t", "b3BlbnNzaC1rZXk", "0123456789"}) {
    EXPECT_EQ(detail.find(secret), std::string::npos) << secret << " in " << detail;
  }
  const Json logged = Json::parse(detail);
  EXPECT_EQ(logged.dump(), detail);  // compact, keys in byte order
  EXPECT_EQ(logged["headers"]["Authorization"], "[REDACTED]");
  EXPECT_EQ(logged["password"], "[REDACTED]");
  EXPECT_EQ(logged["command"], "mysql --password=[REDACTED] -e 'select 1'");
  EXPECT_EQ(logged["key"], "[REDACTED PRIVATE KEY]");
  EXPECT_EQ(logged["content"], "[REDACTED] (10 bytes)");
  EXPECT_EQ(logged["path"], "notes.txt");
}

TEST_F(WorkerToolCommands, ToolErrorsLeaveTheSessionAndLogOnlyTheRequest) {
  const std::string before = testing::slurp(session_file());
  EXPECT_EQ(error_of("worker.tool.call", tool_call("nope")), "Unsupported worker tool: nope");
  EXPECT_EQ(error_of("worker.tool.call", tool_call("test.throw")),
            "Worker tool test.throw crashed unexpectedly and was aborted to keep the desktop app stable.");
  EXPECT_EQ(testing::slurp(session_file()), before);
  const Json log = stored_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["message"], "Worker requested nope");
  EXPECT_EQ(log[1]["message"], "Worker requested test.throw");
  // The host keeps serving the worker after the abort.
  auto next = call("worker.tool.call", tool_call("test.echo"));
  ASSERT_TRUE(next.ok()) << next.error();
}

TEST_F(WorkerToolCommands, StopDuringAToolDiscardsTheResultAndTheSessionStaysStopped) {
  auto pending = std::async(std::launch::async, [&] {
    return call("worker.tool.call", tool_call("test.sleep", {{"args", {{"ms", 60000}, {"untilStopped", true}}}}));
  });
  // Wait (bounded) until the tool is running: its request line is written just before it starts.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (stored_log().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(stored_log().size(), 1u);
  stop_worker();

  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, cancelled(kStoppedDuring));
  const Json doc = stored(session_file());
  EXPECT_EQ(doc["status"], "stopped");
  EXPECT_EQ(doc["approvalState"], "pending");
  const auto discarded = entries("Discarded test.sleep result because worker session was stopped");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0]["level"], "warn");
  EXPECT_EQ(discarded[0]["category"], "tool");
  EXPECT_EQ(discarded[0]["detail"], nullptr);
  EXPECT_TRUE(entries("Completed test.sleep").empty());
}

TEST_F(WorkerToolCommands, TheLogKeepsTheNewestThreeHundredEntries) {
  EXPECT_EQ(*call("worker.logs", {{"workerId", "never"}}), Json::array());
  Json old = Json::array();
  for (int i = 0; i < 299; ++i) old.push_back({{"id", "old-" + std::to_string(i)}, {"message", "old"}});
  testing::put(log_file(), old.dump());
  ASSERT_TRUE(call("worker.tool.call", tool_call("test.echo")).ok());
  const auto log = call("worker.logs", {{"workerId", "w1"}});
  ASSERT_TRUE(log.ok()) << log.error();
  ASSERT_EQ(log->size(), 300u);
  EXPECT_EQ((*log)[0]["id"], "old-1");
  EXPECT_EQ((*log)[298]["message"], "Worker requested test.echo");
  EXPECT_EQ((*log)[299]["message"], "Completed test.echo");
  // A stored log that is not a list is answered as it is.
  testing::put(log_file("odd"), R"({"kept":true})");
  EXPECT_EQ(*call("worker.logs", {{"workerId", "odd"}}), (Json{{"kept", true}}));
}

TEST_F(WorkerToolCommands, ApprovalApprovedRunsTheToolAndMarksTheSession) {
  store_approval("a1", {{"note", "kept"}});
  auto r = call("worker.approval.resolve", resolve("a1", "approved"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["data"], (Json{{"x", 1}}));

  const Json record = stored(approval_file("a1"));
  EXPECT_EQ(record["state"], "approved");
  EXPECT_EQ(record["resolverAgentId"], "m1");
  EXPECT_TRUE(record["resolvedAt"].is_string());
  EXPECT_EQ(record["note"], "kept");
  const Json doc = stored(session_file());
  EXPECT_EQ(doc["approvalState"], "approved");
  EXPECT_EQ(doc["status"], "active");
  const Json log = stored_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["level"], "info");
  EXPECT_EQ(log[0]["category"], "approval");
  EXPECT_EQ(log[0]["message"], "Approved test.echo");

  EXPECT_EQ(error_of("worker.approval.resolve", resolve("a1", "approved")), "Approval a1 has already been resolved.");
  EXPECT_EQ(error_of("worker.approval.resolve", resolve("a1", "rejected")), "Approval a1 has already been resolved.");
}

TEST_F(WorkerToolCommands, ApprovalRejectedRunsNothing) {
  store_approval("a1", {{"state", "pending"}, {"toolName", "test.record"}, {"args", {{"path", "calls.log"}}}});
  auto r = call("worker.approval.resolve", resolve("a1", "rejected"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"ok", false}, {"output", "Manager rejected test.record"}}));
  EXPECT_FALSE(fs::exists(workspace / "calls.log"));
  EXPECT_EQ(stored(approval_file("a1"))["state"], "rejected");
  const Json doc = stored(session_file());
  EXPECT_EQ(doc["approvalState"], "rejected");
  EXPECT_EQ(doc["status"], "active");
  const Json log = stored_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["level"], "warn");
  EXPECT_EQ(log[0]["category"], "approval");
  EXPECT_EQ(log[0]["message"], "Rejected test.record");
}

TEST_F(WorkerToolCommands, ApprovalRecordRefusals) {
  struct Case {
    Json record;  // changes to the default record; null removes a member
    const char* resolver;
    std::string error;
    bool stays_pending;
  };
  const Case cases[] = {
      {{{"state", "approved"}}, "m1", "Approval a1 has already been resolved.", false},
      {{{"state", "Pending"}}, "m1", "Approval a1 has already been resolved.", false},
      {{{"managerId", nullptr}}, "m1", "Approval missing managerId", true},
      {{{"managerId", 7}}, "m1", "Approval missing managerId", true},
      {Json::object(), "m2", "Only the assigned manager may resolve this approval.", true},
      {Json::object(), "m1 ", "Only the assigned manager may resolve this approval.", true},
      {{{"workerId", nullptr}}, "m1", "Approval missing workerId", true},
      {{{"toolName", 3}}, "m1", "Approval missing toolName", true},
      {{{"workerId", "w9"}}, "m1", "Worker session w9 not found", true},
  };
  for (const auto& c : cases) {
    store_approval("a1", c.record);
    EXPECT_EQ(error_of("worker.approval.resolve", resolve("a1", "approved", c.resolver)), c.error) << c.record.dump();
    if (c.stays_pending) {
      EXPECT_EQ(json_member(stored(approval_file("a1")), "state"), nullptr) << c.record.dump();
    }
  }
  EXPECT_EQ(error_of("worker.approval.resolve", resolve("none", "approved")), "Approval not found");
  // A state that is not a string counts as pending.
  store_approval("a2", {{"state", 5}});
  EXPECT_TRUE(call("worker.approval.resolve", resolve("a2", "approved")).ok());
}

TEST_F(WorkerToolCommands, ApprovedToolErrorLeavesTheRecordApprovedAndTheSessionAlone) {
  store_approval("a1", {{"toolName", "nope"}});
  const std::string before = testing::slurp(session_file());
  EXPECT_EQ(error_of("worker.approval.resolve", resolve("a1", "approved")), "Unsupported worker tool: nope");
  EXPECT_EQ(stored(approval_file("a1"))["state"], "approved");
  EXPECT_EQ(testing::slurp(session_file()), before);
}

TEST_F(WorkerToolCommands, ApprovalOfAStoppedWorkerIsRefusedAndStaysPending) {
  store_session(session({{"status", "stopped"}}));
  for (const char* decision : {"approved", "rejected"}) {
    store_approval("a1", {{"toolName", "test.record"}, {"args", {{"path", "calls.log"}}}});
    auto r = call("worker.approval.resolve", resolve("a1", decision));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, cancelled(kStoppedBefore));
    EXPECT_EQ(json_member(stored(approval_file("a1")), "state"), nullptr);
    EXPECT_EQ(stored(session_file())["status"], "stopped");
  }
  EXPECT_FALSE(fs::exists(workspace / "calls.log"));
}

TEST_F(WorkerToolCommands, StopDuringAnApprovedToolKeepsTheSessionStopped) {
  store_approval("a1", {{"toolName", "test.sleep"}, {"args", {{"ms", 60000}, {"untilStopped", true}}}});
  auto pending =
      std::async(std::launch::async, [&] { return call("worker.approval.resolve", resolve("a1", "approved")); });
  // The record is written as approved before the tool starts.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!stored(approval_file("a1")).contains("state") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  stop_worker();
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, cancelled(kStoppedDuring));
  const Json doc = stored(session_file());
  EXPECT_EQ(doc["status"], "stopped");
  EXPECT_EQ(doc["approvalState"], "pending");
  EXPECT_EQ(entries("Discarded test.sleep result because worker session was stopped").size(), 1u);
  EXPECT_TRUE(entries("Approved test.sleep").empty());
}

TEST_F(WorkerToolCommands, RacingResolutionsOfOneApprovalRunTheToolOnce) {
  constexpr int kApprovals = 16;
  for (int i = 0; i < kApprovals; ++i) {
    const std::string id = "race" + std::to_string(i);
    store_approval(id, {{"toolName", "test.record"}, {"args", {{"path", id + ".log"}}}});
  }
  for (int i = 0; i < kApprovals; ++i) {
    const std::string id = "race" + std::to_string(i);
    std::atomic<bool> go{false};
    auto resolve_once = [&] {
      while (!go.load()) std::this_thread::yield();
      return call("worker.approval.resolve", resolve(id, "approved"));
    };
    auto first = std::async(std::launch::async, resolve_once);
    auto second = std::async(std::launch::async, resolve_once);
    go = true;
    auto a = first.get();
    auto b = second.get();
    EXPECT_NE(a.ok(), b.ok()) << id;
    const auto& refused = a.ok() ? b : a;
    if (!refused.ok()) {
      EXPECT_EQ(refused.error(), "Approval " + id + " has already been resolved.");
    }
    EXPECT_EQ(testing::slurp(workspace / (id + ".log")), "ran\n") << id;
  }
}
#endif

}  // namespace
}  // namespace velkor::router
