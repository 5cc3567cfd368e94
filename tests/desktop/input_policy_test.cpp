/*
 * Checks the rules that decide whether desktop input may go to a window. Rule lists are normalized
 * and stored as one process-wide policy, readers take copies of it, and authorization compares the
 * rules with the lower-cased process name of the window that would receive the input. The tests
 * follow that path: normalizing, replacing and copying, concurrent access, substring matching,
 * then whole decisions over made-up window lists. Tests that touch the stored policy use the
 * fixture, which empties it around each of them; those on the plain functions do not need it.
 */
#include "desktop/input_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_texts.h"
#include "desktop/fake_desktop.h"

namespace velkor::desktop {
namespace {

using Rules = std::vector<std::string>;
using RuleSet = std::set<std::string>;

// The policy is process-wide: every test starts from both lists empty.
class InputPolicy : public ::testing::Test {
 protected:
  void SetUp() override { set_desktop_input_policy({}, {}); }
  // Clearing again afterwards keeps rules from refusing input in other suites run by the same
  // process.
  void TearDown() override { set_desktop_input_policy({}, {}); }
};

TEST(InputPolicyRules, NormalizeTrimsLowersDropsAndSorts) {
  struct Case {
    Rules in;
    RuleSet out;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x89DIT"
  // would read the D as part of the escape. Lower-casing can also lengthen a rule: the dotted
  // capital I, two bytes, becomes i plus a combining dot, three bytes.
  const Case cases[] = {
      {{" Safari ", "safari", "", "Zed"}, {"safari", "zed"}},
      {{}, {}},
      {{"", "   ", "\t\n"}, {}},
      // Full Unicode lower-casing and Unicode white space (no-break space, ideographic space).
      {{"\xC3\x89"
        "DIT",
        "\xC2\xA0Zed\xE3\x80\x80"},
       {"\xC3\xA9"
        "dit",
        "zed"}},
      {{"\xC4\xB0stanbul"}, {"i\xCC\x87stanbul"}},
      // Inner white space stays; ascending byte order puts capitals' lower forms among the rest.
      {{"Visual Studio Code", "code", "Code ", "B", "a"}, {"a", "b", "code", "visual studio code"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rules(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST_F(InputPolicy, SetReplacesBothListsAndGetCopies) {
  EXPECT_EQ(get_desktop_input_policy().to_json(), (Json{{"allow", Json::array()}, {"deny", Json::array()}}));

  // " Safari " and "safari" collapse into one rule and the empty string is dropped, so four
  // entries leave two.
  set_desktop_input_policy({" Safari ", "safari", "", "Zed"}, {"Terminal"});
  auto copy = get_desktop_input_policy();
  EXPECT_EQ(copy.to_json(), (Json{{"allow", {"safari", "zed"}}, {"deny", {"terminal"}}}));

  // A copy is the caller's: changing it leaves the policy alone.
  copy.allow.insert("other");
  EXPECT_EQ(get_desktop_input_policy().allow, (RuleSet{"safari", "zed"}));

  // A list that is not given empties its set.
  set_desktop_input_policy({}, {"code"});
  EXPECT_EQ(get_desktop_input_policy().to_json(), (Json{{"allow", Json::array()}, {"deny", {"code"}}}));
}

TEST_F(InputPolicy, ReadersSeeWholeReplacementsOnly) {
  // The two policies differ in both lists, so an allow list from one paired with a deny list from
  // the other matches neither and is counted as torn.
  const RuleSet first_allow{"a1", "a2"}, second_allow{"b1"};
  const RuleSet first_deny{"x"}, second_deny{"y1", "y2", "y3"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto p = get_desktop_input_policy();
        // The fixture leaves both lists empty, and a reader may run before the first write, so
        // that state is valid too.
        const bool empty = p.allow.empty() && p.deny.empty();
        const bool first = p.allow == first_allow && p.deny == first_deny;
        const bool second = p.allow == second_allow && p.deny == second_deny;
        if (!empty && !first && !second) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // Adding w puts the two writers out of step: writer 0 begins with the first policy and
        // writer 1 with the second. The rules are passed in mixed case and with a space, so a
        // reader that saw them before normalization would also count as torn.
        if ((i + w) % 2 == 0) {
          set_desktop_input_policy({"A1", " a2"}, {"X"});
        } else {
          set_desktop_input_policy({"B1"}, {"y3", "Y2", "y1"});
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are done, so the readers can overlap the whole run of writes.
  // Joining the readers before this line would wait forever.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(InputPolicyRules, IdentityMatchesIsASubstringTest) {
  EXPECT_TRUE(identity_matches("code", "visual studio code"));
  EXPECT_TRUE(identity_matches("code", "xcode"));
  // An empty rule matches any identity. That is why normalize_rules has to drop blank entries: a
  // blank one in the deny list would refuse input to every window.
  EXPECT_TRUE(identity_matches("", "anything"));
  EXPECT_FALSE(identity_matches("codes", "code"));
  EXPECT_FALSE(identity_matches("Code", "code"));  // bytes: rules and identities are both lower-cased
}

// A window of the list, front to back: its process name, whether it has the focus, its frame.
PlatformWindow policy_window(std::uint64_t number, std::string process, bool focused, std::int32_t x = 0,
                             std::int32_t y = 0, std::uint32_t size = 100, bool minimized = false) {
  PlatformWindow w;
  w.number = number;
  w.title = "Window " + std::to_string(number);
  w.owner_name = std::move(process);
  w.x = x;
  w.y = y;
  // One size serves both sides. A size of 0 gives a window without area, which the cases below use
  // as one that is not visible.
  w.width = size;
  w.height = size;
  w.focused = focused;
  w.minimized = minimized;
  return w;
}

std::string denied(const std::string& identity) {
  // The identity must be given as the policy sees it, trimmed and lower-cased: a window named
  // "Safari" is refused as "safari".
  return std::string(texts::kPolicyDeniedPrefix) + identity + std::string(texts::kPolicyDeniedSuffix);
}
std::string not_allowed(const std::string& identity) {
  return std::string(texts::kPolicyNotAllowedPrefix) + identity + std::string(texts::kPolicyNotAllowedSuffix);
}

TEST_F(InputPolicy, AuthorizeChecksTheFrontWindowAndTheWindowUnderThePoint) {
  using Point = DesktopPlatform::Point;
  struct Case {
    const char* what;
    Rules allow, deny;
    std::vector<PlatformWindow> windows;
    std::optional<Point> point;
    std::optional<std::string> refusal;  // none: allowed
  };
  const std::string unidentified_deny(texts::kPolicyUnidentifiedDeny);
  const std::string unidentified_allow(texts::kPolicyUnidentifiedAllow);
  // Without a point the focused window is judged, or the first visible one when none has the
  // focus. With a point, a front window that passes is not enough: the topmost window that is not
  // minimized and holds the point must pass as well. Frames include their left edge but not their
  // right: a window at 200 with size 100 holds x = 200 but not x = 300. Deny is tested before
  // allow, and a window that cannot be named is refused as soon as a rule exists.
  const Case cases[] = {
      {"no rules", {}, {}, {policy_window(1, "Anything", true)}, std::nullopt, std::nullopt},
      {"deny by substring",
       {},
       {"code"},
       {policy_window(1, "Visual Studio Code", true)},
       std::nullopt,
       denied("visual studio code")},
      {"deny by substring inside a word",
       {},
       {"Code"},
       {policy_window(1, "Xcode", true)},
       std::nullopt,
       denied("xcode")},
      {"allowed", {"terminal"}, {}, {policy_window(1, "Terminal", true)}, std::nullopt, std::nullopt},
      {"not allowed", {"terminal"}, {}, {policy_window(1, "iTerm2", true)}, std::nullopt, not_allowed("iterm2")},
      {"deny wins over allow",
       {"safari"},
       {"safari"},
       {policy_window(1, "Safari", true)},
       std::nullopt,
       denied("safari")},
      {"identity trimmed and lower-cased",
       {"safari"},
       {},
       {policy_window(1, " SAFARI\t", true)},
       std::nullopt,
       std::nullopt},
      {"first foreground window, wherever it stands",
       {"safari"},
       {},
       {policy_window(1, "Terminal", false), policy_window(2, "Safari", true)},
       std::nullopt,
       std::nullopt},
      {"first visible window when none has the focus",
       {},
       {"terminal"},
       {policy_window(1, "Safari", false, 0, 0, 0), policy_window(2, "Terminal", false),
        policy_window(3, "Safari", false)},
       std::nullopt,
       denied("terminal")},
      {"no window: deny list refuses", {}, {"x"}, {}, std::nullopt, unidentified_deny},
      {"no window: allow list refuses too", {"x"}, {}, {}, std::nullopt, unidentified_allow},
      {"no focus and nothing visible",
       {"x"},
       {},
       {policy_window(1, "X", false, 0, 0, 0)},
       std::nullopt,
       unidentified_allow},
      {"blank process name", {}, {"x"}, {policy_window(1, "   ", true)}, std::nullopt, unidentified_deny},
      // A point reaches the topmost window holding it, whatever has the focus.
      {"point over a denied background window",
       {},
       {"denied"},
       {policy_window(1, "Allowed", true), policy_window(2, "Denied", false, 200, 200)},
       Point{250, 250},
       denied("denied")},
      {"same without a point",
       {},
       {"denied"},
       {policy_window(1, "Allowed", true), policy_window(2, "Denied", false, 200, 200)},
       std::nullopt,
       std::nullopt},
      {"point over a background window off the allow list",
       {"allowed"},
       {},
       {policy_window(1, "Allowed", true), policy_window(2, "Other", false, 200, 200)},
       Point{200, 299.5},
       not_allowed("other")},
      {"point on the front window covering the denied one",
       {},
       {"denied"},
       {policy_window(1, "Allowed", true, 0, 0, 500), policy_window(2, "Denied", false, 200, 200)},
       Point{250, 250},
       std::nullopt},
      {"point past the right edge",
       {},
       {"denied"},
       {policy_window(1, "Allowed", true), policy_window(2, "Denied", false, 200, 200)},
       Point{300, 250},
       std::nullopt},
      {"minimized window under the point is skipped",
       {},
       {"denied"},
       {policy_window(1, "Allowed", true), policy_window(2, "Denied", false, 200, 200, 100, true),
        policy_window(3, "Other", false, 200, 200)},
       Point{250, 250},
       std::nullopt},
      {"point window without a name under an allow list",
       {"allowed"},
       {},
       {policy_window(1, "Allowed", true), policy_window(2, "", false, 200, 200)},
       Point{250, 250},
       unidentified_allow},
  };
  for (const auto& c : cases) {
    // Replaces both lists, so nothing carries over from the previous row.
    set_desktop_input_policy(c.allow, c.deny);
    FakeDesktopPlatform platform;
    platform.set_windows(c.windows);
    const auto refused = authorize_desktop_input(platform, c.point);
    if (!c.refusal) {
      EXPECT_FALSE(refused) << c.what << ": " << refused->message;
      // An allowed row ends here, since the checks below expect a refusal.
      continue;
    }
    ASSERT_TRUE(refused) << c.what;
    // The whole error is compared, so a policy refusal must also be marked as neither retryable
    // nor a matter of elevation.
    EXPECT_EQ(*refused, (DesktopError{*c.refusal, false, false, DesktopErrorCode::kPermissionDenied})) << c.what;
  }
}

TEST_F(InputPolicy, WindowsAreListedOnlyWhenARuleExists) {
  FakeDesktopPlatform platform;
  // The platform now fails when asked for its windows. With no rules, input is still allowed,
  // which shows that the failing list had no say in the decision.
  platform.fail_with("no display");
  EXPECT_FALSE(authorize_desktop_input(platform, DesktopPlatform::Point{1, 1}));

  set_desktop_input_policy({"terminal"}, {});
  // With a rule in place the owner must be known, so a failed list refuses the input instead of
  // letting it through. Unlike a policy refusal, this one is retryable and carries the platform's
  // reason.
  const auto refused = authorize_desktop_input(platform);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, DesktopErrorCode::kBackendUnavailable);
  EXPECT_TRUE(refused->retryable);
  EXPECT_EQ(refused->message,
            std::string(texts::kWindowListFailedPrefix) + "no display" + std::string(texts::kWindowListFailedSuffix));
}

}  // namespace
}  // namespace velkor::desktop
