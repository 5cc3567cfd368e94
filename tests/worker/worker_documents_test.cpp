/*
 * Checks the stored documents of a worker (session, log and approval paths) against real files in
 * a temporary folder, with a fake shell that records the announced events. A typical test seeds a
 * file by hand, calls the worker function, then reads the raw bytes back, so it sees what reached
 * the disk and not what the function reports. Session writes are also checked against the shell's
 * event list. The id, ownership and status rules need no files and run as plain tables of cases.
 */
#include "worker/worker_documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/async_runtime.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::worker {
namespace {

using testing::put;
using testing::slurp;

class WorkerDocuments : public ::testing::Test {
 protected:
  // Declared first because the shell and both paths are built from it; members are destroyed in
  // reverse, so the folder also outlives the app.
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path sessions = tmp / "runtime/worker-sessions";
  std::filesystem::path logs = tmp / "runtime/worker-logs";

  // Dereferences the parse result unchecked, so the log must exist and hold valid JSON when this
  // is called.
  Json log_of(const std::string& worker_id) { return *parse_json(slurp(logs / (worker_id + ".json"))); }
};

// Tells a replaced file from one left alone: a new file renamed over the path has another inode. A
// failed stat marks the test failed and yields 0, since the struct starts zeroed.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A log of `count` entries whose messages are "m1", "m2", ...
Json numbered_log(int count) {
  // Starts as an explicit array so that a count of 0 would give [] and not null. The entries hold
  // a message only, with no id or detail, which later checks rely on.
  Json log = Json::array();
  for (int i = 1; i <= count; ++i) log.push_back(Json{{"message", "m" + std::to_string(i)}});
  return log;
}

TEST_F(WorkerDocuments, SessionPathsAreFilesNamedByTheIdInTheirFolders) {
  EXPECT_EQ(*worker_session_path(app, "w1"), sessions / "w1.json");
  EXPECT_EQ(*worker_logs_path(app, "w1"), logs / "w1.json");
  EXPECT_EQ(*worker_approval_path(app, "a 1"), tmp / "runtime/worker-approvals/a 1.json");
  // Asking for a path also creates its folder; nothing else in this test could have made it.
  EXPECT_TRUE(std::filesystem::is_directory(sessions));
}

TEST_F(WorkerDocuments, IdsThatWouldLeaveTheirFolderAreRefusedBeforeAnyFolderIsMade) {
  // Separators, dot names and blank ids. The backslash is refused too, although POSIX allows it in
  // a file name.
  for (const char* id : {"a/b", "..", ".", "..\\x", "", " "}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(worker_session_path(app, id).error(), "Invalid workerId.");
    EXPECT_EQ(worker_logs_path(app, id).error(), "Invalid workerId.");
    EXPECT_EQ(worker_approval_path(app, id).error(), "Invalid approvalId.");
    EXPECT_EQ(lock_worker(app, id).error(), "Invalid workerId.");
    EXPECT_EQ(read_worker_session(app, id).error(), "Invalid workerId.");
    EXPECT_EQ(write_worker_session(app, id, Json::object()).error(), "Invalid workerId.");
    EXPECT_EQ(append_worker_log(app, id, WorkerLogLevel::kInfo, WorkerLogCategory::kTool, "m").error(),
              "Invalid workerId.");
  }
  // Even the shared parent folder is absent, which shows that all seven calls check the id before
  // they touch the disk.
  EXPECT_FALSE(std::filesystem::exists(tmp / "runtime"));
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(WorkerDocuments, MissingOrBlankSessionIsNotFound) {
  EXPECT_EQ(read_worker_session(app, "w1").error(), "Worker session w1 not found");
  put(sessions / "w1.json", " \n\t ");
  // A file of whitespace only gives the same error as a missing one, not a parse error.
  EXPECT_EQ(read_worker_session(app, "w1").error(), "Worker session w1 not found");
}

TEST_F(WorkerDocuments, StoredSessionOfAnyKindIsAnsweredAsIs) {
  put(sessions / "w1.json", R"([1,"two"])");
  // Reading checks no shape: an array comes back although sessions are normally objects.
  EXPECT_EQ(*read_worker_session(app, "w1"), Json::parse(R"([1,"two"])"));
  put(sessions / "w1.json", "{oops");
  const auto damaged = read_worker_session(app, "w1");
  ASSERT_FALSE(damaged.ok());
  // rfind with position 0 is a "starts with" test; the parser's own wording after the prefix is
  // left open.
  EXPECT_EQ(damaged.error().rfind("Failed to parse " + (sessions / "w1.json").string() + ": ", 0), 0u)
      << damaged.error();
}

TEST_F(WorkerDocuments, WriteStoresOneLineAndAnnouncesTheDocument) {
  const Json doc = {{"workerId", "w1"}, {"status", "active"}, {"spendUsd", 0.0}};
  ASSERT_TRUE(write_worker_session(app, "w1", doc).ok());
  // Keys come out in alphabetical order although the document names workerId first, 0.0 keeps its
  // decimal, and no newline follows.
  EXPECT_EQ(slurp(sessions / "w1.json"), R"({"spendUsd":0.0,"status":"active","workerId":"w1"})");
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "desktop.worker.updated");
  EXPECT_EQ(events[0].second, doc);
}

TEST_F(WorkerDocuments, EqualWriteLeavesTheFileUntouchedYetAnnouncesIt) {
  const Json doc = {{"workerId", "w1"}, {"status", "active"}};
  ASSERT_TRUE(write_worker_session(app, "w1", doc).ok());
  const auto path = sessions / "w1.json";
  // Hand-formatted: an equal document must not be rewritten into the compact form.
  put(path, "{ \"status\": \"active\", \"workerId\": \"w1\" }\n");
  // Taken after the hand edit, which may itself have changed the inode.
  const ino_t before = inode_of(path);

  ASSERT_TRUE(write_worker_session(app, "w1", doc).ok());
  // The inode rules out a replacement, the byte comparison below rules out a rewrite in place;
  // neither alone would do.
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(slurp(path), "{ \"status\": \"active\", \"workerId\": \"w1\" }\n");
  // One event from each of the two writes so far: listeners are told even when the disk already
  // holds the same document.
  ASSERT_EQ(shell->events().size(), 2u);
  EXPECT_EQ(shell->events()[1].second, doc);

  // The counterpart: a changed value does replace the hand-formatted text, with the compact form.
  ASSERT_TRUE(write_worker_session(app, "w1", Json{{"workerId", "w1"}, {"status", "stopped"}}).ok());
  EXPECT_EQ(slurp(path), R"({"status":"stopped","workerId":"w1"})");
}

TEST_F(WorkerDocuments, WriteOverAnUnreadableSessionFailsWithoutWritingOrAnnouncing) {
  put(sessions / "w1.json", "{oops");
  const auto out = write_worker_session(app, "w1", Json{{"workerId", "w1"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("Failed to parse ", 0), 0u) << out.error();
  // The stored text must parse before it may be overwritten, so a damaged session stays available
  // for inspection.
  EXPECT_EQ(slurp(sessions / "w1.json"), "{oops");
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(WorkerDocuments, AppendedEntryCarriesItsFields) {
  ASSERT_TRUE(
      append_worker_log(app, "w1", WorkerLogLevel::kWarn, WorkerLogCategory::kTool, "Discarded x", std::nullopt).ok());
  ASSERT_TRUE(
      append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kApproval, "Approved x", R"({"a":1})")
          .ok());
  const Json log = log_of("w1");
  ASSERT_EQ(log.size(), 2u);
  const Json& first = log[0];
  EXPECT_EQ(first["workerId"], "w1");
  EXPECT_EQ(first["level"], "warn");
  EXPECT_EQ(first["category"], "tool");
  EXPECT_EQ(first["message"], "Discarded x");
  // A detail that was not given is stored as null, not omitted, so each entry has the same keys.
  EXPECT_TRUE(first["detail"].is_null());
  // The conversion throws if the value is not a string, so it checks the type as well.
  const std::string id = first["id"];
  ASSERT_EQ(id.rfind("log-w1-", 0), 0u) << id;
  // 7 is the length of "log-w1-". Only digits may follow here, because the first entry of a new
  // log needs no suffix.
  EXPECT_EQ(id.find_first_not_of("0123456789", 7), std::string::npos) << id;
  const std::string created = first["createdAt"];
  EXPECT_FALSE(created.empty());
  EXPECT_EQ(created.find_first_not_of("0123456789"), std::string::npos) << created;
  // id, workerId, level, category, message, detail and createdAt: a field added to the entry must
  // be counted here.
  EXPECT_EQ(first.size(), 7u);
  EXPECT_EQ(log[1]["level"], "info");
  EXPECT_EQ(log[1]["category"], "approval");
  // The detail stays text even when it holds JSON; a parsed object would not equal this string.
  EXPECT_EQ(log[1]["detail"], R"({"a":1})");
}

TEST_F(WorkerDocuments, LogKeepsTheNewestEntries) {
  // `stored` is the number of entries before the append; 0 stands for a blank file, not for an
  // empty array.
  struct Case {
    const char* name;
    int stored;
    const char* oldest_after;
    std::size_t size_after;
  };
  // The new entry counts towards the limit of 300. With 305 stored the append makes 306, the six
  // oldest go, and m7 is the first one left.
  const Case cases[] = {
      {"empty file", 0, "new", 1},
      {"299 stored", 299, "m1", 300},
      {"301st entry", 300, "m2", 300},
      {"already over the limit", 305, "m7", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(logs / "w1.json", c.stored == 0 ? std::string("  ") : numbered_log(c.stored).dump());
    ASSERT_TRUE(append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kLifecycle, "new").ok());
    const Json log = log_of("w1");
    ASSERT_EQ(log.size(), c.size_after);
    EXPECT_EQ(log.front()["message"], c.oldest_after);
    EXPECT_EQ(log.back()["message"], "new");
  }
}

// The file is always the compact form of the whole log, whatever the entries hold, and appends
// that follow each other build on what the file holds, even when another program changed it
// between them.
TEST_F(WorkerDocuments, AppendsBuildOnTheLogAsItIsOnDisk) {
  // ASSERT_TRUE returns from this lambda only, so a failed append is recorded while the test body
  // carries on.
  const auto append = [&](const std::string& message, std::optional<std::string_view> detail = std::nullopt) {
    ASSERT_TRUE(append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kTool, message, detail).ok());
  };
  const auto messages = [&] {
    std::vector<std::string> out;
    for (const Json& entry : log_of("w1")) out.push_back(entry.value("message", ""));
    return out;
  };
  // Mixes quotes, a backslash, control characters, a two-byte UTF-8 character and a long run, so
  // escaping and size are both exercised.
  const std::string detail = std::string("{\"q\":\"a\\\"b\"}\t\x01\n") + "\xC3\xA9" + std::string(100000, 'x');
  append("m1", detail);
  append("m2");
  const std::string on_disk = slurp(logs / "w1.json");
  // Parsing and dumping again gives the same bytes only if the file was already in compact form.
  EXPECT_EQ(log_of("w1").dump(), on_disk);
  EXPECT_EQ(log_of("w1")[0]["detail"], detail);
  EXPECT_EQ(messages(), (std::vector<std::string>{"m1", "m2"}));

  // Replaced by another program: their entries are what the next append adds to.
  put(logs / "other.json", numbered_log(2).dump());
  std::filesystem::rename(logs / "other.json", logs / "w1.json");
  append("m3");
  EXPECT_EQ(messages(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(log_of("w1").size(), 3u);
  // The messages alone prove little, as the old log also began with m1 and m2. The missing detail
  // shows that the replacement's entries were used and not remembered ones.
  EXPECT_FALSE(log_of("w1")[0].contains("detail"));

  // Changed in place, to a log of another length.
  put(logs / "w1.json", numbered_log(1).dump());
  append("m4");
  EXPECT_EQ(messages(), (std::vector<std::string>{"m1", "m4"}));

  // Removed, with its folder: the log starts again.
  std::filesystem::remove_all(logs);
  append("m5");
  EXPECT_EQ(messages(), (std::vector<std::string>{"m5"}));

  // Many appends in a row keep the newest entries and the compact form.
  for (int i = 0; i < 310; ++i) append("n" + std::to_string(i));
  // m5 and the 310 new entries make 311; the 11 oldest, m5 and n0 to n9, are dropped, which leaves
  // n10 to n309.
  const Json log = log_of("w1");
  ASSERT_EQ(log.size(), kWorkerLogLimit);
  EXPECT_EQ(log.front()["message"], "n10");
  EXPECT_EQ(log.back()["message"], "n309");
  EXPECT_EQ(log.dump(), slurp(logs / "w1.json"));
}

TEST(WorkerLogEntryId, MillisecondTheLogAlreadyHoldsTakesTheFirstFreeSuffix) {
  struct Case {
    const char* name;
    std::deque<std::string> held;
    const char* id;
  };
  // Ids are compared whole, so one with an extra digit does not count as taken. Suffixes start at
  // -2 and the lowest free one wins; when the plain id is free it is used, even if a suffixed one
  // is still held.
  const Case cases[] = {
      {"empty log", {}, "log-w1-1700000000123"},
      {"other milliseconds and workers only",
       {"log-w1-1700000000122", "log-w2-1700000000123", "log-w1-17000000001234", ""},
       "log-w1-1700000000123"},
      {"the millisecond taken", {"log-w1-1700000000123"}, "log-w1-1700000000123-2"},
      {"taken with its first suffixes, in any order",
       {"log-w1-1700000000123-3", "log-w1-1700000000123", "log-w1-1700000000123-2"},
       "log-w1-1700000000123-4"},
      {"a gap among the suffixes is filled",
       {"log-w1-1700000000123", "log-w1-1700000000123-3"},
       "log-w1-1700000000123-2"},
      {"a suffix left without its millisecond (trimmed away)", {"log-w1-1700000000123-2"}, "log-w1-1700000000123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worker_log_entry_id("w1", "1700000000123", c.held), c.id);
  }
}

#ifdef VELKOR_TEST_HOOKS
// A burst from several threads in one millisecond, on a log an earlier run of the host wrote in
// that millisecond too, and on past the entries the log keeps: every id stays one of its own, in
// the form the front end reads.
TEST_F(WorkerDocuments, EntriesOfOneMillisecondGetIdsOfTheirOwn) {
  set_worker_log_millis_for_tests([] { return std::uint64_t{1700000000123}; });
  // The destructor clears the fixed clock also when an ASSERT leaves the test early, so later
  // tests do not inherit it.
  struct Restore {
    ~Restore() { set_worker_log_millis_for_tests(nullptr); }
  } restore;
  put(logs / "w1.json", R"([{"id":"log-w1-1700000000123","message":"earlier"},{"id":"log-w1-1700000000123-2"}])");
  ASSERT_TRUE(append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kTool, "first").ok());
  // The plain id and -2 are already in the seeded file, so ids on disk count, not just those
  // handed out by this process.
  EXPECT_EQ(log_of("w1").back()["id"], "log-w1-1700000000123-3");

  // 400 appends on top of the 3 entries pass the limit of 300, so ids are chosen while old entries
  // are being trimmed. Uniqueness holds among the entries kept; a trimmed id may be given out
  // again.
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    writers.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto out = append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kTool,
                                           "t" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_TRUE(out.ok()) << out.error();
      }
    });
  }
  // The log is read only after all writers have finished.
  for (auto& w : writers) w.join();

