#include "worker/git_tools.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/text.h"
#include "git/configured_programs.h"
#include "git/program_checks.h"
#include "git/settings_allowed.h"
#include "git/worker_git.h"
#include "policy/guardrails.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/executor.h"
#include "worker/git_guard.h"
#include "worker/tool_args.h"

namespace velkor::worker {
namespace {

// Global options that change what git runs, which repository it uses or where it writes.
constexpr std::array<std::string_view, 7> kRefusedGlobalOptions = {
    "-c", "-C", "--git-dir", "--work-tree", "--exec-path", "--config-env", "--namespace"};

// Global options that only change how git talks or matches paths in the working folder's
// repository.
constexpr std::array<std::string_view, 20> kHarmlessGlobalFlags = {"-p",
                                                                   "--paginate",
                                                                   "-P",
                                                                   "--no-pager",
                                                                   "--no-replace-objects",
                                                                   "--bare",
                                                                   "--literal-pathspecs",
                                                                   "--glob-pathspecs",
                                                                   "--noglob-pathspecs",
                                                                   "--icase-pathspecs",
                                                                   "--no-optional-locks",
                                                                   "--no-lazy-fetch",
                                                                   "--no-advice",
                                                                   "--html-path",
                                                                   "--man-path",
                                                                   "--info-path",
                                                                   "-v",
                                                                   "--version",
                                                                   "-h",
                                                                   "--help"};

// Harmless global options whose value may also be the next word.
constexpr std::array<std::string_view, 2> kHarmlessGlobalsWithValue = {"--super-prefix", "--attr-source"};

// Long options of subcommands that name a program to run (on what git thinks is the remote side)
// or a file to write. git accepts any unambiguous abbreviation of a long option, so a prefix of
// these names counts as the option too.
constexpr std::array<std::string_view, 4> kRefusedLongOptions = {"upload-pack", "receive-pack", "exec", "output"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool short_cluster_has(std::string_view word, char letter, std::string_view value_letters) {
  return git::short_cluster_value(word, letter, value_letters).has_value();
}

std::optional<std::string> refused_anywhere(std::string_view word, std::string_view subcommand) {
  if (word.starts_with("--")) {
    std::string_view name = word.substr(2);
    name = name.substr(0, name.find('='));
    if (name.empty()) return std::nullopt;  // "--" ends the options; "--=x" is no option either
    for (const auto option : kRefusedLongOptions) {
      if (option.starts_with(name)) return "--" + std::string(option);
    }
    return std::nullopt;
  }
  // The short spellings of the same options, where the subcommand gives them that meaning.
  if (subcommand == "clone" && short_cluster_has(word, 'u', "obcju")) return "--upload-pack";
  if (subcommand == "archive" && short_cluster_has(word, 'o', "o")) return "--output";
  return std::nullopt;
}

bool unrestricted_git(const Json& session) {
  const Json* allowed = json_member(session, "allowUnrestrictedGit");
  return allowed != nullptr && allowed->is_boolean() && allowed->get<bool>();
}

Result<Json> run_git(const git::WorkerGit& git, const std::vector<std::string>& args) {
  TRY(std::string output, git.run(args));
  return worker_tool_result(true, std::move(output));
}

// --- While shell commands need approval ---------------------------------------------------------

const char* const kUntilApprovalIsOff = " while shell commands need approval.";

// Built-in commands whose purpose is to start other programs: manual page viewers, diff and merge
// tools, "bisect run", "submodule foreach", the merge program of merge-index, the command of an
// "ext::" address, task schedulers, and git runs in other repositories whose configuration was
// never checked.
constexpr std::array<std::string_view, 11> kProgramCommands = {
    "help",       "difftool",  "mergetool", "bisect--helper",    "merge-index", "for-each-repo",
    "remote-ext", "remote-fd", "submodule", "submodule--helper", "maintenance"};

// The steps of "git bisect" that only mark commits and check them out; "run" starts a program,
// "visualize" a viewer, "replay" reads steps from a file the worker may have written.
constexpr std::array<std::string_view, 9> kBisectSteps = {"start", "good",  "bad", "new",  "old",
                                                          "skip",  "reset", "log", "terms"};

// Long options that make git start a program: an external diff or text converter (any command
// that takes diff options), git run in submodules (whose configuration is never checked), the
// files of "grep" opened in a program, and a new repository's configuration or template folder
// (which may name filter drivers for the checkout that follows).
struct ProgramLongOption {
  std::string_view subcommand;  // empty: any
  std::string_view name;
  std::size_t shortest;  // the shortest abbreviation git could take for this option
};
constexpr std::array<ProgramLongOption, 11> kProgramLongOptions = {{
    {"", "ext-diff", 3},
    {"", "textconv", 5},  // "--text" is an option of its own
    {"", "recurse-submodules", 4},
    {"clone", "recursive", 4},  // clone's other name for --recurse-submodules
    {"grep", "open-files-in-pager", 2},
    {"clone", "config", 3},
    {"clone", "template", 3},
    {"init", "template", 3},
    {"init-db", "template", 3},
    // A git folder away from the work tree, named by a ".git" file: one more repository folder
    // for the file tools to tell apart, with nothing to gain.
    {"init", "separate-git-dir", 2},
    {"clone", "separate-git-dir", 2},
}};

// The short spellings of program options, with the letters that take a value in that command.
struct ProgramShortOption {
  std::string_view subcommand;
  char letter;
  std::string_view value_letters;
  std::string_view reported;
};
constexpr std::array<ProgramShortOption, 3> kProgramShortOptions = {{
    {"clone", 'c', "obujc", "--config"},
    {"grep", 'O', "efABCm", "--open-files-in-pager"},
    {"rebase", 'x', "sXCS", "--exec"},
}};

// Where the subcommand is among words that passed restricted_git_option, and its name;
// at == words.size() when none. git turns "--help" or "-h" before a command, and "--help" right
// after one, into its "help" command, and so does this.
struct Subcommand {
  std::size_t at;
  std::string_view name;
};
Subcommand find_subcommand(const std::vector<std::string>& words) {
  for (std::size_t at = 0; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (word == "--help" || word == "-h") return {at, "help"};
    if (!word.starts_with("-")) {
      if (at + 1 < words.size() && words[at + 1] == "--help") return {at, "help"};
      return {at, word};
    }
    if (contains(kHarmlessGlobalsWithValue, word)) ++at;  // its value is the next word
  }
  return {words.size(), {}};
}

std::optional<std::string> program_option(const std::vector<std::string>& words, const Subcommand& sub) {
  for (std::size_t at = sub.at + 1; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      name = name.substr(0, name.find('='));
      for (const auto& option : kProgramLongOptions) {
        if (!option.subcommand.empty() && option.subcommand != sub.name) continue;
        if (name.size() >= option.shortest && option.name.starts_with(name)) return "--" + std::string(option.name);
      }
      continue;
    }
    for (const auto& option : kProgramShortOptions) {
      if (option.subcommand == sub.name && short_cluster_has(word, option.letter, option.value_letters)) {
        return std::string(option.reported);
      }
    }
  }
  return std::nullopt;
}

std::string option_refusal(const std::string& option) {
  return "git option " + option + " is not allowed for workers" + kUntilApprovalIsOff;
}

// The long options of git config across git's versions, as parse-options reads them: whether one
// takes a value (given as "--name=value" or as the next word), and whether it makes config read
// rather than write.
struct ConfigOption {
  std::string_view name;
  bool takes_value;
  bool reads;
};
constexpr std::array<ConfigOption, 41> kConfigOptions = {{
    {"global", false, false},
    {"system", false, false},
    {"local", false, false},
    {"worktree", false, false},
    {"file", true, false},
    {"blob", true, false},
    {"get", false, true},
    {"get-all", false, true},
    {"get-regexp", false, true},
    {"get-urlmatch", false, true},
    {"replace-all", false, false},
    {"add", false, false},
    {"unset", false, true},
    {"unset-all", false, true},
    {"rename-section", false, false},
    {"remove-section", false, true},
    {"list", false, true},
    {"fixed-value", false, false},
    {"edit", false, true},
    {"get-color", false, true},
    {"get-colorbool", false, true},
    {"type", true, false},
    {"bool", false, false},
    {"int", false, false},
    {"bool-or-int", false, false},
    {"bool-or-str", false, false},
    {"path", false, false},
    {"expiry-date", false, false},
    {"null", false, false},
    {"name-only", false, false},
    {"includes", false, false},
    {"show-origin", false, false},
    {"show-scope", false, false},
    {"default", true, false},
    {"comment", true, false},
    {"value", true, false},
    {"url", true, false},
    {"all", false, false},
    {"regexp", false, false},
    {"show-names", false, false},
    {"append", false, false},
}};

// The options a long option word of git config stands for: the one named exactly, else every one
// it abbreviates; "--no-{name}" negates, and then takes no value.
std::vector<ConfigOption> config_options_named(std::string_view name) {
  bool negated = false;
  if (name.starts_with("no-")) {
    negated = true;
    name.remove_prefix(3);
  }
  std::vector<ConfigOption> found;
  for (const auto& option : kConfigOptions) {
    if (option.name == name) return {{option.name, option.takes_value && !negated, option.reads && !negated}};
    if (!name.empty() && option.name.starts_with(name)) {
      found.push_back({option.name, option.takes_value && !negated, option.reads && !negated});
    }
  }
  return found;
}

// Settings that name a folder git writes into: the work tree (which, placed in a git folder, would
// check committed files out as its configuration and hooks) and format-patch's folder.
constexpr std::array<std::string_view, 2> kFolderSettingKeys = {"core.worktree", "format.outputdirectory"};

// Why "git config" with these words (those after "config") would write a setting that names a
// program or a folder git writes into, or nullopt. The options are read as git reads them:
// abbreviations, "--name=value" and "--name value", "-f" and "-t" with their value glued on or
// next, within a cluster of short options too. The repository checks read the configuration
// before git runs; a setting git itself wrote between that check and another call's run would
// never be seen, so such settings are not written at all. The files git keeps them in are closed
// to the file tools.
std::optional<std::string> config_write_refusal(std::span<const std::string> words) {
  std::vector<std::string_view> positionals;
  bool reads = false;
  const std::string rename_refusal =
      "git config --rename-section is not allowed for workers" + std::string(kUntilApprovalIsOff);
  for (std::size_t at = 0; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (word == "--") {
      for (++at; at < words.size(); ++at) positionals.push_back(words[at]);
      break;
    }
    if (!word.starts_with('-') || word == "-") {
      positionals.push_back(word);
      continue;
    }
    if (!word.starts_with("--")) {
      // A cluster of short options: -l, -e and -z take nothing; -f and -t take the rest of the
      // word, or the next word.
      for (std::size_t i = 1; i < word.size(); ++i) {
        const char letter = word[i];
        if (letter == 'l' || letter == 'e') reads = true;
        if (letter == 'f' || letter == 't') {
          if (i + 1 == word.size()) ++at;
          break;
        }
      }
      continue;
    }
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(2, equals == std::string_view::npos ? equals : equals - 2);
    const std::vector<ConfigOption> options = config_options_named(name);
    if (options.empty()) continue;  // git refuses an option it does not know, and writes nothing
    // A section renamed carries its settings under a new name, the check's or not.
    if (std::any_of(options.begin(), options.end(), [](const ConfigOption& o) { return o.name == "rename-section"; })) {
      return rename_refusal;
    }
    // An abbreviation that stands for options of both kinds is read one way by one git and the
    // other way by another: the words after it cannot be judged.
    const bool takes_value = options.front().takes_value;
    if (std::any_of(options.begin(), options.end(),
                    [&](const ConfigOption& o) { return o.takes_value != takes_value; })) {
      return "git option " + std::string(word.substr(0, equals)) + " is not allowed for workers" + kUntilApprovalIsOff;
    }
    if (options.size() == 1 && options.front().reads) reads = true;
    if (takes_value && equals == std::string_view::npos) ++at;
  }
  // Newer gits also take the action as a word of its own before the key.
  if (!positionals.empty()) {
    const std::string_view action = positionals.front();
    if (action == "rename-section") return rename_refusal;
    if (action == "get" || action == "list" || action == "unset" || action == "remove-section") reads = true;
    if (action == "set") positionals.erase(positionals.begin());
  }
  if (reads || positionals.empty()) return std::nullopt;
  const std::string key = git::git_config_key(positionals[0]);
  const std::string value = positionals.size() > 1 ? std::string(positionals[1]) : std::string();
  if (positionals.size() > 1 && contains(kFolderSettingKeys, key)) {
    return "git config " + key + " names a folder git writes into; workers cannot set it" + kUntilApprovalIsOff;
  }
  if (positionals.size() > 1 && git::configured_program_key(key + "\n" + value) && git::program_setting_key(key)) {
    return "git config " + key + " names a program for git to run; workers cannot set it" + kUntilApprovalIsOff;
  }
  // One value alone is a look-up; two or more set the key (a third is a pattern of old values).
  if (positionals.size() < 2 || git::allowed_git_setting(key, value)) return std::nullopt;
  if (git::allowed_git_key(key)) {
    return "git config " + key + " takes only an http or https address" +
           (key.ends_with(".url") || key.ends_with(".pushurl") ? std::string() : std::string(" or a remote's name")) +
           " from workers" + kUntilApprovalIsOff;
  }
  return "git config " + key + " is not among the settings workers may change" + kUntilApprovalIsOff;
}

// The refusal of a git command line that would make git start another program, or nullopt.
std::optional<std::string> contained_refusal(const std::vector<std::string>& words) {
  if (auto refused = restricted_git_option(words)) return option_refusal(*refused);
  const Subcommand sub = find_subcommand(words);
  if (sub.at == words.size()) return std::nullopt;  // "--version", "--list-cmds=..." and the like
  // A working folder taken for the repository's own folder, which a worker may have laid out.
  for (std::size_t at = 0; at < sub.at; ++at) {
    if (words[at] == "--bare") return option_refusal("--bare");
  }
  const std::string name(sub.name);
  if (contains(kProgramCommands, sub.name)) {
    return "git " + name + " starts other programs; workers cannot use it" + kUntilApprovalIsOff;
  }
  if (sub.name == "bisect") {
    const std::string step = sub.at + 1 < words.size() ? words[sub.at + 1] : std::string();
    if (step == "run")
      return "git bisect run starts other programs; workers cannot use it" + std::string(kUntilApprovalIsOff);
    if (!contains(kBisectSteps, step)) {
      return "git bisect " + step +
             " is not one of the steps workers can take (start, good, bad, new, old, skip, reset, log, terms)" +
             kUntilApprovalIsOff;
    }
  } else if (!git::git_builtin_command(sub.name)) {
    return "git " + name + " is not one of git's built-in commands; workers can run only those" + kUntilApprovalIsOff;
  }
  if (auto option = program_option(words, sub)) return option_refusal(*option);
  if (auto strategy = git::foreign_merge_strategy(sub.name, std::span(words).subspan(sub.at + 1))) {
    return "git merge strategy " + *strategy + " is not one of git's own; workers cannot use it" + kUntilApprovalIsOff;
  }
  // Addresses of the commands that take one (a commit message may hold "a::b" as it likes).
  const bool addresses = sub.name == "clone" || sub.name == "fetch" || sub.name == "pull" || sub.name == "push" ||
                         sub.name == "ls-remote" || sub.name == "remote" || sub.name == "archive";
  for (std::size_t at = sub.at + 1; addresses && at < words.size(); ++at) {
    std::string_view word = words[at];
    if (word.starts_with("--") && word.find('=') != std::string_view::npos) word = word.substr(word.find('=') + 1);
    if (auto helper = git::foreign_remote_helper(word)) {
      return "git remote helper " + *helper + ":: is not one of git's own; workers can use only http and https ones" +
             kUntilApprovalIsOff;
    }
  }
  if (sub.name == "config") {
    if (auto refused = config_write_refusal(std::span(words).subspan(sub.at + 1))) return refused;
  }
  return std::nullopt;
}

// Where git's "bisect" is a shell script (before git 2.42), the steps it would hand to its helper,
// run as git's built-in helper directly: the script needs a shell, which contained git cannot start.
void bisect_without_the_script(std::vector<std::string>& words, std::size_t at) {
  if (git::git_builtin_command("bisect") || at + 1 >= words.size()) return;
  words[at] = "bisect--helper";
  const std::string& step = words[at + 1];
  if (step == "good" || step == "bad" || step == "new" || step == "old") {
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, "state");
  }
}

// The failure of a contained git that needed a program it could not start only because shell
// commands need approval, in one sentence; nullopt for any other failure. `error` is git's own
// output, so its words are all there is to go by.
std::optional<std::string> shell_needed(std::string_view subcommand, std::string_view error) {
  const bool transport = subcommand == "clone" || subcommand == "fetch" || subcommand == "pull" ||
                         subcommand == "push" || subcommand == "ls-remote" || subcommand == "archive";
  if (!transport) return std::nullopt;
  const bool pack = error.find("upload-pack") != std::string_view::npos ||
                    error.find("receive-pack") != std::string_view::npos ||
                    error.find("/bin/sh") != std::string_view::npos;
  if (!pack) return std::nullopt;
  return "git " + std::string(subcommand) +
         " with a repository on this machine starts git-upload-pack or git-receive-pack through the shell, which "
         "git tools cannot do" +
         kUntilApprovalIsOff;
}

std::string cannot_go_on(std::string_view what, const std::string& why) {
  return "The " + std::string(what) + " in progress " + why + "; git tools cannot go on with it" + kUntilApprovalIsOff;
}

// A rebase, cherry-pick or revert that goes on from its stored state runs the to-do list's "exec"
// lines through the shell and the stored merge strategy as a program when it is not git's own;
// both are files in the repository's folder. The host reads them beneath the workspace, so a
// link or a pipe put there answers a refusal, and never what another file holds.
Result<void> refuse_stored_programs(const git::WorkerGit& git, std::string_view subcommand) {
  const std::string_view what = subcommand == "rebase" ? "rebase" : "cherry-pick or revert";
  const auto read = [&](std::string_view name) -> Result<std::optional<std::string>> {
    auto text = git.read_state_file(name);
    if (!text.ok()) return err(cannot_go_on(what, "cannot be checked (" + text.error() + ")"));
    return text;
  };
  const auto strategy_refusal = [&](std::string_view strategy) -> Result<void> {
    const std::vector<std::string> words = {"--strategy", std::string(strategy)};
    if (!git::foreign_merge_strategy("merge", words)) return ok();
    return err(
        cannot_go_on(what, "uses the merge strategy " + std::string(strategy) + ", which is not one of git's own"));
  };
  if (subcommand == "rebase") {
    TRY(const auto todo, read("rebase-merge/git-rebase-todo"));
    std::string_view rest = todo ? std::string_view(*todo) : std::string_view();
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view text = trim_unicode(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      const std::string_view command = text.substr(0, text.find_first_of(" \t"));
      if (command == "exec" || command == "x") return err(cannot_go_on(what, "has exec lines that run shell commands"));
    }
    TRY(const auto strategy, read("rebase-merge/strategy"));
    if (strategy) TRY_VOID(strategy_refusal(trim_unicode(*strategy)));
    return ok();
  }
  // The sequencer's options are a configuration file: "strategy = {name}" under [options].
  TRY(const auto opts, read("sequencer/opts"));
  std::string_view rest = opts ? std::string_view(*opts) : std::string_view();
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trim_unicode(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || ascii_lower(trim_unicode(line.substr(0, equals))) != "strategy") continue;
    std::string_view value = trim_unicode(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    TRY_VOID(strategy_refusal(value));
  }
  return ok();
}

}  // namespace

