#include "git/program_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "common/text.h"
#include "git/formats.h"
#include "git/home_settings.h"
#include "git/nested_repositories.h"
#include "git/worker_git.h"
#include "os/beneath.h"
#include "policy/path_rules.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// Configuration keys (git's lower-case spelling, any subsection) that name a program git starts
// when a file's attributes, a merge, a remote or a command asks for it, and that no single
// setting above can switch off; the merge strategy keys among them do when a strategy is not
// git's own, the aliases when git would look one up for a program it lacks, the remote addresses
// when they name a remote helper. The includes name another file for git to read, which the
// worker may be able to write after the check. git matches the pattern as an extended regular
// expression.
constexpr std::string_view kProgramKeysPattern =
    "^(filter\\..*\\.(clean|smudge|process)|merge\\..*\\.driver|diff\\..*\\.textconv"
    "|submodule\\..*\\.update|remote\\..*\\.(uploadpack|receivepack)|trailer\\..*\\.(cmd|command)"
    "|tar\\..*\\.command|hook\\..*\\.command|core\\.alternaterefscommand|uploadpack\\.packobjectshook"
    "|interactive\\.difffilter|pull\\.(twohead|octopus)|branch\\..*\\.mergeoptions"
    "|diff\\.external|diff\\..*\\.command|include\\.path|includeif\\..*\\.path|alias\\..*"
    "|remote\\..*\\.(url|pushurl|vcs)|url\\..*\\.(insteadof|pushinsteadof))$";

// Commands that take a merge strategy, and the short letters that take a value there ("" when
// the strategy has no short form: "-s" means --signoff).
struct StrategyCommand {
  std::string_view command;
  std::string_view value_letters;
};
constexpr std::array<StrategyCommand, 5> kStrategyCommands = {
    {{"merge", "XmFS"}, {"pull", "XSjo"}, {"rebase", "XxCS"}, {"cherry-pick", ""}, {"revert", ""}}};

// The names of pull.twohead and pull.octopus, which git splits at each single space.
bool only_git_strategies(std::string_view names) {
  for (std::size_t at = 0;;) {
    const std::size_t space = names.find(' ', at);
    if (!own_merge_strategy(names.substr(at, space - at))) return false;
    if (space == std::string_view::npos) return true;
    at = space + 1;
  }
}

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

Err refused_configuration(const std::string& whose, const std::string& key) {
  return err(whose + " git configuration names a program for git to run (" + key +
             "); git tools cannot run it while shell commands need approval.");
}

// The check of one repository's configuration listing; `whose` starts the refusal. git config
// answers "no such setting" with status 1 and no text; any other failure leaves the
// configuration unchecked, and so refuses: git killed or crashed, git never started, or (for a
// repository inside, where git's own words are about a configuration it went into) git's
// complaint. For the working folder's repository git's own words are the answer, as git's run
// would have given them.
Result<void> check_program_listing(const Result<std::string>& listing, const WorkerGit::Ending& ending,
                                   const std::string& whose, bool own_words) {
  if (listing.ok()) {
    if (listing->size() >= kMaxProgramListingBytes) {
      return err(whose +
                 " git configuration has too many program settings to check; git tools cannot run while "
                 "shell commands need approval.");
    }
    if (const auto key = configured_program_key(*listing)) return refused_configuration(whose, *key);
    return ok();
  }
  const bool exited = ending.seen && !ending.signalled;
  if (exited && ending.code == 1 && listing.error_kind() == ErrorKind::kFailedSilently) return ok();
  if (exited && own_words && !listing.error().empty()) return err(listing.error());
  std::string why;
  if (ending.seen && ending.signalled) {
    why = "git was ended by signal " + std::to_string(ending.code);
    if (const char* name = ::strsignal(ending.code)) why += std::string(" (") + name + ")";
  } else if (!listing.error().empty()) {
    why = listing.error();
  } else if (exited) {
    why = "git ended with status " + std::to_string(ending.code) + " without a word";
  } else {
    why = "how git ended is unknown";
  }
  return err(whose + " git configuration could not be checked (" + why + "); git tools cannot run" +
             kWhileShellNeedsApproval);
}

}  // namespace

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
    if (key.starts_with("alias.")) {
      // Contained git runs only built-in commands, so an alias runs only where git looks up a
      // program it lacks by a dashed name of its own making: a remote helper, a merge strategy,
      // a credential helper. An alias that is a shell command names a program outright.
      const std::string_view name = key.substr(6);
      if (value.starts_with('!') || name.starts_with("remote-") || name.starts_with("merge-") ||
          name.starts_with("credential-")) {
        return std::string(key);
      }
      continue;
    }
    if (key.starts_with("remote.") && key.ends_with(".vcs")) {  // the remote helper by its name alone
      if (value.empty() || value == "http" || value == "https") continue;
      return std::string(key);
    }
    if (key.starts_with("remote.") && (key.ends_with(".url") || key.ends_with(".pushurl"))) {
      // An address: a program only as "{helper}::..."
      if (foreign_remote_helper(value)) return std::string(key);
      continue;
    }
    if (key.starts_with("url.")) {  // the address that replaces a prefix is the subsection
      const std::size_t dot = key.rfind('.');
      if (dot > 4 && foreign_remote_helper(key.substr(4, dot - 4))) return std::string(key);
      continue;
    }
    if (value.empty()) continue;
    // checkout, rebase, merge and none are git's own ways to update a submodule.
    if (key.starts_with("submodule.") && key.ends_with(".update") && !value.starts_with('!')) continue;
    return std::string(key);
  }
  return std::nullopt;
}