  const Json log = log_of("w1");
  ASSERT_EQ(log.size(), kWorkerLogLimit);
  std::set<std::string> ids;
  for (const Json& entry : log) {
    const std::string id = entry.at("id");
    EXPECT_TRUE(ids.insert(id).second) << "repeated: " << id;
    EXPECT_TRUE(std::regex_match(id, std::regex("log-w1-1700000000123(-[0-9]+)?"))) << id;
  }
}
#endif

TEST_F(WorkerDocuments, DetailThatIsNotUtf8FailsTheAppendAndKeepsTheLog) {
  ASSERT_TRUE(append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kTool, "m1").ok());
  const std::string before = slurp(logs / "w1.json");
  // The byte 0xFF never occurs in valid UTF-8, so the entry cannot be turned into JSON text.
  const auto out =
      append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kTool, "m2", std::string_view("\xFF"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("Failed to serialize JSON: ", 0), 0u) << out.error();
  EXPECT_EQ(slurp(logs / "w1.json"), before);
  ASSERT_TRUE(append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kTool, "m3").ok());
  // m1 and m3: the refused entry is not carried into the next append.
  EXPECT_EQ(log_of("w1").size(), 2u);
}

TEST_F(WorkerDocuments, LogThatIsNotAnArrayIsKeptAndTheEntryLost) {
  put(logs / "w1.json", "{ \"a\": 1 }");
  ASSERT_TRUE(append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kLifecycle, "lost").ok());
  // The append reports success and drops the entry, yet the file is still rewritten: the spaces
  // are gone, the value is the same.
  EXPECT_EQ(slurp(logs / "w1.json"), R"({"a":1})");
}

