#include "console/run_command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velkor::console {
namespace {

using Argv = std::vector<std::string>;

TEST(OneShotCommandArgv, ShellNamesChooseProgramAndArguments) {
  struct Case {
    const char* shell;
    Argv argv;
  };
  const Case cases[] = {
      {"bash", {"bash", "-lc", "echo 'a  b'"}},
      {"", {"bash", "-lc", "echo 'a  b'"}},
      {" \t", {"bash", "-lc", "echo 'a  b'"}},
      {"BASH", {"bash", "-lc", "echo 'a  b'"}},
      {"cmd", {"cmd", "/C", "echo 'a  b'"}},
      {" PowerShell ", {"powershell", "-NoProfile", "-Command", "echo 'a  b'"}},
      {"pwsh", {"pwsh", "-NoProfile", "-Command", "echo 'a  b'"}},
  };
  for (const auto& c : cases) {
    const auto argv = one_shot_command_argv(c.shell, "echo 'a  b'");
    ASSERT_TRUE(argv.ok()) << c.shell << ": " << argv.error();
    EXPECT_EQ(*argv, c.argv) << '"' << c.shell << '"';
  }
}

TEST(OneShotCommandArgv, OtherNamesAreUnsupportedByTheirNormalisedName) {
  for (const auto& [shell, named] : std::vector<std::pair<std::string, std::string>>{
           {"zsh", "zsh"}, {" SH ", "sh"}, {"cmd.exe", "cmd.exe"}, {"powershell.exe", "powershell.exe"}}) {
    const auto argv = one_shot_command_argv(shell, "true");
    ASSERT_FALSE(argv.ok()) << shell;
    EXPECT_EQ(argv.error(), "Unsupported shell '" + named + "'. Use one of: cmd, powershell, pwsh, bash.");
  }
}

// The watch hears of the shell itself: announced while it runs, withdrawn once before it is
// reaped, whether it exits or is timed out.
TEST(RunTerminalCommand, WatchSeesTheShellStartAndGo) {
  // A home of its own, so the login shell reads no profile of the machine's user (a time-out in
  // the middle of one could leave that user's files half written).
  testing::TempDir home;
  testing::EnvGuard env;
  env.set("HOME", home.path().string());
  for (const auto& [command, timeout] :
       std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{{"echo $$", std::nullopt}, {"sleep 5", 200}}) {
    std::vector<std::pair<std::uint32_t, bool>> seen;
    const auto result = run_terminal_command(command, "bash", home.path(), timeout,
                                             [&](std::uint32_t pid, bool running) { seen.emplace_back(pid, running); });
    ASSERT_EQ(seen.size(), 2u) << command;
    EXPECT_EQ(seen[0].first, seen[1].first);
    EXPECT_TRUE(seen[0].second);
    EXPECT_FALSE(seen[1].second);
    if (!timeout) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, std::to_string(seen[0].first));
    }
  }
}

}  // namespace
}  // namespace velkor::console
