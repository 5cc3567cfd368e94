#include "git/program_checks.h"

#include <algorithm>
#include <array>
#include <vector>

#include "git/formats.h"
#include "git/setting_table.h"

namespace velkor::git {
namespace {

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

bool program_setting_key(std::string_view key) { return listed_setting(key, kNamesProgram); }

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