std::optional<std::string> restricted_git_option(const std::vector<std::string>& words) {
  std::size_t at = 0;
  for (; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (!word.starts_with("-")) break;  // the subcommand
    const std::string_view name = word.substr(0, word.find('='));
    const bool has_value = name.size() < word.size();
    // "-c" and "-C" take their value from the next word; anything glued to them is refused too.
    if (word.size() >= 2 && word[1] != '-' && (word[1] == 'c' || word[1] == 'C')) return std::string(word.substr(0, 2));
    if (contains(kRefusedGlobalOptions, name)) return std::string(name);
    if (!has_value && contains(kHarmlessGlobalFlags, name)) continue;
    if (has_value && name == "--list-cmds") continue;
    if (contains(kHarmlessGlobalsWithValue, name)) {
      if (!has_value) ++at;  // its value is the next word, not the subcommand
      continue;
    }
    // An option this check does not know could take a value and hide a refused option behind it.
    return std::string(name);
  }
  const std::string subcommand = at < words.size() ? words[at] : std::string();
  for (; at < words.size(); ++at) {
    if (auto refused = refused_anywhere(words[at], subcommand)) return refused;
  }
  return std::nullopt;
}

Result<Json> git_status_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                             const Json& session) {
  TRY(const git::WorkerGit git, open_worker_git(app, worker_id, session, args));
  if (!git.contained()) return run_git(git, {"status", "--short"});
  TRY_VOID(git::refuse_configured_programs(git));
  // Looking into a submodule for changes runs git there, under the submodule's own configuration;
  // on the command line this outranks what .gitmodules says.
  return run_git(git, {"status", "--short", "--ignore-submodules=all"});
}

