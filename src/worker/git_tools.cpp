#include "worker/git_tools.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "console/process_runner.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/executor.h"
#include "worker/guardrails.h"
#include "worker/process_registry.h"

namespace velkor::worker {
namespace {

// Global options that change what git runs, which repository it uses or where it writes.
constexpr std::array<std::string_view, 7> kRefusedGlobalOptions = {
    "-c", "-C", "--git-dir", "--work-tree", "--exec-path", "--config-env", "--namespace"};

// Global options that only change how git talks or matches paths in the working folder's
// repository.
constexpr std::array<std::string_view, 20> kHarmlessGlobalFlags = {
    "-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare", "--literal-pathspecs",
    "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks", "--no-lazy-fetch",
    "--no-advice", "--html-path", "--man-path", "--info-path", "-v", "--version", "-h", "--help"};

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

// Whether a cluster of short options ("-qu", "-u/path") holds `letter` as an option, reading
// letters until one that takes a value (the rest of the word is then its value).
bool short_cluster_has(std::string_view word, char letter, std::string_view value_letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (const char c : word.substr(1)) {
    if (c == letter) return true;
    if (value_letters.find(c) != std::string_view::npos) return false;
  }
  return false;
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

Result<Json> run_git(const std::string& worker_id, const std::vector<std::string>& args, const std::string& cwd) {
  TRY(std::string output,
      console::run_shell_command_with_timeout("git", args, cwd, std::nullopt, worker_process_watch(worker_id)));
  return worker_tool_result(true, std::move(output));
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

Result<Json> git_status_tool(platform::App&, const std::string& worker_id, const std::string&, const Json& args,
                             const Json& session) {
  TRY(const std::string cwd, resolve_session_cwd(session, args));
  return run_git(worker_id, {"status", "--short"}, cwd);
}

Result<Json> git_diff_tool(platform::App&, const std::string& worker_id, const std::string&, const Json& args,
                           const Json& session) {
  TRY(const std::string cwd, resolve_session_cwd(session, args));
  const std::string target = store::value_as_string(args, "target").value_or("HEAD");
  return run_git(worker_id, {"diff", "--end-of-options", target}, cwd);
}

Result<Json> git_command_tool(platform::App&, const std::string& worker_id, const std::string&, const Json& args,
                              const Json& session) {
  TRY(const std::string cwd, resolve_session_cwd(session, args));
  const auto command = store::value_as_string(args, "command");
  if (!command) return err("Missing command");
  std::vector<std::string> words = split_shell_words(*command);
  if (words.empty()) return err("Missing git command");
  if (!unrestricted_git(session)) {
    if (auto refused = restricted_git_option(words)) {
      return err("git option " + *refused + " is not allowed for workers; enable unrestricted git to use it.");
    }
  }
  return run_git(worker_id, words, cwd);
}

}  // namespace velkor::worker
