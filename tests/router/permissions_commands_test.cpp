/*
 * Drives permissions.update and permissions.list through the synchronous router call and compares
 * three places with one another: the answer, the JSON file on disk and the events the shell
 * received. An update has to leave the same document in all three. The fixture gives each test a
 * fresh temporary folder, shell and app, so a stored document does not carry over between tests.
 * The last test makes the data folder unresolvable and expects both commands to stop there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "os/async_runtime.h"
#include "router/router.h"
#include "store/documents.h"
#include "store/permissions.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

using testing::slurp;

class PermissionsCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Must stay below tmp and above app: members are built in declaration order, and each of the two
  // reads the one before it.
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path doc = tmp / "runtime/permissions.json";

  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
};

TEST_F(PermissionsCommands, UpdateReplacesTheWholeDocumentAndAnnouncesIt) {
  Json only_shell_denied = store::permissions_default();
  only_shell_denied["shell"] = "denied";
  struct Case {
    const char* name;
    Json payload;
    Json expected;
  };
  // A payload without a usable permissions object gives the plain defaults, while a named group is
  // laid over them, so shell set to denied changes that group alone.
  const Case cases[] = {
      {"one group", Json{{"permissions", {{"shell", "denied"}}}}, only_shell_denied},
      {"no permissions key", Json::object(), store::permissions_default()},
      {"payload not an object", Json::array({1}), store::permissions_default()},
      {"permissions null", Json{{"permissions", nullptr}}, store::permissions_default()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever was stored before does not leak into the new document.
    ASSERT_TRUE(store::write_permissions(app, store::permissions_all_denied()).ok());
    // Counted after the preparing write, so an event from that write cannot pass for the one from
    // the update.
    const std::size_t events_before = shell->events().size();

    const auto out = call("permissions.update", c.payload);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.expected);
    EXPECT_EQ(slurp(doc), *dump_pretty(c.expected));
    const auto events = shell->events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().first, "desktop.permissions.updated");
    EXPECT_EQ(events.back().second, c.expected);
  }
}

TEST_F(PermissionsCommands, ListAnswersTheStoredDocumentUnsanitised) {
  const auto first = call("permissions.list");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, store::permissions_default());
  // Listing on an empty folder also writes the defaults to disk, in the pretty form that update
  // uses.
  EXPECT_EQ(slurp(doc), *dump_pretty(store::permissions_default()));

  std::ofstream(doc, std::ios::trunc) << R"({"shell":"denied","odd":"x"})";
  const auto stored = call("permissions.list");
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Just the two stored members come back: list neither fills in missing groups nor drops the
  // unfamiliar key.
  EXPECT_EQ(*stored, (Json{{"shell", "denied"}, {"odd", "x"}}));
}

TEST_F(PermissionsCommands, FailedWriteAnswersTheErrorAndAnnouncesNothing) {
  shell->fail_local_data_dir("no data folder");
  for (const char* command : {"permissions.update", "permissions.list"}) {
    const auto out = call(command, Json{{"permissions", {{"git", "prompt"}}}});
    ASSERT_FALSE(out.ok()) << command;
    EXPECT_EQ(out.error(), "Failed to resolve local app data dir: no data folder");
  }
  EXPECT_TRUE(shell->events().empty());
}

}  // namespace
}  // namespace velkor::router