Result<void> refuse_configured_programs(const WorkerGit& git) {
  const std::vector<std::string> listing = {"config", "--get-regexp", "-z", std::string(kProgramKeysPattern)};
  if (!git.contained()) {
    const auto found = git.run(listing);
    if (!found.ok()) return found.error_kind() == ErrorKind::kFailedSilently ? ok() : Result<void>(found.failure());
    return check_program_listing(found, {}, "This repository's", true);
  }
  // git goes into the repositories inside this one (submodules, or any repository added as one:
  // the gitlinks of its index, and the paths its ".gitmodules" gives) and runs there under their
  // own configuration: each is checked as the working folder's is.
  // The top of the working folder's work tree, found as git finds it: the nearest folder up from
  // the working folder, within the tree, that holds a ".git". None: nothing inside to go into.
  std::optional<fs::path> top_relative;
  for (fs::path at = fs::path(git.cwd_).lexically_relative(git.tree_);; at = at.parent_path()) {
    struct stat st {};
    const fs::path entry = (at.empty() || at == "." ? fs::path(".git") : at / ".git");
    if (::fstatat(git.tree_fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      top_relative = at;
      break;
    }
    if (at.empty() || at == ".") break;
  }
  // A folder that is gone is one git cannot go into either; one that cannot be opened for any
  // other reason leaves what is inside it unchecked.
  const auto unopened = [](const std::string& whose, int error) -> Result<void> {
    if (error == ENOENT) return ok();
    return err(whose + " git configuration could not be checked (" + os::beneath_error_text(error) +
               "); git tools cannot run" + kWhileShellNeedsApproval);
  };
  WorkerGit::Ending ending;
  const auto own = git.run_at(git.cwd_fd_.get(), git.cwd_, listing, &ending, nullptr, true);
  TRY_VOID(check_program_listing(own, ending, "This repository's", true));
  if (!top_relative) return ok();
  // Then the repositories git goes into from there, and those it goes into from each of them, each
  // checked before its own are looked for; each once, known by identity.
  struct Inside {
    fs::path relative;  // from the tree
    fs::path name;      // from the working folder's repository's top ("" for that one)
  };
  std::vector<Inside> pending = {{*top_relative, {}}};
  std::set<std::pair<dev_t, ino_t>> seen;
  while (!pending.empty()) {
    const Inside next = std::move(pending.back());
    pending.pop_back();
    const std::string whose =
        next.name.empty() ? "This repository's" : "The repository " + utf8_lossy(next.name.native()) + "'s";
    const os::OpenedFd folder = os::open_folder_beneath(git.tree_fd_.get(), next.relative);
    struct stat st {};
    if (!folder.ok() || ::fstat(folder.fd.get(), &st) != 0) {
      TRY_VOID(unopened(whose, folder.ok() ? errno : folder.error));
      continue;
    }
    if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
    if (!next.name.empty()) {
      WorkerGit::Ending inner_ending;
      const auto found =
          git.run_at(folder.fd.get(), (git.tree_ / next.relative).string(), listing, &inner_ending, nullptr, true);
      TRY_VOID(check_program_listing(found, inner_ending, whose, false));
    }
    auto inside = submodule_repositories(folder.fd.get());
    if (!inside.ok()) {
      const std::string which =
          next.name.empty() ? "this repository" : "the repository " + utf8_lossy(next.name.native());
      return err("The repositories inside " + which + " could not all be searched (" + inside.error() +
                 "); git tools cannot run" + kWhileShellNeedsApproval);
    }
    for (const fs::path& path : *inside) {
      if (path.empty()) continue;  // the repository itself
      pending.push_back({next.relative / path, next.name / path});
    }
  }
  return ok();
}

bool program_setting_key(std::string_view key) {
  static const std::regex kPattern(std::string(kProgramKeysPattern), std::regex::extended);
  return std::regex_match(key.begin(), key.end(), kPattern);
}

std::optional<std::string> foreign_remote_helper(std::string_view address) {
  // git's own reading: a letter, then letters, digits, "+", "-" and ".", up to "::".
  std::size_t at = 0;
  while (at < address.size()) {
    const char c = address[at];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(letter || (at > 0 && other))) break;
    ++at;
  }
  if (at == 0 || address.substr(at, 2) != "::") return std::nullopt;
  const std::string name(address.substr(0, at));
  if (name == "http" || name == "https") return std::nullopt;
  return name;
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
    if (value && !own_merge_strategy(*value)) return std::string(*value);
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

}  // namespace velkor::git
