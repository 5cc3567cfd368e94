/*
 * Checks how the stored list of scheduled tasks is read, written whole and changed one task at a
 * time. A read turns what the file holds into an object with "version" 1 and a "tasks" array, and
 * leaves the file alone. An upsert applies its change to that same shape and stores the result,
 * while a whole write stores the given value unshaped. The fixture keeps the file in a temporary
 * directory, and most tests compare its exact bytes afterwards. A file that cannot be parsed
 * blocks reads and upserts until a whole write replaces it.
 */
#include "store/scheduled_tasks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "os/async_runtime.h"
#include "store/documents.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::store {
namespace {

using testing::put;
using testing::slurp;

// The declaration order matters: app is built from shell, shell from data and data from tmp, which
// is therefore destroyed last.
class ScheduledTasks : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(data);
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  fs::path runtime = data / "runtime";
  fs::path doc = runtime / "scheduled_tasks.json";

  // Wipes the data folder before putting the bytes, so nothing carries over between cases. Without
  // a value there is no file at all, which is a different case from a blank one.
  void store(const std::optional<std::string>& bytes) {
    fs::remove_all(data);
    fs::create_directories(runtime);
    if (bytes) put(doc, *bytes);
  }
};

TEST_F(ScheduledTasks, ReadGivesTheOuterShapeAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    Json expected;
  };
  const Json empty = Json::parse(R"({"version":1,"tasks":[]})");
  // Stored version 7 is answered as 1, while other members such as "note" stay. "tasks" that is
  // not an array becomes an empty one. A bare array becomes "tasks" with its elements unchecked,
  // so 3 and null remain in it. Other values give the empty document.
  const Case cases[] = {
      {"no file", std::nullopt, empty},
      {"blank file", "  \n", empty},
      {"other version and extra members", R"({"version":7,"tasks":[{"id":"a"}],"note":"x","z":[1]})",
       Json::parse(R"({"version":1,"tasks":[{"id":"a"}],"note":"x","z":[1]})")},
      {"tasks is a text", R"({"tasks":"nope","keep":true})", Json::parse(R"({"version":1,"tasks":[],"keep":true})")},
      {"tasks missing, version a text", R"({"version":"2"})", empty},
      {"bare array", R"([{"id":"a"},3,null])", Json::parse(R"({"version":1,"tasks":[{"id":"a"},3,null]})")},
      {"a string", R"("tasks")", empty},
      {"a number", "42", empty},
      {"null", "null", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    const auto out = read_scheduled_tasks_document(app);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.expected);
    if (c.stored) {
      // The corrections live in the answer alone: the file that said version 7 still says so.
      EXPECT_EQ(slurp(doc), *c.stored);
    } else {
      // A read does not create the file, unlike the read of the permissions document.
      EXPECT_FALSE(fs::exists(doc));
    }
  }
}

TEST_F(ScheduledTasks, UnparsableDocumentFailsReadAndUpsertAndIsKept) {
  store(R"({"tasks":[)");
  const std::string expected = "Failed to parse " + doc.string() + ": " + parse_json(R"({"tasks":[)").error();
  const auto read = read_scheduled_tasks_document(app);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), expected);
  // An upsert has to read the list first. Taking an unparsable file for an empty list would
  // overwrite the tasks still in it.
  const auto upsert = upsert_scheduled_task_document(app, Json{{"id", "t1"}});
  ASSERT_FALSE(upsert.ok());
  EXPECT_EQ(upsert.error(), expected);
  EXPECT_EQ(slurp(doc), R"({"tasks":[)");

  // A whole-document write is the way out.
  ASSERT_TRUE(write_scheduled_tasks_document(app, Json{{"tasks", Json::array()}, {"version", 1}}).ok());
  EXPECT_TRUE(read_scheduled_tasks_document(app).ok());
}

// A stored list nested as deep as the reader allows gains one level as the "tasks" of the outer
// object; that document is answered, but never written, since it could not be read again.
TEST_F(ScheduledTasks, ListAtTheDepthLimitIsReadButNotWrittenDeeper) {
  // With a limit of 3 this would be [[[]]], which can be read; wrapped as {"tasks":[[[]]]} it is 4
  // levels deep and could not be.
  const std::string stored = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  store(stored);
  const auto read = read_scheduled_tasks_document(app);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ((*read)["tasks"], Json::parse(stored));
  const auto written = write_scheduled_tasks_document(app, *read);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Failed to serialize JSON: recursion limit exceeded");
  // The new task is shallow, but the upsert writes the whole wrapped document and so meets the
  // same limit.
  const auto upserted = upsert_scheduled_task_document(app, Json{{"id", "t1"}});
  ASSERT_FALSE(upserted.ok());
  EXPECT_EQ(upserted.error(), written.error());
  // The failure has to come before the file is replaced, or the readable list would be lost.
  EXPECT_EQ(slurp(doc), stored);
}