Result<Json> git_diff_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                           const Json& session) {
  TRY(const git::WorkerGit git, open_worker_git(app, worker_id, session, args));
  const std::string target = store::value_as_string(args, "target").value_or("HEAD");
  if (!git.contained()) return run_git(git, {"diff", "--end-of-options", target});
  TRY_VOID(git::refuse_configured_programs(git));
  return run_git(git,
                 {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all", "--end-of-options", target});
}

Result<Json> git_command_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                              const Json& session) {
  TRY(const git::WorkerGit git, open_worker_git(app, worker_id, session, args));
  TRY(const std::string command, required_text(args, "command", "Missing command"));
  std::vector<std::string> words = policy::split_shell_words(command);
  if (words.empty()) return err("Missing git command");
  if (!git.contained()) {
    if (!unrestricted_git(session)) {
      if (auto refused = restricted_git_option(words)) {
        return err("git option " + *refused + " is not allowed for workers; enable unrestricted git to use it.");
      }
    }
    return run_git(git, words);
  }
  const Subcommand sub = find_subcommand(words);
  const std::string subcommand(sub.name);  // a view into words, which change below
  if (auto refused = contained_refusal(words)) {
    if (git.home_alias(subcommand) && !git::git_builtin_command(subcommand)) {
      return err("git " + subcommand + " is an alias from your own git configuration, and aliases do not run" +
                 kUntilApprovalIsOff);
    }
    return err(std::move(*refused));
  }
  // git's own commands write no configuration or hook file, but for the settings git config
  // writes once judged above.
  if (auto refused = git.control_file_refusal(words, subcommand)) return err(std::move(*refused));
  if (subcommand == "rebase" || subcommand == "cherry-pick" || subcommand == "revert") {
    TRY_VOID(refuse_stored_programs(git, subcommand));
  }
  TRY_VOID(git::refuse_configured_programs(git));
  // "git diff" alone runs external diff programs unless told not to (the other commands only with
  // --ext-diff, which is refused above), and both commands look into submodules, which runs git
  // there under the submodule's own configuration.
  const auto add_options = [&](std::initializer_list<std::string> options) {
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(sub.at) + 1, options);
  };
  if (subcommand == "diff") add_options({"--no-ext-diff", "--no-textconv", "--ignore-submodules=all"});
  if (subcommand == "status") add_options({"--ignore-submodules=all"});
  if (subcommand == "bisect") bisect_without_the_script(words, sub.at);
  auto answer = git.run(words);
  if (!answer.ok()) {
    if (auto why = shell_needed(subcommand, answer.error())) return err(std::move(*why));
    return err(answer.error());
  }
  return worker_tool_result(true, std::move(answer).value());
}

}  // namespace velkor::worker
