/*
 * Checks how typed readers pull arguments out of an IPC call's JSON, and the exact error texts
 * they give. Each test builds a call from a JSON literal, reads a key, and compares any error with
 * a shared prefix plus the reason. The last test compares element addresses instead, to show that
 * taking a value moves it out of the call.
 */
#include "ipc/ipc_args.h"

#include <gtest/gtest.h>

namespace velkor::ipc {
namespace {

// The parse result is dereferenced unchecked, so `args` must be well-formed JSON. The command name
// must match the one spelled out in `prefix`.
app::IpcCall call_with(const char* args) {
  app::IpcCall call;
  call.command = "console_resize";
  call.args = *parse_json(args);
  return call;
}

std::string prefix(const char* key) { return std::string("invalid args `") + key + "` for command `console_resize`: "; }

TEST(IpcArgs, MissingRequiredKeyNamesTheCommandAndKey) {
  auto call = call_with("{}");
  auto r = arg_text(call, "boardId");
  ASSERT_FALSE(r.ok());
  // The reason for a missing key names the command and key itself, so both appear twice in the
  // full text.
  EXPECT_EQ(r.error(), prefix("boardId") + "command console_resize missing required key boardId");
  auto v = take_arg_value(call, "state");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), prefix("state") + "command console_resize missing required key state");
}

TEST(IpcArgs, UnsignedKindsRefuseFractionsNegativesAndOverflow) {
  struct Case {
    const char* args;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {R"({"cols":0})", nullptr},
      {R"({"cols":65535})", nullptr},
      {R"({"cols":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"cols":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"cols":80.5})", "invalid type: floating point `80.5`, expected u16"},
      {R"({"cols":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"cols":null})", "invalid type: null, expected u16"},
  };
  for (const auto& c : cases) {
    // 65535 is the largest u16 and passes; 70000 does not wrap to 4464 but is refused with its own
    // digits in the text.
    auto r = arg_u16(call_with(c.args), "cols");
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.ok()) << c.args;
    } else {
      ASSERT_FALSE(r.ok()) << c.args;
      EXPECT_EQ(r.error(), prefix("cols") + c.reason);
    }
  }
  // 4294967295 is 2^32 - 1, the largest u32; one more must fail.
  EXPECT_EQ(*arg_u32(call_with(R"({"n":4294967295})"), "n"), 4294967295u);
  EXPECT_FALSE(arg_u32(call_with(R"({"n":4294967296})"), "n").ok());
}

TEST(IpcArgs, OptionalKindsTreatNullAndAbsenceAsNone) {
  auto absent = arg_opt_text(call_with("{}"), "cwd");
  ASSERT_TRUE(absent.ok());
  // Two layers: the result is ok, and the optional inside it is empty.
  EXPECT_FALSE(absent->has_value());
  auto null = arg_opt_bool(call_with(R"({"f":null})"), "f");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());
  auto wrong = arg_opt_text(call_with(R"({"cwd":5})"), "cwd");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), prefix("cwd") + "invalid type: integer `5`, expected a string");
  // One wrong element fails the whole list, and the reason quotes that element, not the array.
  auto list = arg_opt_text_list(call_with(R"({"argv":["a",1]})"), "argv");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), prefix("argv") + "invalid type: integer `1`, expected a string");
  auto ok_list = arg_opt_text_list(call_with(R"({"argv":["a","b"]})"), "argv");
  ASSERT_TRUE(ok_list.ok());
  EXPECT_EQ(ok_list->value(), (std::vector<std::string>{"a", "b"}));
}

TEST(IpcArgs, RequiredBooleanRefusesNullAndTextualBooleans) {
  EXPECT_TRUE(*arg_bool(call_with(R"({"on":true})"), "on"));
  auto text = arg_bool(call_with(R"({"on":"true"})"), "on");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), prefix("on") + "invalid type: string \"true\", expected a boolean");
  EXPECT_FALSE(arg_bool(call_with(R"({"on":null})"), "on").ok());
  // Taken as a raw value, a null that is present counts as a value, unlike a missing key.
  auto null_call = call_with(R"({"v":null})");
  auto any_null = take_arg_value(null_call, "v");
  ASSERT_TRUE(any_null.ok());
  EXPECT_TRUE(any_null->is_null());
}

// A value taken from the arguments is the one parsed, not a copy of it: a request of megabytes is
// held once while its call runs.
TEST(IpcArgs, TakenValuesAreMovedOutOfTheArguments) {
  auto call = call_with(R"({"args":[1,2,3],"request":{"command":"system.arch","payload":["a","b"]}})");
  // Moving a JSON array hands over its storage, so its elements keep their addresses; a copy would
  // allocate new ones. The address must be noted before the take.
  const Json* first_arg = &call.args["args"][0];
  auto args = take_arg_value(call, "args");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(&(*args)[0], first_arg);
  EXPECT_EQ(*args, Json::parse("[1,2,3]"));

  const Json* first_payload = &call.args["request"]["payload"][0];
  // The callback answers through its error, which also shows that a callback's error gets the
  // usual prefix.
  auto request = take_required_arg<const Json*>(call, "request", [first_payload](Json&& v) -> Result<const Json*> {
    Json taken = std::move(v);
    return err(taken["payload"].is_array() && &taken["payload"][0] == first_payload ? "moved" : "copied");
  });
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error(), prefix("request") + "moved");
}

}  // namespace
}  // namespace velkor::ipc
