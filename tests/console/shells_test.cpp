/*
 * Checks how a shell name becomes a program with arguments, for an open terminal and for a single
 * command, and which shell is taken when no name is given. It also covers the lookup of programs
 * on PATH and the environment handed to an agent's shell. The table-driven tests label each row
 * with SCOPED_TRACE, so a failure names its row. Where a result depends on variables such as PATH,
 * LANG or HOME, the test sets them through EnvGuard before calling, because the code under test
 * reads the host's values during the call.
 */
#include "console/shells.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "console/process_runner.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velkor::console {
namespace {

using Args = std::vector<std::string>;

// Expected for both "fish" and "  Fish  ": the message quotes the normalised name, not the
// caller's spelling.
const char* const UNSUPPORTED_FISH = "Unsupported shell 'fish'. Use one of: cmd, powershell, pwsh, bash, zsh, sh.";

// An absent, empty or blank name takes the default shell; other names are trimmed and lower-cased
// before matching, so " Bash " gives bash. The reported shell name can differ from the program:
// "CMD" runs cmd.exe but is reported as "cmd".
TEST(ConsoleShellArgv, NamesMapToProgramsForAnOpenTerminal) {
  struct Case {
    std::optional<std::string> name;
    std::string program;
    Args args;
    std::string shell;
  };
  const Case cases[] = {
      {std::nullopt, "zsh", {"-l"}, "zsh"},
      {"", "zsh", {"-l"}, "zsh"},
      {"   ", "zsh", {"-l"}, "zsh"},
      {"zsh", "zsh", {"-l"}, "zsh"},
      {" Bash ", "bash", {"-l"}, "bash"},
      {"BASH", "bash", {"-l"}, "bash"},
      {"sh", "sh", {}, "sh"},
      {"CMD", "cmd.exe", {}, "cmd"},
      {"pwsh", "pwsh", {"-NoLogo"}, "pwsh"},
      {"PowerShell", "powershell.exe", {"-NoLogo"}, "powershell"},
  };
  // The first three rows name no shell and expect zsh, which is the default only while it is on
  // PATH. Stopping here gives that reason instead of three puzzling mismatches.
  ASSERT_TRUE(find_on_path("zsh")) << "these rows expect zsh installed, as on every host the tests run on";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    const auto got = console_shell_argv(c.name ? std::optional<std::string_view>(*c.name) : std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->program, c.program);
    EXPECT_EQ(got->args, c.args);
    EXPECT_EQ(got->shell, c.shell);
  }
}

// The command must arrive as one unsplit argument after the shell's flag. sh gets "-c" where bash
// and zsh get "-lc", matching the open-terminal table, where sh has no "-l" either.
TEST(ConsoleCommandShellArgv, NamesMapToProgramsThatRunOneCommand) {
  const std::string command = R"(printf '%s|' "a b" 'c  d')";
  struct Case {
    std::optional<std::string> name;
    std::string program;
    Args args;
    std::string shell;
  };
  const Case cases[] = {
      {std::nullopt, "zsh", {"-lc", command}, "zsh"},
      {" ", "zsh", {"-lc", command}, "zsh"},
      {"Zsh", "zsh", {"-lc", command}, "zsh"},
      {"bash", "bash", {"-lc", command}, "bash"},
      {"SH", "sh", {"-c", command}, "sh"},
      {"cmd", "cmd.exe", {"/C", command}, "cmd"},
      {"pwsh", "pwsh", {"-NoProfile", "-Command", command}, "pwsh"},
      {"powershell", "powershell.exe", {"-NoProfile", "-Command", command}, "powershell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    const auto got =
        console_command_shell_argv(c.name ? std::optional<std::string_view>(*c.name) : std::nullopt, command);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->program, c.program);
    EXPECT_EQ(got->args, c.args);
    EXPECT_EQ(got->shell, c.shell);
  }
}

TEST(ConsoleCommandShellArgv, RealShellsRunTheCommandWithItsOwnQuoting) {
  // Login shells read the user's start-up files: give them an empty home so a profile that waits
  // on something (a version manager's lock, say) cannot stall the test.
  testing::TempDir home;
  testing::EnvGuard env;
  env.set("HOME", home.path().string());
  // zsh looks for its start-up files in ZDOTDIR when that is set and in HOME otherwise, so
  // changing HOME alone would not be enough on a host that sets ZDOTDIR.
  env.set("ZDOTDIR", home.path().string());
  const std::string command = R"(printf '%s|' "a b" 'c  d')";
  for (const char* name : {"zsh", "bash", "sh"}) {
    SCOPED_TRACE(name);
    const auto argv = console_command_shell_argv(name, command);
    ASSERT_TRUE(argv.ok()) << argv.error();
    const auto result = run_program_with_timeout(argv->program, argv->args, {.timeout_ms = 30000});
    ASSERT_TRUE(result.ok()) << result.error();
    // printf repeats its format for each argument, so two quoted arguments give two fields. A lost
    // quote would split "a b" into two fields, and the double space in "c  d" would vanish.
    EXPECT_EQ(result.value(), "a b|c  d|");
  }
}

