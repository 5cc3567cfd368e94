// Which shell a terminal or a one-shot command runs, chosen by name, and the environment every
// child started for the user or an agent gets: the host's variables without the sensitive ones,
// the host's PATH, and the agent variables that switch off pagers, prompts, editors and colour.
// Thread-safety: pure functions over their arguments and the process environment; callers must not
// change the environment from another thread while one of these reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velkor::console {

// Program (a bare name, or the login shell's path for the default), its arguments and the
// session's shell name ("zsh", "bash", "sh", "cmd", "pwsh" or "powershell").
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
  std::string shell;
};

// "Unsupported shell '{name}'. Use one of: cmd, powershell, pwsh, bash, zsh, sh."
std::string unsupported_shell_message(std::string_view name);

// The shell used when none (or a blank name) is given: the session's shell name and its program.
struct DefaultShell {
  std::string shell;
  std::string program;
};

// zsh when it is on PATH; else the user's login shell when it is an absolute path to a zsh, bash
// or sh; else bash when it is on PATH; else sh. `login_shell` is empty when unknown or not
// executable.
DefaultShell choose_default_shell(bool zsh_on_path, std::string_view login_shell, bool bash_on_path);

// choose_default_shell for this host: its PATH and the current user's login shell.
DefaultShell default_shell();

// The absolute path of the first executable regular file called `name` in the host's PATH.
std::optional<std::string> find_on_path(std::string_view name);

// A shell for a terminal that stays open: zsh and bash as login shells ("-l"), sh bare, cmd.exe
// bare, pwsh and powershell.exe with "-NoLogo". The name is trimmed and lower-cased first; none
// or blank means the default shell. Anything else is unsupported_shell_message.
Result<ShellCommand> console_shell_argv(std::optional<std::string_view> shell);

// A shell that runs one command text and ends: "-lc" for zsh and bash, "-c" for sh, "/C" for
// cmd.exe, "-NoProfile" "-Command" for pwsh and powershell.exe; the command is the last
// argument, unchanged. Names as for console_shell_argv.
Result<ShellCommand> console_command_shell_argv(std::optional<std::string_view> shell, const std::string& command);

// The agent variables, in order. The non-interactive flag (a single command, nobody at the
// terminal) adds GIT_MERGE_AUTOEDIT and the colour switches; LANG and TERM get a default only when
// the host's own value is unset, not UTF-8, or blank.
std::vector<std::pair<std::string, std::string>> agent_shell_env(bool non_interactive);

// A child's environment under construction, starting from a copy of the host's in its order.
class ChildEnvironment {
 public:
  static ChildEnvironment from_host();
  explicit ChildEnvironment(std::vector<std::string> entries = {}) : entries_(std::move(entries)) {}

  void remove(std::string_view name);
  void set(std::string_view name, std::string_view value);
  std::optional<std::string> get(std::string_view name) const;
  // NAME=value entries, ready for a spawn.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// Applies the agent environment rules to a child's environment: every variable that the host has
// under a sensitive name is removed, PATH is set to the host's (when it is UTF-8), then the
// agent_shell_env pairs are set in order.
void scrub_pty_env(ChildEnvironment& env, bool non_interactive);

// Variables that every child of a terminal session or of the process runner carries, and that its
// descendants inherit: the session's id (for the runner "run-{n}") and, when a worker owns it,
// the worker's id. They find the processes whose parents are gone: such an orphan is handed to the
// host (a child subreaper), and its parent links no longer say where it came from.
inline constexpr std::string_view kTerminalIdVariable = "VELKOR_TERMINAL_ID";
inline constexpr std::string_view kWorkerIdVariable = "VELKOR_WORKER_ID";

// Sets kTerminalIdVariable, and kWorkerIdVariable when `worker_id` is not empty (else removes it,
// so a value the host itself inherited is not passed on).
void tag_child_environment(ChildEnvironment& env, std::string_view terminal_id, std::string_view worker_id);

}  // namespace velkor::console