TEST_F(WorkerDocuments, UnreadableLogFailsTheAppend) {
  put(logs / "w1.json", "[oops");
  const auto out = append_worker_log(app, "w1", WorkerLogLevel::kInfo, WorkerLogCategory::kLifecycle, "m");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("Failed to parse ", 0), 0u) << out.error();
  // Unlike valid JSON of the wrong kind, text that does not parse is an error and keeps its exact
  // bytes.
  EXPECT_EQ(slurp(logs / "w1.json"), "[oops");
}

TEST(WorkerOwnership, ManagerThenBoardMustMatchTheSession) {
  // The spaces around m1 are deliberate: both sides are trimmed before comparing, and the error
  // texts quote the trimmed owner.
  const Json session = {{"managerId", " m1 "}, {"boardId", "b1"}};
  struct Case {
    const char* name;
    Json session;
    Json payload;
    const char* error;  // nullptr: passes
  };
  // An owner that is blank, absent or not text switches off its check. Otherwise a caller's value
  // that is missing, blank or not text is reported as required, and a different one as a mismatch.
  // A workerId may stand in for the managerId, never for the boardId.
  const Case cases[] = {
      {"both match, trimmed", session, {{"managerId", "m1"}, {"boardId", " b1"}}, nullptr},
      {"other manager",
       session,
       {{"managerId", "m2"}, {"boardId", "b1"}},
       "Worker session managerId mismatch: caller supplied managerId for a session owned by m1."},
      {"other board",
       session,
       {{"managerId", "m1"}, {"boardId", "b2"}},
       "Worker session boardId mismatch: caller supplied boardId for a session owned by b1."},
      {"no manager",
       session,
       {{"boardId", "b1"}},
       "Worker session ownership check failed: managerId is required (session owner: m1)."},
      {"blank manager",
       session,
       {{"managerId", "  "}, {"boardId", "b1"}},
       "Worker session ownership check failed: managerId is required (session owner: m1)."},
      {"manager named as the worker", session, {{"workerId", " m1"}, {"boardId", "b1"}}, nullptr},
      {"worker id does not stand in for the board",
       session,
       {{"managerId", "m1"}, {"workerId", "b1"}},
       "Worker session ownership check failed: boardId is required (session owner: b1)."},
      {"manager is checked first",
       session,
       {{"managerId", "x"}, {"boardId", "y"}},
       "Worker session managerId mismatch: caller supplied managerId for a session owned by m1."},
      {"blank owner accepts any caller",
       {{"managerId", " "}, {"boardId", "b1"}},
       {{"managerId", "anyone"}, {"boardId", "b1"}},
       nullptr},
      {"owner that is not text", {{"managerId", 7}}, Json::object(), nullptr},
      {"session that is not an object", Json::array(), Json::object(), nullptr},
      {"caller's manager of another type counts as absent",
       session,
       {{"managerId", 1}, {"boardId", "b1"}},
       "Worker session ownership check failed: managerId is required (session owner: m1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload comes first, the reverse of the order in Case; both are Json, so swapped
    // arguments would still compile.
    const auto out = verify_worker_ownership(c.payload, c.session);
    if (c.error == nullptr) {
      EXPECT_TRUE(out.ok()) << out.error();
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

TEST(WorkerSessionStatus, OnlyStoppedInAnyAsciiCaseCountsAsStopped) {
  // Case is ignored but spaces are not trimmed, unlike the ownership ids. A status that is not
  // text, and a bare string in place of an object, count as not stopped.
  const std::pair<Json, bool> cases[] = {
      {{{"status", "stopped"}}, true},   {{{"status", "STOPPED"}}, true}, {{{"status", "Stopped"}}, true},
      {{{"status", " stopped"}}, false}, {{{"status", "stop"}}, false},   {{{"status", "active"}}, false},
      {{{"status", true}}, false},       {Json::object(), false},         {Json("stopped"), false},
  };
  for (const auto& [session, stopped] : cases) EXPECT_EQ(session_is_stopped(session), stopped) << session.dump();
}

}  // namespace
}  // namespace velkor::worker
