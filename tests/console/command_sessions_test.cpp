/*
 * Pins down how the text of a terminal command is classified: whether it is expected to keep
 * running, and which default time limit it gets.
 */
#include "console/command_sessions.h"

#include <gtest/gtest.h>

namespace velkor::console {
namespace {

TEST(LongRunningCommands, ServersWatchersAndFollowedLogs) {
  for (const char* yes : {"npm run dev", "npm run dev -- --port 3000", "bun start", "vite build", "vitest",
                          "vitest --watch", "npx http-server .", "ng serve", "tsc -p . -w", "Get-Content app.log -Wait",
                          "jest --watchAll", "  tail   -f log.txt", "nodemonx"}) {
    EXPECT_TRUE(is_long_running_terminal_command(yes)) << yes;
  }
  // The near misses: a longer script name, an extra flag after "bun start", a trailing ampersand
  // or a leading "cd app &&" is enough to miss, and so is blank text.
  for (const char* no :
       {"npm run dev:ssr", "npm run build", "bun start --hot", "vitest run", "npx tsc -w", "docker compose logs -f",
        "ping -c 3 host", "npm run dev&", "cd app && npm run dev", "", "  "}) {
    EXPECT_FALSE(is_long_running_terminal_command(no)) << no;
  }
}

TEST(DefaultTimeout, SlowCommandsGetTenMinutes) {
  for (const char* slow :
       {"sudo npm install", "env CI=1 npm ci", "NPM INSTALL", "yarn add react", "bun i", "'git' 'log'",
        "git --no-pager log", "git -C repo log", "git stash pop", "FOO=1 git log", "make"}) {
    EXPECT_EQ(default_terminal_timeout_ms(slow), 600000u) << slow;
  }
  // Prefixes such as sudo are skipped above, but a chained "cd app &&" is not. The git option -c
  // differs from -C, and only the latter still lets "log" be found.
  for (const char* quick : {"git commit -m x", "git checkout main", "git", "yarn", "npm run build",
                            "cd app && npm install", "", "git -c core.pager=cat log"}) {
    EXPECT_EQ(default_terminal_timeout_ms(quick), 120000u) << quick;
  }
}

}  // namespace
}  // namespace velkor::console