// Both entry points must refuse a name with the same text. The third row turns the UTF-8 bytes C3
// 89 into C3 A9, so lower-casing reaches beyond ASCII. "cmd.exe" is refused although "cmd" maps to
// that program, because shell names are matched, not file names.
TEST(ShellNames, UnsupportedNamesAreRefusedTrimmedAndLowerCased) {
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"fish", UNSUPPORTED_FISH},
      {"  Fish  ", UNSUPPORTED_FISH},
      {"\xC3\x89SH", "Unsupported shell '\xC3\xA9sh'. Use one of: cmd, powershell, pwsh, bash, zsh, sh."},
      {"cmd.exe", "Unsupported shell 'cmd.exe'. Use one of: cmd, powershell, pwsh, bash, zsh, sh."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto open = console_shell_argv(c.name);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), c.error);
    const auto one_shot = console_command_shell_argv(c.name, "true");
    ASSERT_FALSE(one_shot.ok());
    EXPECT_EQ(one_shot.error(), c.error);
  }
}

// The host's facts come in as arguments, so each order of preference can be tried on one machine.
// A login shell counts only if it is a path ending in a known shell name, and it then runs by its
// full path: "/bin/sh" wins even with bash on PATH. sh is the last resort and needs no check.
TEST(DefaultShell, PrefersZshThenTheLoginShellThenBashThenSh) {
  struct Case {
    bool zsh_on_path;
    const char* login_shell;
    bool bash_on_path;
    const char* shell;
    const char* program;
  };
  const Case cases[] = {
      {true, "/bin/bash", true, "zsh", "zsh"},
      {false, "/bin/bash", false, "bash", "/bin/bash"},
      {false, "/opt/zsh/bin/zsh", true, "zsh", "/opt/zsh/bin/zsh"},
      {false, "/bin/sh", true, "sh", "/bin/sh"},
      {false, "/usr/bin/fish", true, "bash", "bash"},  // no known argument forms
      {false, "/usr/sbin/nologin", false, "sh", "sh"},
      {false, "bash", false, "sh", "sh"},  // not a path
      {false, "", true, "bash", "bash"},
      {false, "", false, "sh", "sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.login_shell) + (c.zsh_on_path ? " zsh" : "") + (c.bash_on_path ? " bash" : ""));
    const DefaultShell got = choose_default_shell(c.zsh_on_path, c.login_shell, c.bash_on_path);
    EXPECT_EQ(got.shell, c.shell);
    EXPECT_EQ(got.program, c.program);
  }
}

TEST(DefaultShell, WithoutZshOnPathTheLoginShellRuns) {
  // Only sh on PATH: the login shell of the test user (bash for root here) takes over.
  testing::TempDir bin;
  std::filesystem::create_symlink("/bin/sh", bin / "sh");
  testing::EnvGuard env;
  env.set("PATH", bin.path().string());
  const DefaultShell got = default_shell();
  EXPECT_EQ(got.shell, "bash");
  // Only the file name is compared, since the directory holding bash differs between hosts.
  EXPECT_EQ(std::filesystem::path(got.program).filename(), "bash");
  const auto argv = console_shell_argv(std::nullopt);
  ASSERT_TRUE(argv.ok()) << argv.error();
  // A terminal opened without a name must use the program default_shell found, including its
  // directory; a bare "bash" could not be found on this PATH.
  EXPECT_EQ(argv->program, got.program);
  EXPECT_EQ(argv->args, Args{"-l"});
  EXPECT_EQ(argv->shell, "bash");
}

// The first directory holds a "tool" without execute permission and a directory called "folder".
// The search must pass over both and go on to the real executables in the second.
TEST(FindOnPath, FindsOnlyExecutableFiles) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "first");
  std::filesystem::create_directory(dir / "second");
  std::ofstream(dir / "first" / "tool") << "#!/bin/sh\n";  // not executable
  // Directories normally carry execute bits too, so a check of permissions alone would accept this
  // one.
  std::filesystem::create_directory(dir / "first" / "folder");
  std::ofstream(dir / "second" / "tool") << "#!/bin/sh\n";
  ::chmod((dir / "second" / "tool").c_str(), 0755);
  std::ofstream(dir / "second" / "folder") << "#!/bin/sh\n";
  ::chmod((dir / "second" / "folder").c_str(), 0755);

  testing::EnvGuard env;
  // The leading "::" makes two empty PATH entries, which must not stop the search from reaching
  // the real directories.
  env.set("PATH", "::" + (dir / "first").string() + ":" + (dir / "second").string());
  EXPECT_EQ(find_on_path("tool"), (dir / "second" / "tool").string());
  EXPECT_EQ(find_on_path("folder"), (dir / "second" / "folder").string());
  EXPECT_EQ(find_on_path("missing"), std::nullopt);
  EXPECT_EQ(find_on_path("second/tool"), std::nullopt);
  env.unset("PATH");
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The order matters here: the tests compare whole vectors, so agent_shell_env has to return its
// entries in this sequence.
const Pairs ALWAYS = {
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
    {"GH_PAGER", "cat"},
    {"SYSTEMD_PAGER", "cat"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"PYTHONIOENCODING", "utf-8"},
    {"GIT_EDITOR", "true"},
    {"GIT_SEQUENCE_EDITOR", "true"},
};
// Added straight after ALWAYS, before any LANG or TERM entry, when the non-interactive flag is
// set.
const Pairs NON_INTERACTIVE = {{"GIT_MERGE_AUTOEDIT", "no"}, {"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "0"}};

Pairs joined(std::initializer_list<Pairs> parts) {
  Pairs out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// LANG and TERM are added only when the host's own value is unset, blank or not valid UTF-8.
// "de_DE.\xff" is replaced because the byte FF never occurs in UTF-8, while "de_DE.UTF-8" adds no
// entry, so the host's value stands.
TEST(AgentShellEnv, ListDependsOnTheFlagAndTheHostsLanguageAndTerminal) {
  const Pairs lang = {{"LANG", "en_US.UTF-8"}};
  const Pairs term = {{"TERM", "xterm-256color"}};
  struct Case {
    const char* name;
    std::optional<std::string> host_lang;
    std::optional<std::string> host_term;
    bool non_interactive;
    Pairs expected;
  };
  const Case cases[] = {
      {"interactive, both usable", "de_DE.UTF-8", "screen", false, ALWAYS},
      {"one command, both usable", "de_DE.UTF-8", "screen", true, joined({ALWAYS, NON_INTERACTIVE})},
      {"both unset", std::nullopt, std::nullopt, false, joined({ALWAYS, lang, term})},
      {"blank", " \t", "", true, joined({ALWAYS, NON_INTERACTIVE, lang, term})},
      {"not UTF-8", "de_DE.\xff", "xterm\xfe", false, joined({ALWAYS, lang, term})},
      {"only TERM missing", "C.UTF-8", std::nullopt, false, joined({ALWAYS, term})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env;
    if (c.host_lang)
      env.set("LANG", *c.host_lang);
    else
      env.unset("LANG");
    if (c.host_term)
      env.set("TERM", *c.host_term);
    else
      env.unset("TERM");
    EXPECT_EQ(agent_shell_env(c.non_interactive), c.expected);
  }
}

TEST(ScrubPtyEnv, RemovesSensitiveHostVariablesAndLayersTheAgentList) {
  testing::EnvGuard env;
  env.set("GITHUB_TOKEN", "ghp_x");
  env.set("TERM_SESSION_ID", "w0t0p0");
  env.set("SSH_AUTH_SOCK", "/tmp/agent");
  env.set("aws_secret_x", "k");
  env.set("HOME", "/home/ann");
  env.set("USER", "ann");
  env.set("LANG", "de_DE.UTF-8");
  env.set("TERM", "screen");
  env.set("PAGER", "less");

  ChildEnvironment child = ChildEnvironment::from_host();
  // This change must not survive: the PATH check below expects the host's value, so scrubbing
  // restores it rather than keeping what the child was given.
  child.set("PATH", "/changed/by/the/caller");
  scrub_pty_env(child, false);

  // The lower-case aws_secret_x shows that the removal is not limited to upper-case names.
  for (const char* gone : {"GITHUB_TOKEN", "TERM_SESSION_ID", "SSH_AUTH_SOCK", "aws_secret_x"}) {
    EXPECT_EQ(child.get(gone), std::nullopt) << gone;
  }
  EXPECT_EQ(child.get("HOME"), "/home/ann");
  EXPECT_EQ(child.get("USER"), "ann");
  EXPECT_EQ(child.get("LANG"), "de_DE.UTF-8");
  EXPECT_EQ(child.get("TERM"), "screen");
  EXPECT_EQ(child.get("PATH"), std::string(std::getenv("PATH")));
  // The host has "less", so this shows the agent's list overriding an inherited value.
  EXPECT_EQ(child.get("PAGER"), "cat");
  EXPECT_EQ(child.get("CLICOLOR"), std::nullopt);  // interactive: colour stays the user's
  EXPECT_EQ(child.get("GIT_MERGE_AUTOEDIT"), std::nullopt);
  // Each variable once, so the child cannot see a stale duplicate.
  std::size_t pagers = 0;
  // Matching at position 0 keeps GIT_PAGER=cat and the other pager variables out of the count.
  for (const auto& entry : child.entries()) pagers += entry.rfind("PAGER=", 0) == 0 ? 1 : 0;
  EXPECT_EQ(pagers, 1u);
}

}  // namespace
}  // namespace velkor::console
