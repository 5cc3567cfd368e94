/*
 * Checks the order in which resolve_home_dir looks for a home folder: HOME, then USERPROFILE, then
 * HOMEDRIVE joined with HOMEPATH, passing over blank values. Each row sets or unsets all four
 * variables before one call.
 */
#include "os/user_account.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "support/env_guard.h"

namespace velkor::os {
namespace {

using velkor::testing::EnvGuard;

TEST(ResolveHomeDir, FollowsVariablesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> home, userprofile, homedrive, homepath;
    std::optional<std::string> expected;
  };
  const std::nullopt_t none = std::nullopt;
  // Blankness is tested without trimming the result: "/home/a " keeps its space, while "   " moves
  // on to USERPROFILE. HOME returns byte FF unchanged, but the join turns it into EF BF BD, the
  // UTF-8 form of U+FFFD.
  const Case cases[] = {
      {"home wins", "/home/a", "/profile", "C:", "\\x", "/home/a"},
      {"trailing space kept", "/home/a ", none, none, none, "/home/a "},
      {"blank home falls through", "   ", "/profile", none, none, "/profile"},
      {"empty home falls through", "", "/profile", none, none, "/profile"},
      {"drive and path joined", none, "\t", "C:", "\\Users\\a", "C:\\Users\\a"},
      {"drive alone is not enough", none, none, "C:", none, none},
      {"blank join", none, none, " ", " ", none},
      {"nothing set", none, none, none, none, none},
      {"undecodable bytes count as content", "\xFF", none, none, none, "\xFF"},
      {"join replaces undecodable bytes", none, none, "D:", "\\\xFF", "D:\\\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"HOME", &c.home}, {"USERPROFILE", &c.userprofile}, {"HOMEDRIVE", &c.homedrive}, {"HOMEPATH", &c.homepath}};
    for (const auto& [name, value] : vars) {
      // An absent value is unset explicitly, or the variables of the machine running the test
      // could decide the row.
      if (*value)
        env.set(name, **value);
      else
        env.unset(name);
    }
    EXPECT_EQ(resolve_home_dir(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velkor::os
