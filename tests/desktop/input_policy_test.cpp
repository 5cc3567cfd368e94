#include "desktop/input_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velkor::desktop {
namespace {

using Rules = std::vector<std::string>;
using RuleSet = std::set<std::string>;

// The policy is process-wide: every test starts from both lists empty.
class InputPolicy : public ::testing::Test {
 protected:
  void SetUp() override { set_desktop_input_policy({}, {}); }
  void TearDown() override { set_desktop_input_policy({}, {}); }
};

TEST(InputPolicyRules, NormalizeTrimsLowersDropsAndSorts) {
  struct Case {
    Rules in;
    RuleSet out;
  };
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
  const RuleSet first_allow{"a1", "a2"}, second_allow{"b1"};
  const RuleSet first_deny{"x"}, second_deny{"y1", "y2", "y3"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto p = get_desktop_input_policy();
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
        if ((i + w) % 2 == 0) {
          set_desktop_input_policy({"A1", " a2"}, {"X"});
        } else {
          set_desktop_input_policy({"B1"}, {"y3", "Y2", "y1"});
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace velkor::desktop
