#include "git/settings_allowed.h"

#include <algorithm>
#include <iterator>

#include "common/text.h"

namespace velkor::git {
namespace {

// What a setting's value must be.
enum class Value {
  kAny,      // a word, a number, a refspec, a pattern: nothing git starts or opens
  kAddress,  // an http or https address
  kRemote,   // a remote's name, "." (this repository) or an http or https address
};

// One line of the allow-list: a section, a subsection ("" for none, "*" for any) and a name ("*"
// for any), all but the subsection in git's lower case.
struct Allowed {
  std::string_view section;
  std::string_view subsection;
  std::string_view name;
  Value value = Value::kAny;
};

// What git itself writes in ordinary work (init, clone, remote, branch tracking, sparse-checkout,
// worktrees) and the settings of behaviour and display a worker may reasonably choose. Nothing
// here names a program, a file, a folder, a proxy, a credential store, a template or an include.
// The containment page lists it as it stands here.
constexpr Allowed kAllowed[] = {
    // Identity.
    {"user", "", "name"},
    {"user", "", "email"},
    {"author", "", "name"},
    {"author", "", "email"},
    {"committer", "", "name"},
    {"committer", "", "email"},
    // What git init and clone write, and the repository's shape.
    {"core", "", "repositoryformatversion"},
    {"core", "", "filemode"},
    {"core", "", "bare"},
    {"core", "", "logallrefupdates"},
    {"core", "", "ignorecase"},
    {"core", "", "precomposeunicode"},
    {"core", "", "symlinks"},
    {"extensions", "", "worktreeconfig"},
    {"extensions", "", "objectformat"},
    {"init", "", "defaultbranch"},
    // Line endings and the text of the work tree.
    {"core", "", "autocrlf"},
    {"core", "", "eol"},
    {"core", "", "safecrlf"},
    {"core", "", "whitespace"},
    {"core", "", "quotepath"},
    {"core", "", "abbrev"},
    // Sparse checkout.
    {"core", "", "sparsecheckout"},
    {"core", "", "sparsecheckoutcone"},
    {"index", "", "sparse"},
    // Remotes over http(s), and what is fetched and pushed.
    {"remote", "*", "url", Value::kAddress},
    {"remote", "*", "pushurl", Value::kAddress},
    {"remote", "*", "fetch"},
    {"remote", "*", "push"},
    {"remote", "*", "tagopt"},
    {"remote", "*", "prune"},
    {"remote", "*", "prunetags"},
    {"remote", "*", "mirror"},
    {"remote", "*", "skipdefaultupdate"},
    {"remote", "*", "skipfetchall"},
    // What a partial clone writes: the remote that lends objects, and the filter (a word).
    {"remote", "*", "promisor"},
    {"remote", "*", "partialclonefilter"},
    {"extensions", "", "partialclone", Value::kRemote},
    {"remote", "", "pushdefault", Value::kRemote},
    // Branch tracking.
    {"branch", "*", "remote", Value::kRemote},
    {"branch", "*", "pushremote", Value::kRemote},
    {"branch", "*", "merge"},
    {"branch", "*", "rebase"},
    {"branch", "*", "description"},
    {"branch", "", "autosetupmerge"},
    {"branch", "", "autosetuprebase"},
    // Behaviour words of pull, push, merge, rebase and fetch.
    {"pull", "", "rebase"},
    {"pull", "", "ff"},
    {"push", "", "default"},
    {"push", "", "autosetupremote"},
    {"push", "", "followtags"},
    {"merge", "", "ff"},
    {"merge", "", "conflictstyle"},
    {"rebase", "", "autostash"},
    {"rebase", "", "autosquash"},
    {"rebase", "", "updaterefs"},
    {"fetch", "", "prune"},
    {"fetch", "", "prunetags"},
    // Colour and display.
    {"color", "", "*"},
    {"color", "*", "*"},
    {"advice", "", "*"},
    {"column", "", "ui"},
    {"diff", "", "renames"},
    {"diff", "", "algorithm"},
    {"log", "", "date"},
    {"log", "", "decorate"},
    {"commit", "", "verbose"},
    {"status", "", "short"},
    {"status", "", "branch"},
    {"status", "", "showuntrackedfiles"},
};

bool http_address(std::string_view value) {
  const std::string lower = ascii_lower(value.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool value_allowed(Value kind, const std::optional<std::string_view>& value) {
  if (kind == Value::kAny) return true;
  if (!value) return false;
  if (http_address(*value)) return true;
  if (kind == Value::kAddress) return false;
  // A remote's name: git takes anything with a ":" or a "/" for an address or a path.
  return *value == "." ||
         (!value->empty() && value->find_first_of(":/\\") == std::string_view::npos && !value->starts_with('-'));
}

// The line of the allow-list that `key` falls under, or nullptr.
const Allowed* allowed_entry(std::string_view key) {
  const std::string spelled = git_config_key(key);
  const std::size_t first = spelled.find('.');
  const std::size_t last = spelled.rfind('.');
  if (first == std::string::npos || first == 0 || last + 1 >= spelled.size()) return nullptr;
  const std::string_view whole(spelled);
  const std::string_view section = whole.substr(0, first);
  const std::string_view name = whole.substr(last + 1);
  const bool has_subsection = last > first;
  const auto* found = std::find_if(std::begin(kAllowed), std::end(kAllowed), [&](const Allowed& allowed) {
    if (allowed.section != section) return false;
    if (has_subsection ? allowed.subsection != "*" : !allowed.subsection.empty()) return false;
    return allowed.name == "*" || allowed.name == name;
  });
  return found == std::end(kAllowed) ? nullptr : found;
}

}  // namespace

std::string git_config_key(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) return ascii_lower(key);
  return ascii_lower(key.substr(0, first)) + std::string(key.substr(first, last - first)) +
         ascii_lower(key.substr(last));
}

bool allowed_git_setting(std::string_view key, const std::optional<std::string_view>& value) {
  const Allowed* allowed = allowed_entry(key);
  return allowed != nullptr && value_allowed(allowed->value, value);
}

bool allowed_git_key(std::string_view key) { return allowed_entry(key) != nullptr; }

}  // namespace velkor::git
