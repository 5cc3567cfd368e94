/*
 * Checks the helpers that read typed arguments from a JSON payload, tell the time and find the
 * host name. The argument readers try their keys in order, pass over values that do not fit and
 * answer nothing when none is left or the payload is no object. Clock and host name rules are
 * tested through functions that take the time or system name as input, with separate checks
 * against the real machine.
 */
#include "store/host_helpers.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/env_guard.h"

namespace velkor::store {
namespace {

using velkor::testing::EnvGuard;

TEST(StringArg, TakesFirstKeyWithContentAndTrimsIt) {
  struct Case {
    const char* name;
    Json payload;
    std::optional<std::string> expected;
  };
  // A key whose value is blank or of the wrong type does not end the search: "path" holding only
  // spaces gives way to "filePath". Trimming covers Unicode white space but leaves the space
  // inside "x y" alone.
  const Case cases[] = {
      {"blank first key falls through", {{"path", "   "}, {"filePath", " my file.txt "}}, "my file.txt"},
      {"wrong type and missing", {{"path", 5}}, std::nullopt},
      {"first key wins", {{"path", "a"}, {"filePath", "b"}}, "a"},
      {"unicode white space trimmed", {{"filePath", "\xC2\xA0x y\xE3\x80\x80\n"}}, "x y"},
      {"only unicode white space is blank", {{"path", "\xE2\x80\xA8\t"}}, std::nullopt},
      {"null skipped", {{"path", nullptr}, {"filePath", "f"}}, "f"},
      {"not an object", Json::array({"path", "x"}), std::nullopt},
      {"string payload", Json("path"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_arg(c.payload, {"path", "filePath"}), c.expected) << c.name;
  }
}

TEST(I64Arg, AcceptsIntegersOnlyAndKeepsBitPattern) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // 12.0 and 1e2 are refused because they parse as floating point, even though their values are
  // whole. Numbers above the signed range keep their 64 bits: 2^63 reads as the smallest value and
  // 2^64 - 1 as -1.
  const Case cases[] = {
      {R"({"width": 12.0})", std::nullopt},
      {R"({"width": 1e2})", std::nullopt},
      {R"({"width": -3})", -3},
      {R"({"width": 0})", 0},
      {R"({"width": "12"})", std::nullopt},
      {R"({"width": true})", std::nullopt},
      {R"({"width": 9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"width": -9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"width": 9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"width": 18446744073709551615})", -1},
  };
  for (const auto& c : cases) {
    const auto payload = parse_json(c.text);
    ASSERT_TRUE(payload.ok()) << c.text;
    EXPECT_EQ(i64_arg(*payload, {"width"}), c.expected) << c.text;
  }
  // 1.5 is no integer, so the search moves on to "pageId".
  EXPECT_EQ(i64_arg(Json{{"index", 1.5}, {"pageId", 7}}, {"index", "pageId"}), 7);
}

TEST(BoolArg, AcceptsBooleansOnly) {
  EXPECT_EQ(bool_arg(Json{{"submit", "true"}}, {"submit"}), std::nullopt);
  EXPECT_EQ(bool_arg(Json{{"submit", 1}}, {"submit"}), std::nullopt);
  EXPECT_EQ(bool_arg(Json{{"submit", false}}, {"submit"}), false);
  // "yes" is not converted to a boolean; it is skipped and the next key answers.
  EXPECT_EQ(bool_arg(Json{{"a", "yes"}, {"b", true}}, {"a", "b"}), true);
  EXPECT_EQ(bool_arg(Json(true), {"submit"}), std::nullopt);
}

TEST(ValueAsString, KeepsTextExactlyAsSent) {
  // Unlike string_arg, an empty or padded string is returned untouched, so a caller can tell an
  // empty text from an absent one.
  EXPECT_EQ(value_as_string(Json{{"k", ""}}, "k"), "");
  EXPECT_EQ(value_as_string(Json{{"k", "  padded  "}}, "k"), "  padded  ");
  EXPECT_EQ(value_as_string(Json{{"k", nullptr}}, "k"), std::nullopt);
  EXPECT_EQ(value_as_string(Json{{"k", 3}}, "k"), std::nullopt);
  EXPECT_EQ(value_as_string(Json::array({"k"}), "k"), std::nullopt);
}

TEST(Clocks, ReadTheWallClockSinceTheEpoch) {
  using namespace std::chrono;
  const auto millis_now = [] {
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  // The order of the reads matters: each value must lie between the earlier and the later ones,
  // which holds as long as the clock is not set back meanwhile.
  const auto before = millis_now();
  const auto secs = std::stoull(unix_timestamp());
  const auto millis_text = std::stoull(unix_millis_timestamp());
  const auto millis = unix_millis_number();
  const auto after = millis_now();
  // Whole-second division rounds both bounds down just as the timestamp does, so a read late in a
  // second still fits.
  EXPECT_GE(secs, before / 1000);
  EXPECT_LE(secs, after / 1000);
  EXPECT_GE(millis_text, before);
  EXPECT_LE(millis_text, millis);
  EXPECT_LE(millis, after);
}

TEST(Clocks, ReadZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // A time before the epoch has a negative count, which would become a huge number if converted to
  // unsigned; it must read as 0.
  const auto before_epoch = system_clock::time_point{} - milliseconds(1500);
  EXPECT_EQ(detail::unix_seconds_at(before_epoch), 0u);
  EXPECT_EQ(detail::unix_millis_at(before_epoch), 0u);
  // 1500 milliseconds give 1 second, because the fraction is dropped and not rounded.
  const auto later = system_clock::time_point{} + milliseconds(1500);
  EXPECT_EQ(detail::unix_seconds_at(later), 1u);
  EXPECT_EQ(detail::unix_millis_at(later), 1500u);
}

TEST(GetHostname, PrefersSystemNameThenVariableThenUnknown) {
  struct Case {
    const char* name;
    std::optional<std::string> system_name, env;
    std::string expected;
  };
  const std::nullopt_t none = std::nullopt;
  // The first case sets both sources, so "box" shows that the system name wins. A blank or
  // non-UTF-8 name counts as absent and passes the choice on to the variable, then to "unknown".
  const Case cases[] = {
      {"system name trimmed", " box\n", "other", "box"},
      {"blank system name", "  ", " env-host ", "env-host"},
      {"system name not UTF-8", "bo\xFFx", "env-host", "env-host"},
      {"no system name", none, "env-host", "env-host"},
      {"nothing usable", none, none, "unknown"},
      {"blank variable", none, " \t", "unknown"},
      {"variable not UTF-8", none, "h\xFF", "unknown"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // The variable is cleared when a case has none, or a HOSTNAME from the machine running the
    // test would leak in.
    if (c.env)
      env.set("HOSTNAME", *c.env);
    else
      env.unset("HOSTNAME");
    EXPECT_EQ(detail::hostname_from(c.system_name), c.expected) << c.name;
  }
}

TEST(GetHostname, AnswersTheSystemName) {
  EnvGuard env;
  // Without the variable, a name other than "unknown" can only have come from the system.
  env.unset("HOSTNAME");
  const auto name = get_hostname();
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, "unknown");  // every test machine has a host name
}

}  // namespace
}  // namespace velkor::store
