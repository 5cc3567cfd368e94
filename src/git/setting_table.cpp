#include "git/setting_table.h"

#include <algorithm>
#include <iterator>

namespace velkor::git {
namespace {

constexpr unsigned kMay = kWorkerMaySet;
constexpr unsigned kMayAndHome = kWorkerMaySet | kCarriedFromHome;
constexpr unsigned kProgram = kNamesProgram;
using V = AllowedValue;
using T = ValueType;

// What git itself writes in ordinary work (init, clone, remote, branch tracking, sparse-checkout,
// worktrees) and the settings of behaviour and display a worker may reasonably choose; nothing a
// worker may set names a program, a file, a folder, a proxy, a credential store, a template or an
// include, and the containment page lists those rows as they stand here. Of them, the user's own
// identity and the settings that only shape what git does with a repository or shows are carried
// from the user's configuration; core.ignoreCase is not, since git sets it for each repository
// from what its file system does, and a home value that says otherwise makes git misread the work
// tree. Then the settings that name a program git starts when a file's attributes, a merge, a
// remote or a command asks for it, and that no single override can switch off: the merge
// strategy keys among them do when a strategy is not git's own, the aliases when git would look
// one up for a program it lacks, the remote addresses when they name a remote helper; the
// includes name another file for git to read, which the worker may be able to write after the
// check.
constexpr GitSetting kSettings[] = {
    // Identity.
    {"user", "", "name", kMayAndHome},
    {"user", "", "email", kMayAndHome},
    {"author", "", "name", kMay},
    {"author", "", "email", kMay},
    {"committer", "", "name", kMay},
    {"committer", "", "email", kMay},
    // What git init and clone write, and the repository's shape.
    {"core", "", "repositoryformatversion", kMay, V::kAny, T::kFormatVersion},
    {"core", "", "filemode", kMay, V::kAny, T::kBool},
    {"core", "", "bare", kMay, V::kAny, T::kBool},
    {"core", "", "logallrefupdates", kMay, V::kAny, T::kBoolOrWords, "always"},
    {"core", "", "ignorecase", kMay, V::kAny, T::kBool},
    {"core", "", "precomposeunicode", kMay, V::kAny, T::kBool},
    {"core", "", "symlinks", kMay, V::kAny, T::kBool},
    {"extensions", "", "worktreeconfig", kMay, V::kAny, T::kBool},
    {"extensions", "", "objectformat", kMay, V::kAny, T::kObjectFormat},
    {"init", "", "defaultbranch", kMayAndHome, V::kAny, T::kBranchName},
    // Line endings and the text of the work tree.
    {"core", "", "autocrlf", kMayAndHome, V::kAny, T::kBoolOrWords, "input"},
    {"core", "", "eol", kMayAndHome, V::kAny, T::kWords, "lf|crlf|native"},
    {"core", "", "safecrlf", kMayAndHome, V::kAny, T::kBoolOrWords, "warn"},
    {"core", "", "whitespace", kMay, V::kAny, T::kWhitespace},
    {"core", "", "quotepath", kMay, V::kAny, T::kBool},
    {"core", "", "abbrev", kMay, V::kAny, T::kAbbrev},
    // Sparse checkout.
    {"core", "", "sparsecheckout", kMay, V::kAny, T::kBool},
    {"core", "", "sparsecheckoutcone", kMay, V::kAny, T::kBool},
    {"index", "", "sparse", kMay, V::kAny, T::kBool},
    // Remotes over http(s), and what is fetched and pushed. An address names a program only as
    // "{helper}::...".
    {"remote", "*", "url", kMay | kProgram, V::kAddress},
    {"remote", "*", "pushurl", kMay | kProgram, V::kAddress},
    {"remote", "*", "fetch", kMay, V::kAny, T::kRefspec},
    {"remote", "*", "push", kMay, V::kAny, T::kRefspec},
    {"remote", "*", "tagopt", kMay, V::kAny, T::kWords, "--tags|--no-tags"},
    {"remote", "*", "prune", kMay, V::kAny, T::kBool},
    {"remote", "*", "prunetags", kMay, V::kAny, T::kBool},
    {"remote", "*", "mirror", kMay, V::kAny, T::kBool},
    {"remote", "*", "skipdefaultupdate", kMay, V::kAny, T::kBool},
    {"remote", "*", "skipfetchall", kMay, V::kAny, T::kBool},
    // What a partial clone writes: the remote that lends objects, and the filter (a word).
    {"remote", "*", "promisor", kMay, V::kAny, T::kBool},
    {"remote", "*", "partialclonefilter", kMay},
    {"extensions", "", "partialclone", kMay, V::kRemote},
    {"remote", "", "pushdefault", kMay, V::kRemote},
    // Branch tracking.
    {"branch", "*", "remote", kMay, V::kRemote},
    {"branch", "*", "pushremote", kMay, V::kRemote},
    {"branch", "*", "merge", kMay, V::kAny, T::kRefName},
    {"branch", "*", "rebase", kMay, V::kAny, T::kBoolOrWords, "merges|m|interactive|i"},
    {"branch", "*", "description", kMay},
    {"branch", "", "autosetupmerge", kMay, V::kAny, T::kBoolOrWords, "always|inherit|simple"},
    {"branch", "", "autosetuprebase", kMay, V::kAny, T::kWords, "never|local|remote|always"},
    // Behaviour words of pull, push, merge, rebase and fetch.
    {"pull", "", "rebase", kMayAndHome, V::kAny, T::kBoolOrWords, "merges|m|interactive|i"},
    {"pull", "", "ff", kMayAndHome, V::kAny, T::kBoolOrWords, "only"},
    {"push", "", "default", kMayAndHome, V::kAny, T::kWords, "nothing|matching|simple|upstream|tracking|current"},
    {"push", "", "autosetupremote", kMay, V::kAny, T::kBool},
    {"push", "", "followtags", kMay, V::kAny, T::kBool},
    {"merge", "", "ff", kMayAndHome, V::kAny, T::kBoolOrWords, "only"},
    {"merge", "", "conflictstyle", kMayAndHome, V::kAny, T::kWords, "merge|diff3|zdiff3"},
    {"rebase", "", "autostash", kMayAndHome, V::kAny, T::kBool},
    {"rebase", "", "autosquash", kMay, V::kAny, T::kBool},
    {"rebase", "", "updaterefs", kMay, V::kAny, T::kBool},
    {"fetch", "", "prune", kMayAndHome, V::kAny, T::kBool},
    {"fetch", "", "prunetags", kMay, V::kAny, T::kBool},
    // Colour and display.
    {"color", "", "*", kMayAndHome, V::kAny, T::kColorBool},
    {"color", "*", "*", kMayAndHome, V::kAny, T::kColor},
    {"advice", "", "*", kMayAndHome, V::kAny, T::kBool},
    {"advice", "*", "*", kCarriedFromHome},
    {"column", "", "ui", kMayAndHome, V::kAny, T::kWordList, "always|never|auto|column|row|plain|dense|nodense"},
    {"diff", "", "renames", kMayAndHome, V::kAny, T::kBoolOrWords, "copies|copy"},
    {"diff", "", "algorithm", kMayAndHome, V::kAny, T::kWords, "myers|default|minimal|patience|histogram"},
    {"log", "", "date", kMayAndHome, V::kAny, T::kDate},
    {"log", "", "decorate", kMay, V::kAny, T::kBoolOrWords, "short|full|auto"},
    {"commit", "", "verbose", kMayAndHome, V::kAny, T::kBoolOrNumber},
    {"status", "", "short", kMay, V::kAny, T::kBool},
    {"status", "", "branch", kMay, V::kAny, T::kBool},
    {"status", "", "showuntrackedfiles", kMay, V::kAny, T::kWords, "no|normal|all"},
    // Filters, drivers, converters and the commands of attributes, trailers, archives and hooks.
    {"filter", "*", "clean", kProgram},
    {"filter", "*", "smudge", kProgram},
    {"filter", "*", "process", kProgram},
    {"merge", "*", "driver", kProgram},
    {"diff", "*", "textconv", kProgram},
    {"diff", "*", "command", kProgram},
    {"diff", "", "external", kProgram},
    {"submodule", "*", "update", kProgram},
    {"trailer", "*", "cmd", kProgram},
    {"trailer", "*", "command", kProgram},
    {"tar", "*", "command", kProgram},
    {"hook", "*", "command", kProgram},
    {"core", "", "alternaterefscommand", kProgram},
    {"uploadpack", "", "packobjectshook", kProgram},
    {"interactive", "", "difffilter", kProgram},
    // The programs at the other end of a fetch or push, and the remote helpers.
    {"remote", "*", "uploadpack", kProgram},
    {"remote", "*", "receivepack", kProgram},
    {"remote", "*", "vcs", kProgram},
    {"url", "*", "insteadof", kProgram},
    {"url", "*", "pushinsteadof", kProgram},
    // Merge strategies.
    {"pull", "", "twohead", kProgram},
    {"pull", "", "octopus", kProgram},
    {"branch", "*", "mergeoptions", kProgram},
    // Other files to read.
    {"include", "", "path", kProgram},
    {"includeif", "*", "path", kProgram},
    // Aliases, with a subsection or without.
    {"alias", "", "*", kProgram | kHomeAliasName},
    {"alias", "*", "*", kProgram | kHomeAliasName},
};

bool row_takes(const GitSetting& row, std::string_view key) {
  const std::size_t first = key.find('.');
  if (first == std::string_view::npos || key.substr(0, first) != row.section) return false;
  const std::size_t last = key.rfind('.');
  if ((last > first) != (row.subsection == "*")) return false;
  return row.name == "*" || key.substr(last + 1) == row.name;
}

// A name of the table as an extended regular expression matches it: its own characters, each
// special one escaped.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::span<const GitSetting> git_settings() { return kSettings; }

const GitSetting* setting_row(std::string_view key, unsigned uses) {
  const auto* found = std::find_if(std::begin(kSettings), std::end(kSettings), [&](const GitSetting& row) {
    return (row.uses & uses) != 0 && row_takes(row, key);
  });
  return found == std::end(kSettings) ? nullptr : found;
}

bool listed_setting(std::string_view key, unsigned uses) {
  // No pattern's "." matches a NUL, which no key git lists holds.
  return key.find('\0') == std::string_view::npos && setting_row(key, uses) != nullptr;
}

std::string settings_pattern(unsigned uses) {
  std::string alternatives;
  for (const GitSetting& row : kSettings) {
    if ((row.uses & uses) == 0) continue;
    if (!alternatives.empty()) alternatives += '|';
    alternatives += literal_pattern(row.section) + "\\.";
    // Without a subsection the name holds no dot; with one, what lies between may hold any.
    if (row.subsection == "*") alternatives += ".*\\.";
    alternatives += row.name == "*" ? (row.subsection == "*" ? ".*" : "[^.]*") : literal_pattern(row.name);
  }
  return "^(" + alternatives + ")$";
}

}  // namespace velkor::git
