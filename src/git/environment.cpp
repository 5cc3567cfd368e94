#include "git/environment.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "git/sandbox.h"
#include "os/process.h"

namespace velkor::git {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Setting {
  std::string_view key;
  std::string_view value;
};

// Settings git reads last (as command-line settings, above every configuration file), each
// switching off a way git starts a program. Where git has no "off" value, the value is one git
// cannot run: an empty program fails to start instead of starting anything.
constexpr std::array<Setting, 22> kContainedSettings = {{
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
    // A folder that merely looks like a repository (one the worker's file tools could have laid
    // out, configuration and all) is never taken for one unless named as such.
    {"safe.bareRepository", "explicit"},
    // Nothing git starts outlives the run, so the check after it sees a still tree: gc finishes
    // in the foreground, and no maintenance starts on its own after a command.
    {"gc.autoDetach", "false"},
    {"maintenance.autoDetach", "false"},
    {"maintenance.auto", "false"},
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

}  // namespace

console::EnvironmentChanges contained_environment() {
  console::EnvironmentChanges changes;
  changes.keep = kept_git_variables();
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

// Asked in the environment a contained git gets, without the host's GIT_EXEC_PATH: a host started
// with one would otherwise open that folder to contained git and keep the one contained git looks
// in shut. Only an answer is kept: a look-up that failed (git missing or busy for a moment) is
// asked again next time rather than leaving every later contained run without git's helpers.
fs::path git_exec_path() {
  static std::mutex lock;
  static fs::path known;
  const std::lock_guard held(lock);
  if (!known.empty()) return known;
  const auto run = console::run_program_with_timeout("git", {"--exec-path"},
                                                     {.timeout_ms = 30000, .environment = contained_environment()});
  if (run.ok() && !is_blank(*run)) known = fs::path(*run);
  return known;
}

bool git_builtin_command(std::string_view name) {
  // Kept only once git has answered: a failed look-up would otherwise refuse every contained
  // command until the host restarts.
  static std::mutex lock;
  static std::vector<std::string> known;
  const std::lock_guard held(lock);
  if (known.empty()) {
    os::RunOptions options;
    options.timeout = 30s;
    options.env = scrubbed_git_environment();
    const auto run = os::run_captured({"git", "--list-cmds=builtins"}, options);
    if (!run.ok() || run->exit_code != 0) return false;
    std::size_t at = 0;
    const std::string& out = run->out;
    while (at < out.size()) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      if (end > at) known.emplace_back(out.substr(at, end - at));
      at = end + 1;
    }
    std::sort(known.begin(), known.end());
  }
  return std::binary_search(known.begin(), known.end(), name);
}

}  // namespace velkor::git
