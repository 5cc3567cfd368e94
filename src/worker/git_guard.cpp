#include "worker/git_guard.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "console/process_runner.h"
#include "platform/beneath.h"
#include "platform/landlock.h"
#include "platform/process.h"
#include "policy/path_rules.h"
#include "store/documents.h"
#include "worker/containment.h"
#include "worker/git_sandbox.h"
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
// setting above can switch off; the merge strategy keys among them do when a strategy is not
// git's own. git matches the pattern as an extended regular expression.
constexpr std::string_view kProgramKeysPattern =
    "^(filter\\..*\\.(clean|smudge|process)|merge\\..*\\.driver|diff\\..*\\.textconv"
    "|submodule\\..*\\.update|remote\\..*\\.(uploadpack|receivepack)|trailer\\..*\\.(cmd|command)"
    "|tar\\..*\\.command|hook\\..*\\.command|core\\.alternaterefscommand|uploadpack\\.packobjectshook"
    "|interactive\\.difffilter|pull\\.(twohead|octopus)|branch\\..*\\.mergeoptions)$";

// Commands that take a merge strategy, and the short letters that take a value there ("" when
// the strategy has no short form: "-s" means --signoff).
struct StrategyCommand {
  std::string_view command;
  std::string_view value_letters;
};
constexpr std::array<StrategyCommand, 5> kStrategyCommands = {
    {{"merge", "XmFS"}, {"pull", "XSjo"}, {"rebase", "XxCS"}, {"cherry-pick", ""}, {"revert", ""}}};

constexpr std::array<std::string_view, 6> kGitStrategies = {"ort",     "recursive", "resolve",
                                                            "octopus", "ours",      "subtree"};

bool git_strategy(std::string_view name) {
  return std::find(kGitStrategies.begin(), kGitStrategies.end(), name) != kGitStrategies.end();
}

// The names of pull.twohead and pull.octopus, which git splits at each single space.
bool only_git_strategies(std::string_view names) {
  for (std::size_t at = 0;;) {
    const std::size_t space = names.find(' ', at);
    if (!git_strategy(names.substr(at, space - at))) return false;
    if (space == std::string_view::npos) return true;
    at = space + 1;
  }
}

