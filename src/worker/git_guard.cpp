#include "worker/git_guard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "common/text.h"
#include "console/process_runner.h"
#include "platform/process.h"
#include "worker/permission_gate.h"
#include "worker/process_registry.h"

namespace velkor::worker {
namespace {

using namespace std::chrono_literals;

struct Setting {
  std::string_view key;
  std::string_view value;
};

// Settings git reads last (as command-line settings, above every configuration file), each
// switching off a way git starts a program. Where git has no "off" value, the value is one git
// cannot run: an empty program fails to start instead of starting anything.
constexpr std::array<Setting, 18> kContainedSettings = {{
    {"core.hooksPath", "/dev/null"},  // no hook is found under a path that is no folder
    {"core.fsmonitor", "false"},
    {"core.pager", "cat"},  // git treats "cat" as no pager at all
    {"core.editor", ":"},   // git treats ":" as an editor that leaves the text as it is
    {"sequence.editor", ":"},
    {"core.askPass", ""},       // empty: no password program, not even SSH_ASKPASS
    {"credential.helper", ""},  // empty clears every helper configured before, per URL too
    {"gpg.program", ""},
    {"gpg.openpgp.program", ""},
    {"gpg.x509.program", ""},
    {"gpg.ssh.program", ""},
    {"gpg.ssh.defaultKeyCommand", ""},
    {"init.templateDir", ""},                // a template folder would bring its own configuration file along
    {"add.interactive.useBuiltin", "true"},  // the other one is a Perl program
    // A submodule is a repository of its own whose configuration is never checked, so git is
    // kept from running there as far as settings can: it neither looks into submodules for
    // changes nor goes down into them to fetch, push or check out.
    {"diff.ignoreSubmodules", "all"},
    {"submodule.recurse", "false"},
    {"fetch.recurseSubmodules", "false"},
    {"push.recurseSubmodules", "no"},
}};

// Host variables that would outrank the settings above or name a program themselves.
constexpr std::array<std::string_view, 11> kDroppedVariables = {
    "GIT_CONFIG_PARAMETERS", "GIT_SSH",           "GIT_SSH_COMMAND", "GIT_SSH_VARIANT",  "GIT_ASKPASS", "SSH_ASKPASS",
    "GIT_EXTERNAL_DIFF",     "GIT_PROXY_COMMAND", "GIT_EXEC_PATH",   "GIT_TEMPLATE_DIR", "GIT_CONFIG",
};

// Variables git reads before its configuration. Only transports that git carries out itself
// stay allowed: ssh starts the ssh program (or core.sshCommand), git:// may start
// core.gitProxy, "ext::" runs its command, and any other name starts a "git-remote-*" program.
// Unlike the protocol settings, this list overrides every configuration file.
constexpr std::array<Setting, 6> kContainedVariables = {{
    {"GIT_ALLOW_PROTOCOL", "file:http:https"},
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
    {"GIT_EDITOR", ":"},
    {"GIT_SEQUENCE_EDITOR", ":"},
    {"GIT_TERMINAL_PROMPT", "0"},
}};

// Configuration keys (git's lower-case spelling, any subsection) that name a program git starts
// when a file's attributes, a merge, a remote or a command asks for it, and that no single
// setting above can switch off. git matches the pattern as an extended regular expression.
constexpr std::string_view kProgramKeysPattern =
    "^(filter\\..*\\.(clean|smudge|process)|merge\\..*\\.driver|diff\\..*\\.textconv"
    "|submodule\\..*\\.update|remote\\..*\\.(uploadpack|receivepack)|trailer\\..*\\.(cmd|command)"
    "|tar\\..*\\.command|hook\\..*\\.command|core\\.alternaterefscommand|uploadpack\\.packobjectshook"
    "|interactive\\.difffilter)$";

// Far below what the process runner keeps whole, so an answer this long may have lost entries.
constexpr std::size_t kMaxProgramListingBytes = 16000;

// The environment changes that contain git: the host's variables that could undo the settings
// removed, the contained variables and settings set.
console::EnvironmentChanges contained_environment() {
  console::EnvironmentChanges changes;
  for (const auto name : kDroppedVariables) changes.remove.emplace_back(name);
  for (const auto& [name, value] : kContainedVariables) changes.set.emplace_back(name, value);
  // Passed as variables rather than "-c" words, so that the words a worker gives stay git's only
  // arguments.
  changes.set.emplace_back("GIT_CONFIG_COUNT", std::to_string(kContainedSettings.size()));
  for (std::size_t i = 0; i < kContainedSettings.size(); ++i) {
    changes.set.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), kContainedSettings[i].key);
    changes.set.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), kContainedSettings[i].value);
  }
  return changes;
}

}  // namespace

bool shell_runs_unasked(const platform::App& app) {
  return require_permission_not_denied(app, "shell", "Shell access").ok();
}

Result<std::string> run_worker_git(const std::string& worker_id, const std::vector<std::string>& args,
                                   const std::string& cwd, bool contained) {
  if (!contained) {
    return console::run_shell_command_with_timeout("git", args, cwd, std::nullopt, worker_process_watch(worker_id));
  }
  static const console::EnvironmentChanges kContained = contained_environment();
  return console::run_shell_command_with_timeout("git", args, cwd, std::nullopt, worker_process_watch(worker_id), {},
                                                 kContained);
}

std::optional<std::string> configured_program_key(std::string_view listing) {
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    const std::string_view entry = listing.substr(at, end - at);
    at = end + 1;
    const std::size_t newline = entry.find('\n');
    const std::string_view key = entry.substr(0, newline);
    const std::string_view value = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
    if (key.empty()) continue;
    // checkout, rebase, merge and none are git's own ways to update a submodule.
    if (key.starts_with("submodule.") && key.ends_with(".update") && !value.starts_with('!')) continue;
    return std::string(key);
  }
  return std::nullopt;
}

Result<void> refuse_configured_programs(const std::string& worker_id, const std::string& cwd) {
  // The value pattern "." leaves out empty values, which name no program.
  const auto listing =
      run_worker_git(worker_id, {"config", "--get-regexp", "-z", std::string(kProgramKeysPattern), "."}, cwd, true);
  if (!listing.ok()) {
    // git config answers "no such key" with status 1 and no text.
    if (is_blank(listing.error())) return ok();
    return err(listing.error());
  }
  if (listing->size() >= kMaxProgramListingBytes) {
    return err(
        "This repository's git configuration has too many program settings to check; git tools cannot run while "
        "shell commands need approval.");
  }
  if (const auto key = configured_program_key(*listing)) {
    return err("This repository's git configuration names a program for git to run (" + *key +
               "); git tools cannot run it while shell commands need approval.");
  }
  return ok();
}

bool git_builtin_command(std::string_view name) {
  static const std::vector<std::string> kBuiltins = [] {
    std::vector<std::string> names;
    platform::RunOptions options;
    options.timeout = 30s;
    const auto run = platform::run_captured({"git", "--list-cmds=builtins"}, options);
    if (!run.ok() || run->exit_code != 0) return names;
    std::size_t at = 0;
    const std::string& out = run->out;
    while (at < out.size()) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      if (end > at) names.emplace_back(out.substr(at, end - at));
      at = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
  }();
  return std::binary_search(kBuiltins.begin(), kBuiltins.end(), name);
}

}  // namespace velkor::worker
