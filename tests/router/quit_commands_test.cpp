/*
 * Checks app.acknowledgeQuit against two process-wide atomics, one holding the active quit id and
 * one the acknowledged id. A case sets both, sends a payload through the router, then compares the
 * answer with what the atomics hold afterwards. A well-formed id that is not the active one still
 * gets a successful result, with ok set to false inside it, while a malformed payload gets an
 * error.
 */
#include "router/quit_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "os/async_runtime.h"
#include "router/router.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

class AcknowledgeQuit : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};

  // The atomics outlive the fixture, so they are zeroed on both sides of a test; otherwise an id
  // left behind would be seen by the next test in the same process.
  void SetUp() override { set_quit_state(0, 0); }
  void TearDown() override { set_quit_state(0, 0); }

  static void set_quit_state(std::uint64_t active, std::uint64_t acknowledged) {
    ACTIVE_QUIT_REQUEST.store(active);
    ACKNOWLEDGED_QUIT_REQUEST.store(acknowledged);
  }

  Result<Json> call(Json payload) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{"app.acknowledgeQuit", std::move(payload)});
  }
};

TEST_F(AcknowledgeQuit, OnlyTheActiveRequestIdIsRecorded) {
  struct Case {
    const char* name;
    std::uint64_t active;
    Json payload;
    Json answer;
    std::uint64_t recorded;
  };
  // Zero stands for no quit in progress. With active 0 and requestId 0 the two values are equal,
  // yet the answer must be ok false, so a bare equality check would not do.
  const Case cases[] = {
      {"the active id", 1, Json{{"requestId", 1}}, Json{{"ok", true}, {"requestId", 1}}, 1},
      {"the active id as a signed integer", 1, Json{{"requestId", std::int64_t{1}}},
       Json{{"ok", true}, {"requestId", 1}}, 1},
      {"another id", 1, Json{{"requestId", 2}}, Json{{"ok", false}, {"requestId", 2}}, 0},
      {"id 0 while a quit runs", 1, Json{{"requestId", 0}}, Json{{"ok", false}, {"requestId", 0}}, 0},
      {"id 0 with no quit in progress", 0, Json{{"requestId", 0}}, Json{{"ok", false}, {"requestId", 0}}, 0},
      {"an id with no quit in progress", 0, Json{{"requestId", 1}}, Json{{"ok", false}, {"requestId", 1}}, 0},
      {"other keys are ignored", 7, Json{{"requestId", 7}, {"extra", "x"}}, Json{{"ok", true}, {"requestId", 7}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_quit_state(c.active, 0);
    const auto out = call(c.payload);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.answer);
    // Json treats 1 and 1.0 as equal, so the comparison above would miss a change of number type.
    EXPECT_TRUE((*out)["requestId"].is_number_integer());
    EXPECT_EQ(ACKNOWLEDGED_QUIT_REQUEST.load(), c.recorded);
    EXPECT_EQ(ACTIVE_QUIT_REQUEST.load(), c.active);
  }
}

TEST_F(AcknowledgeQuit, AnythingButANonNegativeIntegerIsRefused) {
  // The JSON type decides, not the value: 1.0 is refused although it is a whole number.
  const Json payloads[] = {
      Json{{"requestId", "1"}},
      Json{{"requestId", -1}},
      Json{{"requestId", 1.5}},
      Json{{"requestId", 1.0}},
      Json{{"requestId", nullptr}},
      Json{{"requestId", true}},
      Json{{"requestId", Json::array({1})}},
      Json::object(),
      Json(nullptr),
      Json::array({1}),
      Json(1),
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(dump_lossy(payload));
    // The active id is 1 so that a reading which turned "1", 1.0 or true into 1 would match it and
    // show up as an acknowledgement.
    set_quit_state(1, 0);
    const auto out = call(payload);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Missing quit requestId");
    EXPECT_EQ(ACKNOWLEDGED_QUIT_REQUEST.load(), 0u);
  }
}

}  // namespace
}  // namespace velkor::router
