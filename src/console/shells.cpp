/*
 * Maps a shell name to a program with its arguments, and builds the environment its child gets.
 * Both argument builders resolve the name through one table, falling back to a default picked from
 * PATH and the account's login shell, and differ only in which argument column they take. The
 * environment side starts from a copy of the host's entries, which is then scrubbed, given the
 * agent variables and tagged.
 */
#include "console/shells.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/text.h"
#include "common/unicode_case.h"
#include "os/process.h"
#include "os/user_account.h"
#include "policy/guardrails.h"

extern char** environ;

namespace velkor::console {
namespace {

bool is_executable_file(const std::string& path) {
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because a searchable folder also passes X_OK.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view base_name(std::string_view path) {
  // "/usr/bin/zsh" gives "zsh"; a path without a slash is returned whole.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The host's value of a variable when it is set and valid UTF-8.
std::optional<std::string> host_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

// An entry without '=' is all name, because substr then runs to the end.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// One row of the shell tables.
struct ShellRow {
  // The name is what callers ask for and what the session reports; the program is what gets
  // spawned. They differ for "cmd" and "powershell".
  std::string_view name;
  std::string_view program;
  std::vector<std::string> open_args;
  std::vector<std::string> command_args;  // the command text follows them
};

const std::vector<ShellRow>& shell_rows() {
  // Built once and kept for the life of the process, so the row pointers handed out by find_row
  // stay valid.
  static const std::vector<ShellRow> rows = {
      {"zsh", "zsh", {"-l"}, {"-lc"}},
      {"bash", "bash", {"-l"}, {"-lc"}},
      {"sh", "sh", {}, {"-c"}},
      {"cmd", "cmd.exe", {}, {"/C"}},
      {"pwsh", "pwsh", {"-NoLogo"}, {"-NoProfile", "-Command"}},
      {"powershell", "powershell.exe", {"-NoLogo"}, {"-NoProfile", "-Command"}},
  };
  return rows;
}

const ShellRow* find_row(std::string_view name) {
  for (const auto& row : shell_rows()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The row and program a shell name stands for; the default shell for none or a blank name.
Result<std::pair<const ShellRow*, std::string>> resolve_shell(std::optional<std::string_view> shell) {
  const std::string name = shell ? unicode_to_lower(trim_unicode(*shell)) : std::string();
  if (name.empty()) {
    DefaultShell chosen = default_shell();
    // The row is found because choose_default_shell returns only "zsh", "bash" or "sh", each of
    // which has a row; a new default needs one too. The program can be a full path, so a login
    // shell "/usr/local/bin/bash" runs from there with the arguments of "bash".
    return std::pair<const ShellRow*, std::string>(find_row(chosen.shell), std::move(chosen.program));
  }
  const ShellRow* row = find_row(name);
  if (row == nullptr) return err(unsupported_shell_message(name));
  return std::pair<const ShellRow*, std::string>(row, std::string(row->program));
}

}  // namespace

std::string unsupported_shell_message(std::string_view name) {
  return "Unsupported shell '" + std::string(name) + "'. Use one of: cmd, powershell, pwsh, bash, zsh, sh.";
}

DefaultShell choose_default_shell(bool zsh_on_path, std::string_view login_shell, bool bash_on_path) {
  // The order decides: without zsh, a login shell "/bin/sh" wins over a bash on PATH, while
  // "/usr/bin/fish" is passed over and bash is taken.
  if (zsh_on_path) return {"zsh", "zsh"};
  // Only a shell whose argument forms are known can stand in; anything else (fish, a nologin
  // stub) would get flags it does not understand.
  if (!login_shell.empty() && login_shell.front() == '/') {
    const std::string_view name = base_name(login_shell);
    if (name == "zsh" || name == "bash" || name == "sh") return {std::string(name), std::string(login_shell)};
  }
  if (bash_on_path) return {"bash", "bash"};
  return {"sh", "sh"};
}

DefaultShell default_shell() {
  std::string login = os::account_login_shell().value_or("");
  if (!login.empty() && !is_executable_file(login)) login.clear();
  const bool zsh = find_on_path("zsh").has_value();
  // The search for bash is skipped when zsh was found, since the choice then never looks at that
  // flag.
  return choose_default_shell(zsh, login, !zsh && find_on_path("bash").has_value());
}

std::optional<std::string> find_on_path(std::string_view name) {
  os::await_child_environment();
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    // For "/a::/b" the passes see "/a", an empty element and "/b". With no colon left, substr
    // takes the whole rest, and the loop ends after that last folder.
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty element would mean the current folder, which says nothing about the host.
    if (!folder.empty()) {
      std::string candidate(folder);
      candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<ShellCommand> console_shell_argv(std::optional<std::string_view> shell) {
  TRY(auto resolved, resolve_shell(shell));
  const auto& [row, program] = resolved;
  return ShellCommand{program, row->open_args, std::string(row->name)};
}

Result<ShellCommand> console_command_shell_argv(std::optional<std::string_view> shell, const std::string& command) {
  TRY(auto resolved, resolve_shell(shell));
  const auto& [row, program] = resolved;
  // Copied because the table row is shared by all callers; the command is added to the copy as a
  // single argument, without quoting or splitting.
  std::vector<std::string> args = row->command_args;
  args.push_back(command);
  return ShellCommand{program, std::move(args), std::string(row->name)};
}

std::vector<std::pair<std::string, std::string>> agent_shell_env(bool non_interactive) {
  std::vector<std::pair<std::string, std::string>> env = {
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
  if (non_interactive) {
    env.emplace_back("GIT_MERGE_AUTOEDIT", "no");
    env.emplace_back("CLICOLOR", "0");
    env.emplace_back("CLICOLOR_FORCE", "0");
  }
  // Judges the host's value, not that of the environment being built.
  const auto unusable = [](const char* name) {
    const auto value = host_text(name);
    return !value || is_blank(*value);
  };
  if (unusable("LANG")) env.emplace_back("LANG", "en_US.UTF-8");
  if (unusable("TERM")) env.emplace_back("TERM", "xterm-256color");
  return env;
}

ChildEnvironment ChildEnvironment::from_host() {
  os::await_child_environment();
  std::vector<std::string> entries;
  // Each entry is copied, so edits here leave the host's environment as it is.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return ChildEnvironment(std::move(entries));
}

void ChildEnvironment::remove(std::string_view name) {
  // Erases every entry with this name, should the host's list carry duplicates.
  std::erase_if(entries_, [&](const std::string& entry) { return entry_name(entry) == name; });
}

void ChildEnvironment::set(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  for (auto& existing : entries_) {
    // Replaced in place, so the entry keeps its position; a new name goes to the end.
    if (entry_name(existing) == name) {
      existing = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

std::optional<std::string> ChildEnvironment::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry_name(entry) == name) {
      // Cut at the first '=' only, so "A=b=c" gives "b=c". An entry without '=' gives an empty
      // string, which differs from the nullopt of an absent name.
      const auto eq = entry.find('=');
      return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    }
  }
  return std::nullopt;
}

void scrub_pty_env(ChildEnvironment& env, bool non_interactive) {
  os::await_child_environment();
  // Names are judged by their bytes: the check folds ASCII only, so a name that is not UTF-8 is
  // still caught when its ASCII part carries a sensitive word.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view name = entry_name(*e);
    if (policy::env_name_is_sensitive(name)) env.remove(name);
  }
  // Removal comes first, so PATH and the agent variables set from here on stay in place and
  // override the host's values. A PATH that is not UTF-8 leaves the entry in `env` untouched.
  if (const auto path = host_text("PATH")) env.set("PATH", *path);
  for (const auto& [name, value] : agent_shell_env(non_interactive)) env.set(name, value);
}

void tag_child_environment(ChildEnvironment& env, std::string_view terminal_id, std::string_view worker_id) {
  env.set(kTerminalIdVariable, terminal_id);
  if (worker_id.empty()) {
    env.remove(kWorkerIdVariable);
  } else {
    env.set(kWorkerIdVariable, worker_id);
  }
}

}  // namespace velkor::console