TEST_F(ScheduledTasks, WriteStoresAnyValueAsGivenInCompactForm) {
  store(std::nullopt);
  // Version 9 and the text in "tasks" are stored as they are, since the outer shape is applied by
  // reads and upserts, not here.
  for (const Json& value : {Json::parse(R"({"version":9,"tasks":"x","b":[1, 2]})"), Json("just text")}) {
    ASSERT_TRUE(write_scheduled_tasks_document(app, value).ok());
    EXPECT_EQ(slurp(doc), value.dump());
  }
}

TEST_F(ScheduledTasks, UpsertReplacesTheFirstTaskWithTheSameTextIdOrAppends) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    Json task;
    std::string written;  // the whole file afterwards
  };
  // A task replaces a stored one when both ids are texts and exactly equal, so 5 does not match
  // "5" and "a" does not match " a ". The replacement keeps the old position; anything without a
  // text id is appended. The expected texts have their members in key order, as Json objects are
  // sorted: "cron" before "id", "tasks" before "version".
  const Case cases[] = {
      {"no file", std::nullopt, Json::parse(R"({"id":"t1","cron":"* * * * *"})"),
       R"({"tasks":[{"cron":"* * * * *","id":"t1"}],"version":1})"},
      {"matches the second of three, in place", R"({"tasks":[{"id":"a"},{"id":"b","n":1},{"id":"c"}],"version":1})",
       Json::parse(R"({"id":"b","n":2})"), R"({"tasks":[{"id":"a"},{"id":"b","n":2},{"id":"c"}],"version":1})"},
      {"two with the same id: only the first", R"({"tasks":[{"id":"a","n":1},{"id":"a","n":2}],"version":1})",
       Json::parse(R"({"id":"a","n":3})"), R"({"tasks":[{"id":"a","n":3},{"id":"a","n":2}],"version":1})"},
      {"no id: appended even when identical", R"({"tasks":[{"n":1}],"version":1})", Json::parse(R"({"n":1})"),
       R"({"tasks":[{"n":1},{"n":1}],"version":1})"},
      {"numeric id: appended even when identical", R"({"tasks":[{"id":5}],"version":1})", Json::parse(R"({"id":5})"),
       R"({"tasks":[{"id":5},{"id":5}],"version":1})"},
      {"stored numeric id does not match a text id", R"({"tasks":[{"id":5}],"version":1})",
       Json::parse(R"({"id":"5"})"), R"({"tasks":[{"id":5},{"id":"5"}],"version":1})"},
      {"id with surrounding blanks does not match", R"({"tasks":[{"id":"a"}],"version":1})",
       Json::parse(R"({"id":" a "})"), R"({"tasks":[{"id":"a"},{"id":" a "}],"version":1})"},
      {"empty text is an id", R"({"tasks":[{"id":"","n":1},{"id":"x"}],"version":1})",
       Json::parse(R"({"id":"","n":2})"), R"({"tasks":[{"id":"","n":2},{"id":"x"}],"version":1})"},
      {"a task that is not an object is appended", R"({"tasks":["a"],"version":1})", Json("a"),
       R"({"tasks":["a","a"],"version":1})"},
      {"stored bare array is written back as an object", R"([{"id":"a"}])", Json::parse(R"({"id":"b"})"),
       R"({"tasks":[{"id":"a"},{"id":"b"}],"version":1})"},
      {"other version and members", R"({"version":7,"tasks":[],"keep":"me"})", Json::parse(R"({"id":"a"})"),
       R"({"keep":"me","tasks":[{"id":"a"}],"version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    const auto out = upsert_scheduled_task_document(app, c.task);
    ASSERT_TRUE(out.ok()) << out.error();
    // The caller gets a bare acknowledgement, not the new list.
    EXPECT_EQ(*out, (Json{{"ok", true}}));
    EXPECT_EQ(slurp(doc), c.written);
  }
}

TEST_F(ScheduledTasks, RepeatedUpsertOfOneIdKeepsReplacingIt) {
  store(R"({"tasks":[{"id":"a"},{"id":"b"},{"id":"c"}],"version":1})");
  ASSERT_TRUE(upsert_scheduled_task_document(app, Json::parse(R"({"id":"b","n":1})")).ok());
  // The task is replaced whole, not merged: "n" from the first upsert is gone, "m" is there, and
  // "b" is still second.
  ASSERT_TRUE(upsert_scheduled_task_document(app, Json::parse(R"({"id":"b","m":2})")).ok());
  EXPECT_EQ(slurp(doc), R"({"tasks":[{"id":"a"},{"id":"b","m":2},{"id":"c"}],"version":1})");
}

TEST_F(ScheduledTasks, RuntimeFolderFailurePassesThrough) {
  shell->fail_local_data_dir("no home folder");
  const std::string expected = "Failed to resolve local app data dir: no home folder";
  const auto read = read_scheduled_tasks_document(app);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), expected);
  const auto write = write_scheduled_tasks_document(app, Json::object());
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), expected);
  // An object without an id is a valid task that would be appended, so the error here stems from
  // the folder.
  const auto upsert = upsert_scheduled_task_document(app, Json::object());
  ASSERT_FALSE(upsert.ok());
  EXPECT_EQ(upsert.error(), expected);
}

}  // namespace
}  // namespace velkor::store
