/*
 * Tests the router from the outside in: reading a request from JSON, the table of command names,
 * and dispatch of a name to its handler. The reading cases run from text through parse_json into
 * read_desktop_invoke_request and need no app. The dispatch tests send requests to an app on a
 * temporary folder, and use command_available to tell the names that have a handler from those
 * that do not.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <set>

#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

// One row type serves both outcomes: with a null command the last field is the expected error,
// otherwise it is JSON text for the expected payload.
struct RequestCase {
  const char* json;
  const char* command;  // nullptr when the reading must fail
  const char* payload_or_reason;
};

// Googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// RequestCase; a failing row is then shown by its JSON text.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.json; }

class RequestReading : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestReading, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto value = parse_json(c.json);
  ASSERT_TRUE(value.ok());
  auto r = read_desktop_invoke_request(*value);
  if (c.command == nullptr) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.payload_or_reason);
  } else {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->command, c.command);
    // A request without a payload must read as JSON null, which is why those rows carry the text
    // null.
    EXPECT_EQ(r->payload, *parse_json(c.payload_or_reason));
  }
}

// The array form is the command followed by an optional payload: one element leaves the payload
// null, two fill it, and none or three are refused with the length in the error. In the object
// form an unknown key such as other is ignored.
INSTANTIATE_TEST_SUITE_P(
    Forms, RequestReading,
    ::testing::Values(
        RequestCase{R"({"command":"board.list"})", "board.list", "null"},
        RequestCase{R"({"command":"board.list","payload":{"a":1},"other":true})", "board.list", R"({"a":1})"},
        RequestCase{R"(["board.list"])", "board.list", "null"},
        RequestCase{R"(["worker.logs","text"])", "worker.logs", R"("text")"},
        RequestCase{R"(["worker.logs",{},3])", nullptr, "invalid length 3, expected fewer elements in array"},
        RequestCase{R"([])", nullptr, "invalid length 0, expected struct DesktopInvokeRequest with 2 elements"},
        RequestCase{R"({"payload":1})", nullptr, "missing field `command`"},
        RequestCase{R"({"command":null})", nullptr, "invalid type: null, expected a string"},
        RequestCase{R"([1.5])", nullptr, "invalid type: floating point `1.5`, expected a string"},
        RequestCase{R"(42)", nullptr, "invalid type: integer `42`, expected struct DesktopInvokeRequest"},
        RequestCase{R"(true)", nullptr, "invalid type: boolean `true`, expected struct DesktopInvokeRequest"}));

// Adding or removing a command means changing the 92 here, and a name outside 10 to 46 characters
// means changing the bounds too.
TEST(RouterTable, HasTheNinetyTwoDistinctNames) {
  const auto names = command_names();
  EXPECT_EQ(names.size(), 92u);
  // Repeated names collapse in the set, so equal sizes show that there are no duplicates.
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (auto name : names) {
    EXPECT_GE(name.size(), 10u) << name;
    EXPECT_LE(name.size(), 46u) << name;
  }
}

class RouterDispatch : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};

  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
};

TEST_F(RouterDispatch, UnknownAndUnbuiltNamesAnswerUnsupported) {
  // Names are matched exactly, so a capital letter or a blank at either end makes a known command
  // unknown.
  for (const char* name : {"Board.list", " board.list", "board.list ", "desktop.Watch", "", "system", "x"}) {
    auto r = call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), std::string("Unsupported desktop command: ") + name);
  }
  // Names of the surface whose handlers are not built yet answer like unknown ones.
  for (const auto name : command_names()) {
    // Names with a handler are skipped, because calling them here would run that handler with a
    // null payload.
    if (command_available(name)) continue;
    auto r = call(std::string(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Unsupported desktop command: " + std::string(name));
  }
  EXPECT_FALSE(command_available("desktop.Watch"));
  EXPECT_TRUE(command_available("board.list"));
  EXPECT_TRUE(command_available("system.arch"));
}

TEST_F(RouterDispatch, HostFacts) {
  // The array payload has no bearing on the answer; system.arch takes no arguments.
  auto arch = call("system.arch", Json::array({1, 2}));
  ASSERT_TRUE(arch.ok());
  EXPECT_EQ(*arch, "x86_64");
  auto platform = call("system.getPlatform");
  ASSERT_TRUE(platform.ok());
  EXPECT_EQ(*platform, (Json{{"platform", "linux"}}));
  auto host = call("system.getHostname");
  ASSERT_TRUE(host.ok());
  // Arch and platform are compared with fixed text, but the host name differs between machines, so
  // it is held only to being a non-empty string.
  ASSERT_TRUE((*host)["hostname"].is_string());
  EXPECT_FALSE((*host)["hostname"].get<std::string>().empty());
}

}  // namespace
}  // namespace velkor::router
