/*
 * Checks how scheduledTasks.saveAll and scheduledTasks.list share one JSON file in the runtime
 * folder. Saving takes an object or an array and does not look at the members, whereas listing
 * brings the stored document into a fixed shape before it answers. The tests save through the
 * router and then compare the file's exact text, or seed the file by hand to show that a refused
 * save leaves it alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "os/async_runtime.h"
#include "router/router.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

using testing::slurp;

class ScheduledTasksCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path doc = tmp / "runtime/scheduled_tasks.json";

  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
};

TEST_F(ScheduledTasksCommands, SaveAllStoresObjectsAsSentAndWrapsArrays) {
  struct Case {
    const char* name;
    Json document;
    std::string written;
  };
  // Only an array is wrapped, under tasks with version 1. Json keeps object keys sorted, so
  // {"version":3,"tasks":"x"} is written with tasks first, and the text has no spaces.
  const Case cases[] = {
      {"array", Json::parse(R"([{"id":"a"}])"), R"({"tasks":[{"id":"a"}],"version":1})"},
      {"empty array", Json::array(), R"({"tasks":[],"version":1})"},
      {"object, unchecked", Json::parse(R"({"version":3,"tasks":"x"})"), R"({"tasks":"x","version":3})"},
      {"empty object", Json::object(), "{}"},
  };
  // The rows save over the same file one after another, so each one also shows that nothing of the
  // longer text before it remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = call("scheduledTasks.saveAll", Json{{"document", c.document}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, (Json{{"ok", true}}));
    EXPECT_EQ(slurp(doc), c.written);
  }
}

TEST_F(ScheduledTasksCommands, SaveAllRefusals) {
  struct Case {
    const char* name;
    Json payload;
    const char* error;
  };
  // An absent document and a null one differ: the first is reported as missing, the second as the
  // wrong type. The text "[]" is not parsed as an array.
  const Case cases[] = {
      {"no document", Json::object(), "Missing scheduled tasks document."},
      {"payload not an object", Json::array({Json::array()}), "Missing scheduled tasks document."},
      {"no payload", nullptr, "Missing scheduled tasks document."},
      {"string", Json{{"document", "[]"}}, "Scheduled tasks document must be an object or array."},
      {"number", Json{{"document", 1}}, "Scheduled tasks document must be an object or array."},
      {"null", Json{{"document", nullptr}}, "Scheduled tasks document must be an object or array."},
  };
  // An ofstream does not create folders, and no command has made this one yet.
  std::filesystem::create_directories(doc.parent_path());
  std::ofstream(doc) << R"({"tasks":[{"id":"kept"}],"version":1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = call("scheduledTasks.saveAll", c.payload);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_EQ(slurp(doc), R"({"tasks":[{"id":"kept"}],"version":1})");
}

TEST_F(ScheduledTasksCommands, ListAnswersTheNormalisedDocument) {
  const auto empty = call("scheduledTasks.list");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, Json::parse(R"({"version":1,"tasks":[]})"));
  EXPECT_FALSE(std::filesystem::exists(doc));  // reading never creates it

  ASSERT_TRUE(call("scheduledTasks.saveAll", Json{{"document", {{"version", 4}, {"extra", 1}}}}).ok());
  const auto stored = call("scheduledTasks.list");
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Version 4 is answered as 1, the absent tasks become an empty array, and extra is kept. Saving
  // stores objects as sent, so this change happens on reading.
  EXPECT_EQ(*stored, Json::parse(R"({"version":1,"tasks":[],"extra":1})"));
}

}  // namespace
}  // namespace velkor::router