// git's white space, narrower than the C library's: no vertical tab, no form feed.
bool git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A branch's mergeOptions split into words as git splits them before it reads them as merge's
// options, so that no word git sees is cut in two here: at runs of git's white space outside
// quotes (an empty word where the value starts or ends with one), single and double quotes
// grouping, a backslash outside single quotes taking the next character as it is. nullopt where
// git refuses the value (an open quote, a backslash at the end).
std::optional<std::vector<std::string>> split_like_git(std::string_view text) {
  std::vector<std::string> words(1);
  char quote = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (quote == 0 && git_space(c)) {
      while (at + 1 < text.size() && git_space(text[at + 1])) ++at;
      words.emplace_back();
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else {
      if (c == '\\' && quote != '\'') {
        if (++at == text.size()) return std::nullopt;
        c = text[at];
      }
      words.back() += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return words;
}

// Far below what the process runner keeps whole, so an answer this long may have lost entries.
constexpr std::size_t kMaxProgramListingBytes = 16000;

const char* const kNeedsApproval = " while shell commands need approval.";

namespace fs = std::filesystem;

// The environment changes that contain git: the host's variables that could undo the settings
// removed, the contained variables and settings set.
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

// Where git keeps the programs it starts itself ("git --exec-path"), asked once; empty when git
// cannot say. Asked in the environment a contained git gets, without the host's GIT_EXEC_PATH:
// a host started with one would otherwise open that folder to contained git and keep the one
// contained git looks in shut.
const fs::path& git_exec_path() {
  static const fs::path kExecPath = [] {
    const auto run = console::run_shell_command_with_timeout("git", {"--exec-path"}, std::nullopt, 30000, {}, {},
                                                             contained_environment());
    if (!run.ok()) return fs::path();
    return fs::path(*run);
  }();
  return kExecPath;
}

// The tree a contained git may read and write: the workspace root's real path, when the working
// folder lies within it and it holds none of the application's own folders (its documents, among
// them the permissions, and the skills), which the worker must never reach.
Result<fs::path> contained_tree(const Json& session, const fs::path& cwd) {
  std::optional<fs::path> tree;
  if (const auto workspace = resolve_workspace_root_path(session)) {
    if (auto real = policy::canonicalize_existing_path(*workspace); real.ok()) tree = std::move(real).value();
  }
  if (!tree || !policy::path_is_within(cwd, *tree)) {
    return err("Working directory is not accessible: git tools run only inside the workspace" +
               std::string(kNeedsApproval));
  }
  for (const auto& denied : policy::extra_denied_roots()) {
    const auto landing = policy::resolve_landing(denied);
    if (policy::path_is_within(denied, *tree) || (landing.ok() && policy::path_is_within(landing->joined(), *tree))) {
      return err("Working directory is not accessible: the workspace holds the application's own folder " +
                 utf8_lossy(denied.native()) + ", which git tools cannot reach" + kNeedsApproval);
    }
  }
  return *tree;
}

Result<fs::path> make_private_folder(platform::App& app) {
  const auto fail = [](const std::string& why) { return err("Failed to create a private folder for git: " + why); };
  auto runtime = store::runtime_dir(app);
  if (!runtime.ok()) return fail(runtime.error());
  // The runtime folder may have been removed while the host runs.
  if (auto made = store::make_private_dirs(*runtime); !made.ok()) return fail(made.error());
  std::string pattern = (*runtime / "git-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
  fs::path folder(pattern);
  // The global configuration contained git reads instead of the user's: empty.
  const platform::UniqueFd config(
      ::open((folder / "config").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!config.valid()) {
    const int code = errno;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return fail(std::strerror(code));
  }
  return folder;
}

}  // namespace

bool shell_runs_unasked(const platform::App& app) {
  return require_permission_not_denied(app, "shell", "Shell access").ok();
}

Result<WorkerGit> WorkerGit::open(platform::App& app, const std::string& worker_id, const Json& session,
                                  const Json& args) {
  WorkerGit git;
  git.worker_id_ = worker_id;
  TRY(git.cwd_, resolve_session_cwd(session, args));
  git.contained_ = !shell_runs_unasked(app);
  if (!git.contained_) return git;

  const auto inaccessible = [](const std::string& why) { return err("Working directory is not accessible: " + why); };
  const fs::path cwd(git.cwd_);
  TRY(git.tree_, contained_tree(session, cwd));
  // Both opened without following a link, so git starts in the folder that was judged, or not at
  // all, whatever another process renames meanwhile.
  platform::OpenedFd root = platform::open_real_folder(git.tree_);
  if (!root.ok()) return inaccessible(platform::beneath_error_text(root.error));
  platform::OpenedFd folder = platform::open_folder_beneath(root.fd.get(), cwd.lexically_relative(git.tree_));
  if (!folder.ok()) return inaccessible(platform::beneath_error_text(folder.error));
  git.tree_fd_ = std::move(root.fd);
  git.cwd_fd_ = std::move(folder.fd);
  TRY(git.private_folder_, make_private_folder(app));
  return git;
}

WorkerGit::WorkerGit(WorkerGit&& other) noexcept
    : worker_id_(std::move(other.worker_id_)),
      cwd_(std::move(other.cwd_)),
      contained_(other.contained_),
      tree_(std::move(other.tree_)),
      cwd_fd_(std::move(other.cwd_fd_)),
      tree_fd_(std::move(other.tree_fd_)),
      private_folder_(std::exchange(other.private_folder_, fs::path())) {}

WorkerGit::~WorkerGit() {
  if (private_folder_.empty()) return;
  // git and everything it started have ended by now (the runner ends the child's process group),
  // so nothing writes there any more; links inside are removed, never followed.
  std::error_code ignored;
  fs::remove_all(private_folder_, ignored);
}

Result<std::string> WorkerGit::run(const std::vector<std::string>& args) const {
  const auto watch = worker_process_watch(worker_id_);
  if (!contained_) return console::run_shell_command_with_timeout("git", args, cwd_, std::nullopt, watch);
  static const console::EnvironmentChanges kContained = contained_environment();
  console::EnvironmentChanges changes = kContained;
  // No configuration of the user's or the system's: a global file the worker could write (the
  // home folder is one of its roots) never reaches git.
  changes.set.emplace_back("GIT_CONFIG_GLOBAL", (private_folder_ / "config").string());
  changes.set.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  // git's default ignore and attributes files live under this folder: none there.
  changes.set.emplace_back("XDG_CONFIG_HOME", private_folder_.string());
  changes.set.emplace_back("TMPDIR", private_folder_.string());
  // git looks for the repository no higher than the tree it may use.
  if (tree_.has_relative_path()) changes.set.emplace_back("GIT_CEILING_DIRECTORIES", tree_.parent_path().string());
  changes.set.emplace_back("HOME", private_folder_.string());
  auto sandbox = build_contained_sandbox({.tree_fd = tree_fd_.get(),
                                          .tree = tree_,
                                          .private_folder = private_folder_,
                                          .cwd = cwd_,
                                          .cwd_fd = cwd_fd_.get(),
                                          .network = git_command_needs_network(args),
                                          .exec_path = git_exec_path(),
                                          .extra_programs = {}});
  if (!sandbox.ok()) return err("Failed to run git: " + sandbox.error());
  return console::run_shell_command_with_timeout("git", args, std::nullopt, std::nullopt, watch, {}, changes,
                                                 sandbox->confinement());
}

void report_git_containment() {
  if (platform::landlock_abi() > 0) return;
  std::fprintf(stderr,
               "[git] Landlock is unavailable (%s); while shell commands need approval, git tools are kept from "
               "starting programs by their settings and checks alone, not by the kernel.\n",
               platform::landlock_unavailable_reason().c_str());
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
    // Strategies first: git looks an empty name up as a program too.
    if (key == "pull.twohead" || key == "pull.octopus") {
      if (only_git_strategies(value)) continue;
      return std::string(key);
    }
    if (key.starts_with("branch.") && key.ends_with(".mergeoptions")) {
      // A value git refuses to split is refused here too, rather than read another way.
      const auto options = split_like_git(value);
      if (options && !foreign_merge_strategy("merge", *options)) continue;
      return std::string(key);
    }
    if (value.empty()) continue;
    // checkout, rebase, merge and none are git's own ways to update a submodule.
    if (key.starts_with("submodule.") && key.ends_with(".update") && !value.starts_with('!')) continue;
    return std::string(key);
  }
  return std::nullopt;
}

Result<void> refuse_configured_programs(const WorkerGit& git) {
  const auto listing = git.run({"config", "--get-regexp", "-z", std::string(kProgramKeysPattern)});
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

std::optional<std::string> foreign_merge_strategy(std::string_view command, std::span<const std::string> options) {
  const auto found = std::find_if(kStrategyCommands.begin(), kStrategyCommands.end(),
                                  [&](const StrategyCommand& c) { return c.command == command; });
  if (found == kStrategyCommands.end()) return std::nullopt;
  const std::string_view letters = found->value_letters;
  for (std::size_t at = 0; at < options.size(); ++at) {
    const std::string_view word = options[at];
    std::optional<std::string_view> value;
    if (word.starts_with("--strategy=")) {
      value = word.substr(11);
    } else if (word == "--strategy" || (!letters.empty() && short_cluster_value(word, 's', letters) == "")) {
      value = at + 1 < options.size() ? std::string_view(options[++at]) : std::string_view();
    } else if (!letters.empty()) {
      value = short_cluster_value(word, 's', letters);
    }
    if (value && !git_strategy(*value)) return std::string(*value);
  }
  return std::nullopt;
}

std::optional<std::string_view> short_cluster_value(std::string_view word, char letter,
                                                    std::string_view value_letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return std::nullopt;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] == letter) return word.substr(i + 1);
    if (value_letters.find(word[i]) != std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

bool git_builtin_command(std::string_view name) {
  static const std::vector<std::string> kBuiltins = [] {
    std::vector<std::string> names;
    platform::RunOptions options;
    options.timeout = 30s;
    options.env = scrubbed_git_environment();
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
