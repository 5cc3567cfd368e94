#include "git/judge.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "common/text.h"
#include "git/config_file.h"
#include "git/formats.h"
#include "git/git_folder.h"
#include "git/index_file.h"
#include "git/settings_allowed.h"

namespace velkor::git {
namespace {

using Fault = std::optional<std::string>;

// Where a change is judged: its git folder, as far as the rules ask.
struct Place {
  bool existed_before = true;
  const std::vector<std::string>* worker_remotes = nullptr;
  // Every configuration file git reads for this folder (config, config.worktree, the common
  // folder's config), before the run and as it left them: where the user's push goes is read from
  // all of them together, whichever file the run wrote.
  const std::vector<const Entry*>* configs_before = nullptr;
  const std::vector<const Entry*>* configs_after = nullptr;
  bool linked_worktree = false;  // a linked worktree's git folder: gitdir, commondir and locked
  std::size_t hex_length = kSha1Hex;
  const std::vector<Change>* changes = nullptr;  // every change of the folder
};

std::uint64_t entry_size(const Entry& entry) { return std::max<std::uint64_t>(entry.size, entry.bytes.size()); }

// The first name of a path and the rest after its "/" (empty when it is the last).
std::pair<std::string_view, std::string_view> first_name(std::string_view path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// --- Configuration ---------------------------------------------------------------------------

using Values = std::vector<std::optional<std::string>>;

std::map<std::string, Values> values_by_key(const std::vector<ConfigSetting>& settings) {
  std::map<std::string, Values> values;
  for (const ConfigSetting& setting : settings) values[setting.key].push_back(setting.value);
  return values;
}

// The remotes a configuration names: those whose settings it holds.
std::set<std::string> remotes_of(const std::map<std::string, Values>& values) {
  std::set<std::string> remotes;
  for (const auto& [key, unused] : values) {
    const ConfigKey parts = split_config_key(key);
    if (parts.section == "remote" && parts.has_subsection) remotes.emplace(parts.subsection);
  }
  return remotes;
}

Result<std::vector<ConfigSetting>> settings_of(const Entry& entry) {
  if (entry.type != Entry::Type::kFile) return err("not a file");
  if (!entry.whole) return err("too large to read");
  return parse_config(entry.bytes);
}

// The settings of several configuration files in the order git reads them (a file git cannot read
// adds none: its own change is refused for it).
std::map<std::string, Values> merged_values(const std::vector<const Entry*>* files) {
  std::vector<ConfigSetting> all;
  if (files == nullptr) return {};
  for (const Entry* entry : *files) {
    if (auto read = settings_of(*entry)) all.insert(all.end(), read->begin(), read->end());
  }
  return values_by_key(all);
}

// Whether `key` names where the user's plain git push and pull go: the remote a branch follows or
// pushes to, or the default remote of every push.
bool push_target_key(const ConfigKey& parts) {
  return (parts.section == "remote" && !parts.has_subsection && parts.name == "pushdefault") ||
         (parts.section == "branch" && parts.has_subsection && (parts.name == "pushremote" || parts.name == "remote"));
}

// What the rules of where the user's push goes read, for one configuration file of a folder.
struct PushView {
  // The remotes the user had before the run, by name: those of every configuration file git reads
  // for the folder (and this file), but a worker's (FolderChanges::worker_remotes).
  std::set<std::string> user_remotes;
  // Every setting git reads for the folder once the run is applied, this file's included.
  std::map<std::string, Values> after;
  const std::map<std::string, Values>* file_after = nullptr;

  // The value git takes for `key` once the run is applied: the last one it reads.
  std::optional<std::optional<std::string>> last(const std::string& key) const {
    for (const auto* values : {&after, file_after}) {
      if (values == nullptr) continue;
      const auto found = values->find(key);
      if (found != values->end() && !found->second.empty()) return found->second.back();
    }
    return std::nullopt;
  }
};

// A branch of the user's remote whose upstream is another branch: with push.default "upstream"
// (the user's own setting, wherever it is), the user's plain git push from `branch` would go
// there. Only a repository whose configuration settles push.default on a mode that never follows
// the upstream lets a branch follow another name.
Fault upstream_fault(std::string_view branch, const PushView& view) {
  const auto remote = view.last("branch." + std::string(branch) + ".remote");
  const auto merge = view.last("branch." + std::string(branch) + ".merge");
  if (!remote || !*remote || **remote == "." || !merge || !*merge) return std::nullopt;
  const std::string own = "refs/heads/" + std::string(branch);
  if (**merge == own || **merge == branch) return std::nullopt;
  const auto mode = view.last("push.default");
  if (mode && *mode && (**mode == "nothing" || **mode == "current" || **mode == "simple" || **mode == "matching")) {
    return std::nullopt;
  }
  return "branch." + std::string(branch) + ".merge: the user's plain git push from " + std::string(branch) +
         " would go to " + **merge + " on " + **remote +
         " (as push.default upstream sends it); a branch may follow only its own name there";
}

// Why one value the run gave `key` may not stand.
Fault added_value_fault(const std::string& key, const std::optional<std::string>& value, const Place& place,
                        const PushView& view) {
  std::optional<std::string_view> shown;
  if (value) shown = *value;
  if (!allowed_git_setting(key, shown)) {
    return key + (allowed_git_key(key) ? ": a value the allow-list refuses" : ": not on the allow-list");
  }
  if (Fault fault = setting_value_fault(key, value, place.hex_length)) return key + ": " + *fault;
  const ConfigKey parts = split_config_key(key);
  if (!place.existed_before) return std::nullopt;
  // The user's next plain push would go where the worker said, with the user's credentials: in a
  // repository that was there before, only to a remote the user had (or "." itself).
  if (push_target_key(parts) && value && *value != "." && !view.user_remotes.contains(*value)) {
    return key + ": names a remote the user did not have before the run";
  }
  // git pushes and pulls a branch that names no remote to "origin".
  if (parts.section == "remote" && parts.subsection == "origin" && !view.user_remotes.contains("origin")) {
    return key + ": a remote named origin, where the user's plain git push goes from a branch that names none";
  }
  if (parts.section == "branch" && parts.has_subsection && (parts.name == "merge" || parts.name == "remote")) {
    if (Fault fault = upstream_fault(parts.subsection, view)) return fault;
  }
  // A remote the worker adds to the user's repository fetches into its own refs only: what
  // fetch writes elsewhere (the user's branches and tags) would be overwritten by the user's
  // next fetch.
  if (parts.section == "remote" && parts.name == "fetch" && value) {
    const std::string own = "refs/remotes/" + std::string(parts.subsection) + "/";
    const std::string_view destination = refspec_destination(*value);
    if (!destination.empty() && !destination.starts_with(own)) {
      return key + ": a fetch refspec that writes outside " + own;
    }
  }
  return std::nullopt;
}

// git's own switch to per-worktree settings (sparse-checkout, worktree configuration): the format
// raised from 0 to 1 and extensions.worktreeConfig set, which every git since 2.20 opens. The
// config.worktree it brings in is judged as configuration whether git reads it yet or not.
bool own_upgrade(const std::string& key, const Values& before, const Values& after) {
  if (key == "core.repositoryformatversion") {
    return before.size() <= 1 && (before.empty() || before[0] == std::optional<std::string>("0")) &&
           after.size() == 1 && after[0] == std::optional<std::string>("1");
  }
  return key == "extensions.worktreeconfig" && before.empty() && after.size() == 1 &&
         (!after[0] || ascii_iequals(*after[0], "true") || ascii_iequals(*after[0], "yes") ||
          ascii_iequals(*after[0], "on") || *after[0] == "1");
}

Fault changed_setting_fault(const std::string& key, const Values& before, const Values& after, const PushView& view,
                            const Place& place) {
  const ConfigKey parts = split_config_key(key);
  if (parts.section == "remote" && parts.has_subsection && view.user_remotes.contains(std::string(parts.subsection))) {
    return key + ": a setting of the user's remote " + std::string(parts.subsection);
  }
  if (place.existed_before && key == "push.default") {
    return key + ": decides where the user's plain git push goes, which stays as the user set it";
  }
  // Nothing else of a repository's shape may change.
  if (place.existed_before && !own_upgrade(key, before, after) &&
      (key == "core.bare" || key == "core.repositoryformatversion" || parts.section == "extensions")) {
    return key + ": may not change in a repository that was there before the run";
  }
  if (after.empty()) {
    return allowed_git_key(key) ? std::nullopt : Fault(key + ": not on the allow-list, so it stays");
  }
  // The values the run added: those after it beyond the same values before it.
  std::map<std::optional<std::string>, std::size_t> earlier;
  for (const auto& value : before) ++earlier[value];
  for (const auto& value : after) {
    if (const auto same = earlier.find(value); same != earlier.end() && same->second > 0) {
      --same->second;
      continue;
    }
    if (Fault fault = added_value_fault(key, value, place, view)) return fault;
  }
  return std::nullopt;
}

// A configuration file (config, config.worktree): every setting the run added, changed or
// removed is judged; one refused refuses the file whole.
Fault config_fault(const Change& change, const Entry& after, const Place& place) {
  auto after_settings = settings_of(after);
  if (!after_settings) return "a configuration git cannot read: " + after_settings.error();
  std::vector<ConfigSetting> before_settings;
  if (change.before) {
    auto parsed = settings_of(*change.before);
    if (!parsed) return "a configuration that could not be read before the run: " + parsed.error();
    before_settings = std::move(*parsed);
  }
  const auto before = values_by_key(before_settings);
  const auto now = values_by_key(*after_settings);
  PushView view;
  view.user_remotes = remotes_of(merged_values(place.configs_before));
  view.user_remotes.merge(remotes_of(before));
  if (place.worker_remotes != nullptr) {
    for (const std::string& name : *place.worker_remotes) view.user_remotes.erase(name);
  }
  view.after = merged_values(place.configs_after);
  view.file_after = &now;
  static const Values kNone;
  for (const auto& [key, values] : now) {
    const auto old = before.find(key);
    const Values& old_values = old == before.end() ? kNone : old->second;
    if (old_values == values) continue;
    if (Fault fault = changed_setting_fault(key, old_values, values, view, place)) return fault;
  }
  for (const auto& [key, values] : before) {
    if (now.contains(key)) continue;
    if (Fault fault = changed_setting_fault(key, values, kNone, view, place)) return fault;
  }
  return std::nullopt;
}

// --- Operation state -------------------------------------------------------------------------

// An object id, or the start of one as git writes where it abbreviates.
bool object_name(std::string_view text, std::size_t hex_length) {
  const std::string_view line = without_line_feed(text);
  return line.size() >= 4 && line.size() <= hex_length && lower_hex(line);
}

// A signing key as git stores it after "-S": nothing (the default key), or a key id or address
// that gpg cannot take for an option.
bool signing_key(std::string_view key) {
  return key.size() <= 256 && !key.starts_with('-') && std::all_of(key.begin(), key.end(), [](char c) {
           return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' || c == '_' || c == '+' ||
                  c == '<' || c == '>' || c == '=' || c == '-';
         });
}

// The settings git writes into sequencer/opts, each by the value it reads.
Fault sequencer_setting_fault(const ConfigSetting& setting) {
  const std::string_view key = setting.key;
  const std::string value = setting.value.value_or("true");
  static constexpr std::string_view kBooleans[] = {"options.no-commit",
                                                   "options.edit",
                                                   "options.allow-empty",
                                                   "options.allow-empty-message",
                                                   "options.keep-redundant-commits",
                                                   "options.drop-redundant-commits",
                                                   "options.signoff",
                                                   "options.record-origin",
                                                   "options.allow-ff",
                                                   "options.allow-rerere-auto",
                                                   "options.committer-date-is-author-date",
                                                   "options.ignore-date",
                                                   "options.reschedule-failed-exec"};
  const auto fault_unless = [&](bool holds, std::string_view why) {
    return holds ? std::nullopt : Fault(std::string(key) + ": " + std::string(why));
  };
  if (std::find(std::begin(kBooleans), std::end(kBooleans), key) != std::end(kBooleans)) {
    return fault_unless(git_boolean(value), "not a boolean");
  }
  if (key == "options.mainline") return fault_unless(decimal_digits(value, 9), "not a number");
  if (key == "options.strategy") return fault_unless(own_merge_strategy(value), "not one of git's own strategies");
  if (key == "options.strategy-option") {
    return fault_unless(own_strategy_option(value), "not an option of git's own strategies");
  }
  if (key == "options.gpg-sign") return fault_unless(signing_key(value), "not a signing key");
  if (key == "options.default-msg-cleanup") {
    return fault_unless(
        value == "default" || value == "verbatim" || value == "whitespace" || value == "strip" || value == "scissors",
        "not a cleanup mode");
  }
  return std::string(key) + ": not an option git keeps there";
}

Fault sequencer_opts_fault(const Entry& after) {
  auto settings = settings_of(after);
  if (!settings) return "options git cannot read: " + settings.error();
  for (const ConfigSetting& setting : *settings) {
    if (Fault fault = sequencer_setting_fault(setting)) return fault;
  }
  return std::nullopt;
}

Fault strategy_options_fault(std::string_view text) {
  const auto words = single_quoted_words(text);
  if (!words) return "strategy options git cannot read";
  for (const std::string& word : *words) {
    if (!word.starts_with("--") || !own_strategy_option(std::string_view(word).substr(2))) {
      return "not an option of git's own strategies: " + word;
    }
  }
  return std::nullopt;
}

// The options of git apply that git am keeps for the next patch.
Fault apply_options_fault(std::string_view text) {
  const auto words = single_quoted_words(text);
  if (!words) return "apply options git cannot read";
  static constexpr std::string_view kPrefixes[] = {"--whitespace=", "-C",         "-p",
                                                   "--directory=",  "--exclude=", "--include="};
  static constexpr std::string_view kWords[] = {"--ignore-whitespace", "--ignore-space-change", "--reject",
                                                "--allow-empty"};
  for (const std::string& word : *words) {
    const bool known = std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords) ||
                       std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                                   [&](std::string_view prefix) { return word.starts_with(prefix); });
    if (!known) return "not an option git am keeps: " + word;
  }
  return std::nullopt;
}

Fault head_name_fault(std::string_view text) {
  const std::string_view line = without_line_feed(text);
  if (line == "detached HEAD" || (line.starts_with("refs/") && valid_ref_name(line))) return std::nullopt;
  return "not a branch or \"detached HEAD\"";
}

// The files an operation in progress keeps whose content git reads only as text or as a flag.
bool operation_text(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      // rebase-merge
      "interactive", "quiet", "verbose", "signoff", "cdate_is_adate", "ignore_date", "reschedule-failed-exec",
      "no-reschedule-failed-exec", "drop_redundant_commits", "keep_redundant_commits", "message", "message-squash",
      "message-fixup", "current-fixups", "author-script", "patch", "dropped",
      // rebase-apply
      "info", "msg", "msg-clean", "final-commit", "keep", "messageid", "sign", "utf8", "threeway", "scissors",
      "quoted-cr", "applying", "rebasing", "dirtyindex", "no_inbody_headers"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Lines of `text` (each ended by a line feed, as git writes them), each judged by `line_fault`.
Fault lines_fault(std::string_view text, const std::function<Fault(std::string_view)>& line_fault) {
  if (!text.empty() && !text.ends_with('\n')) return "a last line without its line feed";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (Fault fault = line_fault(text.substr(start, end - start))) return fault;
    start = end + 1;
  }
  return std::nullopt;
}

// rewritten-list and rebase-apply's rewritten: "{old} {new}" a line, which git reads to carry
// notes over and to tell the post-rewrite hook.
Fault rewritten_fault(std::string_view text, std::size_t hex_length) {
  return lines_fault(text, [&](std::string_view line) -> Fault {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !object_id(line.substr(0, space), hex_length) ||
        !object_id(line.substr(space + 1), hex_length)) {
      return "not a pair of object ids";
    }
    return std::nullopt;
  });
}

// update-refs: a ref, the object it pointed at and the one it will point at, three lines each;
// git moves each ref so when the rebase ends, so only the user's own namespaces may be named.
Fault update_refs_fault(std::string_view text, std::size_t hex_length) {
  std::size_t line_number = 0;
  Fault fault = lines_fault(text, [&](std::string_view line) -> Fault {
    if (line_number++ % 3 == 0) {
      return users_ref_name(line) && valid_ref_name(line) ? std::nullopt
                                                          : Fault("names a ref git's rebase does not move");
    }
    return object_id(line, hex_length) ? std::nullopt : Fault("not an object id");
  });
  if (!fault && line_number % 3 != 0) return "a ref without both its object ids";
  return fault;
}

// refs-to-delete: the refs a rebase that keeps its merges deletes when it ends, its own labels.
Fault refs_to_delete_fault(std::string_view text) {
  return lines_fault(text, [](std::string_view line) -> Fault {
    return line.starts_with("refs/rewritten/") && valid_ref_name(line)
               ? std::nullopt
               : Fault("names a ref other than the rebase's own labels");
  });
}

// A file of rebase-merge/, rebase-apply/ or sequencer/, by its own format.
Fault operation_file_fault(std::string_view folder, std::string_view name, const Entry& after, const Place& place) {
  const std::string_view text = after.bytes;
  const auto fault_unless = [](bool holds, std::string_view why) { return holds ? std::nullopt : Fault(why); };
  if (name == "git-rebase-todo" || name == "git-rebase-todo.backup" || name == "done" || name == "todo") {
    if (folder == "rebase-apply") return "not a file git keeps there";
    return todo_fault(text);
  }
  if (folder == "sequencer") {
    if (name == "opts") return sequencer_opts_fault(after);
    if (name == "head" || name == "abort-safety")
      return fault_unless(object_name(text, place.hex_length), "not an object id");
    return "not a file git keeps there";
  }
  if (name == "head-name") return head_name_fault(text);
  if (name == "onto" || name == "orig-head" || name == "stopped-sha" || name == "amend" || name == "squash-onto" ||
      name == "autostash" || name == "abort-safety" || name == "original-commit") {
    return fault_unless(object_name(text, place.hex_length), "not an object id");
  }
  if (name == "msgnum" || name == "end" || name == "next" || name == "last") {
    return fault_unless(decimal_line(text), "not a number");
  }
  if (name == "strategy")
    return fault_unless(own_merge_strategy(without_line_feed(text)), "not one of git's own strategies");
  if (name == "strategy_opts") return strategy_options_fault(text);
  if (name == "allow_rerere_autoupdate") {
    const std::string_view line = without_line_feed(text);
    return fault_unless(line == "--rerere-autoupdate" || line == "--no-rerere-autoupdate", "not a rerere option");
  }
  if (name == "gpg_sign_opt") {
    const std::string_view line = without_line_feed(text);
    return fault_unless(line.starts_with("-S") && signing_key(line.substr(2)), "not a signing option");
  }
  if (name == "apply-opt") return apply_options_fault(text);
  if (name == "patch-merge-index") return index_fault(text, entry_size(after), place.hex_length);
  if (name == "rewritten-list" || name == "rewritten") return rewritten_fault(text, place.hex_length);
  if (name == "rewritten-pending") {
    return text.empty() ? std::nullopt : object_id_lines_fault(text, place.hex_length, 0);
  }
  if (name == "update-refs" && folder == "rebase-merge") return update_refs_fault(text, place.hex_length);
  if (name == "refs-to-delete" && folder == "rebase-merge") return refs_to_delete_fault(text);
  if (folder == "rebase-apply" && name.size() >= 4 && decimal_digits(name, 9)) return std::nullopt;  // a patch
  if (operation_text(name)) return std::nullopt;
  return "not a file git keeps there";
}

// --- Every path of a git folder ----------------------------------------------------------------

// The files at a git folder's top that name one commit as a ref does.
bool pseudo_ref(std::string_view name) {
  return name == "ORIG_HEAD" || name == "CHERRY_PICK_HEAD" || name == "REVERT_HEAD" || name == "BISECT_HEAD" ||
         name == "AUTO_MERGE" || name == "REBASE_HEAD" || name == "BISECT_EXPECTED_REV" || name == "MERGE_AUTOSTASH";
}

// The files at a git folder's top that git only shows, as text.
bool top_text(std::string_view name) {
  return name == "COMMIT_EDITMSG" || name == "MERGE_MSG" || name == "SQUASH_MSG" || name == "TAG_EDITMSG" ||
         name == "NOTES_EDITMSG" || name == "EDIT_DESCRIPTION" || name == "description";
}

// --- Refs ----------------------------------------------------------------------------------------

// The refs an operation in progress keeps for itself: bisect's marks and the labels of a rebase
// that keeps its merges.
bool operation_ref(std::string_view name) {
  return name.starts_with("refs/bisect/") || name.starts_with("refs/rewritten/");
}

// Why a ref (a loose ref's path, a packed ref's name, a reflog's ref, or with `folder` a folder on
// the way to refs) may not stand where it is named: only the namespaces users work in and an
// operation's own refs are taken.
Fault ref_place_fault(std::string_view name, bool folder) {
  if (name == "refs/replace" || name.starts_with("refs/replace/")) {
    return "a replacement object (refs/replace), which would make the user's git show the worker's content in "
           "place of the user's own";
  }
  if (users_ref_name(name) || operation_ref(name)) return std::nullopt;
  static constexpr std::string_view kSpaces[] = {"refs/heads", "refs/tags",   "refs/remotes",
                                                 "refs/notes", "refs/bisect", "refs/rewritten"};
  if (folder && std::find(std::begin(kSpaces), std::end(kSpaces), name) != std::end(kSpaces)) return std::nullopt;
  return "a ref outside the namespaces git's ordinary work keeps (refs/heads, refs/tags, refs/remotes, refs/notes, "
         "refs/stash)";
}

// packed-refs: in git's order (git looks a ref up by halving a file it wrote sorted, and would not
// find one out of place), and holding refs outside the user's namespaces only as the user had
// them before the run (packed, or loose and packed by this run's pack-refs or gc).
Fault packed_refs_place_fault(const Change& change, const Entry& after, const Place& place) {
  std::map<std::string_view, std::string_view> had;
  if (change.before && change.before->type == Entry::Type::kFile) {
    for (const auto& [name, id] : packed_refs_of(change.before->bytes)) had.emplace(name, id);
  }
  if (place.changes != nullptr) {
    for (const Change& other : *place.changes) {
      if (!other.after && other.before && other.before->type == Entry::Type::kFile && other.path.starts_with("refs/")) {
        had.emplace(other.path, without_line_feed(other.before->bytes));
      }
    }
  }
  std::string_view previous;
  for (const auto& [name, id] : packed_refs_of(after.bytes)) {
    if (!previous.empty() && name <= previous)
      return "packed-refs out of git's order, where git would not find " + std::string(name);
    previous = name;
    if (users_ref_name(name)) continue;
    const auto old = had.find(name);
    if (old != had.end() && old->second == id) continue;
    if (Fault fault = ref_place_fault(name, false)) return std::string(name) + ": " + *fault;
  }
  return std::nullopt;
}

// --- Bisect --------------------------------------------------------------------------------------

// A term of bisect (its check_term_format): the name of a ref under refs/bisect/, none of bisect's
// own commands, and for `meaning` "bad" not "good" or "old", for "good" not "bad" or "new". Not
// starting with "-" either, which git's commands would take for an option.
bool bisect_term(std::string_view term, std::string_view meaning) {
  static constexpr std::string_view kCommands[] = {"help", "start",  "skip", "next", "reset", "visualize",
                                                   "view", "replay", "log",  "run",  "terms"};
  if (term.empty() || term.starts_with('-') || !valid_ref_name("refs/bisect/" + std::string(term))) return false;
  if (std::find(std::begin(kCommands), std::end(kCommands), term) != std::end(kCommands)) return false;
  if (meaning == "bad") return term != "good" && term != "old";
  return term != "bad" && term != "new";
}

// BISECT_START: the branch bisect started on, by its short name, or the commit it started at. git
// hands it to "git checkout {it} --" when bisect is reset or started again, so a name git would
// read as an option (a branch named "-f") is refused.
Fault bisect_start_fault(std::string_view text, std::size_t hex_length) {
  if (!text.ends_with('\n')) return "not one line";
  const std::string_view name = text.substr(0, text.size() - 1);
  if (object_id(name, hex_length)) return std::nullopt;
  if (name.empty() || name.starts_with('-') || !valid_ref_name("refs/heads/" + std::string(name))) {
    return "not a branch's name or an object id that git checks out as one";
  }
  return std::nullopt;
}

// One line of BISECT_LOG as "git bisect replay" reads it: a comment, or "git bisect {step}" with
// what bisect logs for it.
Fault bisect_log_line_fault(std::string_view line, std::size_t hex_length) {
  if (line.starts_with('#')) return std::nullopt;
  constexpr std::string_view kStart = "git bisect ";
  if (!line.starts_with(kStart)) return "a bisect log line git would not replay";
  const std::string_view rest = line.substr(kStart.size());
  const std::size_t space = rest.find(' ');
  const std::string_view step = rest.substr(0, space);
  const std::string_view arguments = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  if (step == "start") {
    const auto words = single_quoted_words(arguments);
    if (!words) return "bisect start's words git cannot read";
    bool paths = false;
    for (const std::string& word : *words) {
      if (paths || word == "--") {
        paths = true;
        continue;
      }
      const bool option = word == "--no-checkout" || word == "--first-parent" ||
                          ((word.starts_with("--term-good=") || word.starts_with("--term-old=")) &&
                           bisect_term(std::string_view(word).substr(word.find('=') + 1), "good")) ||
                          ((word.starts_with("--term-bad=") || word.starts_with("--term-new=")) &&
                           bisect_term(std::string_view(word).substr(word.find('=') + 1), "bad"));
      if (!option && (word.empty() || word.starts_with('-') || word.find('\n') != std::string::npos)) {
        return "a bisect start option git does not log";
      }
    }
    return std::nullopt;
  }
  if ((step == "skip" || bisect_term(step, "bad") || bisect_term(step, "good")) && object_id(arguments, hex_length)) {
    return std::nullopt;
  }
  return "a bisect log line git would not replay";
}

// The files bisect keeps at a git folder's top while it runs, each as git reads it.
Fault bisect_file_fault(std::string_view name, std::string_view text, std::size_t hex_length) {
  if (name == "BISECT_START") return bisect_start_fault(text, hex_length);
  if (name == "BISECT_TERMS") {
    const std::size_t first = text.find('\n');
    const bool two_lines =
        text.ends_with('\n') && first != text.size() - 1 && text.find('\n', first + 1) == text.size() - 1;
    if (!two_lines || !bisect_term(text.substr(0, first), "bad") ||
        !bisect_term(text.substr(first + 1, text.size() - first - 2), "good")) {
      return "not the two terms of bisect";
    }
    return std::nullopt;
  }
  if (name == "BISECT_LOG") {
    return lines_fault(text, [&](std::string_view line) { return bisect_log_line_fault(line, hex_length); });
  }
  if (name == "BISECT_NAMES") {
    const auto words = single_quoted_words(text);
    const bool one_line = text.find('\n') == std::string_view::npos || text.find('\n') == text.size() - 1;
    if (!words || !one_line) return "paths git cannot read back";
    return std::nullopt;
  }
  if (name == "BISECT_ANCESTORS_OK" || name == "BISECT_FIRST_PARENT") {
    return text.empty() || text == "\n" ? std::nullopt : Fault("not the empty mark git leaves");
  }
  if (name == "BISECT_RUN") return "the output of git bisect run, which contained git does not run";
  return "not a file git keeps there";
}

// The folders git keeps its operations in progress in.
bool operation_folder(std::string_view name) {
  return name == "rebase-merge" || name == "rebase-apply" || name == "sequencer";
}

// A path under objects/.
Fault objects_fault(std::string_view rest, const Entry& after, const Place& place) {
  const auto [first, name] = first_name(rest);
  if (first.size() == 2 && lower_hex(first) && !name.empty()) {
    if (name.size() != place.hex_length - 2 || !lower_hex(name)) return "not an object's name";
    if (!after.object_id || *after.object_id != std::string(first) + std::string(name)) {
      return "an object not named by the hash of what it holds";
    }
    return std::nullopt;
  }
  if (first == "pack") {
    for (const std::string_view ending : {".pack", ".idx", ".rev", ".bitmap", ".keep", ".promisor", ".mtimes"}) {
      if (name.starts_with("pack-") && name.ends_with(ending) &&
          object_id(name.substr(5, name.size() - 5 - ending.size()), place.hex_length)) {
        return std::nullopt;
      }
    }
    if (name == "multi-pack-index" ||
        (name.starts_with("multi-pack-index-") && (name.ends_with(".bitmap") || name.ends_with(".rev")))) {
      return std::nullopt;
    }
  }
  if (first == "info") {
    if (name == "alternates" || name == "http-alternates") return "points git at other object stores";
    if (name == "packs" || name == "commit-graph") return std::nullopt;
    if (name == "commit-graphs/commit-graph-chain" ||
        (name.starts_with("commit-graphs/graph-") && name.ends_with(".graph"))) {
      return std::nullopt;
    }
  }
  if (rest == "multi-pack-index") return std::nullopt;
  return "not a file git keeps there";
}

// A file the run made or changed, by its path from the git folder's top.
Fault file_fault(std::string_view path, const Change& change, const Entry& after, const Place& place) {
  const auto [top, rest] = first_name(path);
  // Dropped before it is judged (layer_content.h); here it would be taken.
  if (dropped_git_state(path)) return "state git records for itself, which is dropped and never applied";
  const auto whole = [&](Fault fault) -> Fault {
    if (!after.whole) return "too large to judge";
    return fault;
  };
  if (rest.empty()) {
    if (path == "HEAD") return whole(ref_file_fault(after.bytes, place.hex_length));
    if (pseudo_ref(path)) return whole(ref_file_fault(after.bytes, place.hex_length));
    if (path == "MERGE_HEAD") return whole(object_id_lines_fault(after.bytes, place.hex_length, 0));
    if (path == "FETCH_HEAD") return whole(fetch_head_fault(after.bytes, place.hex_length));
    if (path == "MERGE_MODE") {
      const std::string_view mode = without_line_feed(after.bytes);
      return whole(mode.empty() || mode == "no-ff" ? std::nullopt : Fault("not a merge mode"));
    }
    if (path == "packed-refs") {
      if (Fault fault = whole(packed_refs_fault(after.bytes, place.hex_length))) return fault;
      return packed_refs_place_fault(change, after, place);
    }
    if (path == "shallow") {
      // A shallow boundary cuts the user's history off: git log stops there, and the next gc
      // deletes what lies before it for good. Only a repository that was shallow may change it.
      if (place.existed_before && !change.before) {
        return "it would make a repository that was not shallow shallow, and the user's next gc would delete the "
               "history before it";
      }
      return whole(after.bytes.empty() ? std::nullopt : object_id_lines_fault(after.bytes, place.hex_length, 0));
    }
    if (path.starts_with("BISECT_") && !pseudo_ref(path)) {
      return whole(bisect_file_fault(path, after.bytes, place.hex_length));
    }
    if (path == "index") {
      // An index too large to hold here is judged entry by entry where the run's git content is
      // planned, and written again there.
      if (!after.whole) return index_fault(after.bytes, entry_size(after), place.hex_length);
      const JudgedIndex read = judged_index(after.bytes, place.hex_length);
      return read.layout ? std::nullopt : Fault(read.fault);
    }
    if (path.starts_with("sharedindex.") && object_id(path.substr(12), place.hex_length)) {
      return index_fault(after.bytes, entry_size(after), place.hex_length);
    }
    if (path == "config" || path == "config.worktree") return config_fault(change, after, place);
    if (top_text(path)) return std::nullopt;
    if (place.linked_worktree) {
      // Where a worktree's repository is was decided before the run: git writes these once, as it
      // makes the worktree.
      if ((path == "commondir" || path == "gitdir") && change.before) {
        return "names where the worktree's repository is, which was set before the run";
      }
      if (path == "commondir") {
        return whole(after.bytes == "../..\n" || after.bytes == "../.." ? std::nullopt : Fault("not \"../..\""));
      }
      if (path == "gitdir") {
        const std::string_view line = without_line_feed(after.bytes);
        const bool one_path = line.starts_with('/') && line.ends_with("/.git") &&
                              line.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
        return whole(one_path ? std::nullopt : Fault("not the path of a worktree's .git"));
      }
      if (path == "locked") return std::nullopt;
    }
    return "not a file git keeps there";
  }
  if (top == "refs") {
    if (!valid_ref_name(path)) return "not a valid ref name";
    if (Fault fault = ref_place_fault(path, false)) return fault;
    return whole(ref_file_fault(after.bytes, place.hex_length));
  }
  if (top == "logs") {
    if (path != "logs/HEAD" && !(rest.starts_with("refs/") && valid_ref_name(rest))) return "not a reflog's name";
    if (path != "logs/HEAD") return ref_place_fault(rest, false);
    return std::nullopt;
  }
  if (top == "objects") return objects_fault(rest, after, place);
  if (top == "hooks") {
    // git init writes its samples, which it never runs: a hook runs by its name without ".sample".
    if (!place.existed_before && !change.before && rest.ends_with(".sample") &&
        rest.find('/') == std::string_view::npos) {
      return std::nullopt;
    }
    return "a hook, which git would run";
  }
  if (top == "info") {
    if (rest == "exclude" || rest == "sparse-checkout" || rest == "refs") return std::nullopt;
    // fast-import's marks with --relative-marks: lists of marks and object ids, which git never runs.
    if (rest.starts_with("fast-import/") && rest.find('/', 12) == std::string_view::npos &&
        change.after->type == Entry::Type::kFile) {
      return std::nullopt;
    }
    if (rest == "attributes") return "attributes can name filters and drivers, which git would run";
    return "not a file git keeps there";
  }
  if (operation_folder(top)) {
    if (rest.find('/') != std::string_view::npos) return "not a file git keeps there";
    return whole(operation_file_fault(top, rest, after, place));
  }
  if (top == "modules") return "belongs to a submodule's own git folder";
  return "not a file git keeps there";
}

// A folder the run made, by its path.
Fault folder_fault(std::string_view path) {
  const auto [top, rest] = first_name(path);
  if (rest.empty()) {
    static constexpr std::string_view kFolders[] = {"refs",      "logs",     "objects",      "hooks",
                                                    "info",      "branches", "rebase-merge", "rebase-apply",
                                                    "sequencer", "rr-cache", "worktrees",    "modules"};
    return std::find(std::begin(kFolders), std::end(kFolders), top) != std::end(kFolders)
               ? std::nullopt
               : Fault("not a folder git keeps there");
  }
  if (top == "refs") return valid_ref_name(path) ? ref_place_fault(path, true) : Fault("not a valid ref name");
  if (top == "logs") {
    if (rest == "refs") return std::nullopt;
    return rest.starts_with("refs/") && valid_ref_name(rest) ? ref_place_fault(rest, true)
                                                             : Fault("not a reflog's folder");
  }
  if (top == "objects") {
    if ((rest.size() == 2 && lower_hex(rest)) || rest == "pack" || rest == "info" || rest == "info/commit-graphs")
      return std::nullopt;
    return "not a folder git keeps there";
  }
  if (top == "rr-cache") return lower_hex(rest) ? std::nullopt : Fault("not a folder git keeps there");
  if (top == "info" && rest == "fast-import") return std::nullopt;
  if (top == "modules") return std::nullopt;
  return "not a folder git keeps there";
}

// Whether git removes `path` in ordinary work: refs, logs, objects and packs (gc), operation
// state as an operation ends, and linked worktrees' git folders.
Fault removal_fault(std::string_view path, const Place& place) {
  // git worktree remove and prune take a linked worktree's git folder away whole; were it left
  // half there, it would no longer open, which the judge checks apart.
  if (place.linked_worktree) return std::nullopt;
  const auto [top, rest] = first_name(path);
  if (rest.empty()) {
    if (pseudo_ref(path) || top_text(path) || path == "MERGE_HEAD" || path == "FETCH_HEAD" || path == "MERGE_MODE" ||
        path == "shallow" || path == "packed-refs" || path.starts_with("sharedindex.") || operation_folder(path) ||
        path.starts_with("BISECT_") || dropped_git_state(path) || path == "worktrees") {
      if (path != "description") return std::nullopt;
    }
    return "git does not remove it in ordinary work";
  }
  if (top == "refs" || top == "logs" || operation_folder(top) || top == "rr-cache") return std::nullopt;
  if (top == "objects") {
    if (rest == "info/alternates" || rest == "info/http-alternates") return "git does not remove it in ordinary work";
    return std::nullopt;
  }
  return "git does not remove it in ordinary work";
}

// Whether every name of a path is one (not empty, "." or "..").
bool plain_names(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Fault change_fault(std::string_view path, const Change& change, const Place& place) {
  if (!plain_names(path)) return "not a path within the git folder";
  // A linked worktree's git folder listed under its parent's: judged as its own.
  if (!place.linked_worktree && path.starts_with("worktrees/")) {
    const auto [name, inner] = first_name(path.substr(10));
    if (!inner.empty()) {
      Place worktree = place;
      worktree.linked_worktree = true;
      return change_fault(inner, change, worktree);
    }
    if (name.empty()) return "not a folder git keeps there";
    if (!change.after) return std::nullopt;  // git worktree remove, prune
    return change.after->type == Entry::Type::kFolder ? std::nullopt : Fault("not a folder git keeps there");
  }
  if (!change.after) return removal_fault(path, place);
  const Entry& after = *change.after;
  if ((after.mode & 07000) != 0) return "a set-id or sticky bit";
  switch (after.type) {
    case Entry::Type::kFolder:
      return folder_fault(path);
    case Entry::Type::kFile:
      return file_fault(path, change, after, place);
    case Entry::Type::kLink:
      return "a link, which git does not write there";
    case Entry::Type::kOther:
      return "not a file or folder";
  }
  return "not a file git keeps there";
}

// The operation folder a path lies in ("rebase-merge", "worktrees/w/sequencer"), or nullopt.
std::optional<std::string_view> operation_of(std::string_view path) {
  std::size_t start = 0;
  if (path.starts_with("worktrees/")) {
    const std::size_t slash = path.find('/', 10);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
  const std::string_view top = first_name(path.substr(start)).first;
  if (!operation_folder(top)) return std::nullopt;
  return path.substr(0, start + top.size());
}

// An operation in progress stands or goes whole: what is left of one whose todo or options are
// refused would be continued by the user's git as something else.
void refuse_whole_operations(const FolderChanges& folder, std::vector<Fault>& faults) {
  std::map<std::string_view, std::string_view> refused_part;
  for (std::size_t c = 0; c < folder.changes.size(); ++c) {
    const auto operation = operation_of(folder.changes[c].path);
    if (operation && faults[c]) refused_part.emplace(*operation, folder.changes[c].path);
  }
  // An operation folder the run made must hold what git itself writes when it stops, or the
  // user's next rebase, am or cherry-pick would meet a stray folder it cannot continue or start
  // beside.
  std::map<std::string_view, std::set<std::string_view>> made;
  for (const Change& change : folder.changes) {
    const auto operation = operation_of(change.path);
    if (operation && change.path == *operation && !change.before && change.after) made[*operation];
  }
  for (const Change& change : folder.changes) {
    const auto operation = operation_of(change.path);
    if (!operation || !change.after) continue;
    if (const auto found = made.find(*operation); found != made.end() && change.path.size() > operation->size()) {
      found->second.insert(std::string_view(change.path).substr(operation->size() + 1));
    }
  }
  for (const auto& [operation, files] : made) {
    const std::string_view kind =
        operation.substr(operation.rfind('/') == std::string_view::npos ? 0 : operation.rfind('/') + 1);
    std::vector<std::string_view> needed;
    if (kind == "rebase-merge") needed = {"head-name", "onto", "orig-head"};
    if (kind == "rebase-apply") needed = {"next", "last"};
    if (kind == "sequencer") needed = {"todo", "head"};
    for (const std::string_view name : needed) {
      if (!files.contains(name) && !refused_part.contains(operation)) refused_part.emplace(operation, name);
    }
  }
  for (std::size_t c = 0; c < folder.changes.size(); ++c) {
    const auto operation = operation_of(folder.changes[c].path);
    if (!operation || faults[c] || !folder.changes[c].after) continue;
    if (const auto part = refused_part.find(*operation); part != refused_part.end()) {
      // A missing file is named alone; a refused one by its path.
      const bool missing = part->second.find('/') == std::string_view::npos;
      faults[c] = missing ? "part of an operation git would not leave without its " + std::string(part->second)
                          : "part of an operation whose " + std::string(part->second) + " is refused";
    }
  }
}

// --- Whether the repository still opens --------------------------------------------------------

// A path from the workspace's top made of `folder` and `relative` ("../.." steps included), by
// the one rule of where a git folder's path leads; "" for one that leads out of the workspace,
// which names no change.
std::string joined_path(std::string_view folder, std::string_view relative) {
  return common_folder_from(folder, relative, {}).value_or(std::string());
}

// The files git opens a repository by: HEAD, the configuration and the index.
using OpenFiles = std::map<std::string, std::optional<Entry>>;

// What git reads when it opens a repository, and why it could not.
struct Opening {
  Fault head;
  Fault config;
  Fault index;
};

bool config_file_name(std::string_view name) {
  return name == "config" || name == "config.worktree" || name.ends_with("/config");
}

// Whether git could open a repository of these files: HEAD an object id or a ref, every
// configuration readable with a format version of 0 or 1 and only extensions git knows, and an
// index with a sane header.
Opening open_repository(const OpenFiles& files) {
  Opening opening;
  std::vector<ConfigSetting> settings;
  for (const auto& [name, entry] : files) {
    if (!config_file_name(name) || !entry) continue;
    auto read = settings_of(*entry);
    if (!read) {
      opening.config = name + " cannot be read: " + read.error();
      continue;
    }
    settings.insert(settings.end(), read->begin(), read->end());
  }
  const std::size_t hex_length = object_hex_length(settings);
  if (!opening.config) {
    std::string version = "0";
    for (const ConfigSetting& setting : settings) {
      if (setting.key == "core.repositoryformatversion") version = setting.value.value_or("");
    }
    if (version != "0" && version != "1") {
      opening.config = "core.repositoryformatversion " + version + " is not a version git reads";
    }
    for (const ConfigSetting& setting : settings) {
      const ConfigKey parts = split_config_key(setting.key);
      if (opening.config || parts.section != "extensions" || parts.has_subsection) continue;
      const bool v1_only = parts.name == "objectformat";
      const bool known = v1_only || parts.name == "noop" || parts.name == "partialclone" ||
                         parts.name == "preciousobjects" || parts.name == "worktreeconfig";
      if (version == "0" && v1_only) opening.config = setting.key + " needs format version 1";
      if (version == "1" && !known) opening.config = setting.key + " is an extension git does not know";
      if (v1_only &&
          (!setting.value || (!ascii_iequals(*setting.value, "sha1") && !ascii_iequals(*setting.value, "sha256")))) {
        opening.config = setting.key + " is not an object format";
      }
    }
  }
  const auto head = files.find("HEAD");
  if (head == files.end() || !head->second) {
    opening.head = "HEAD is missing";
  } else if (head->second->type != Entry::Type::kFile) {
    opening.head = "HEAD is not a file";
  } else if (Fault fault = ref_file_fault(head->second->bytes, hex_length)) {
    opening.head = "HEAD holds " + *fault;
  }
  const auto index = files.find("index");
  if (index != files.end() && index->second) {
    if (Fault fault = index_fault(index->second->bytes, entry_size(*index->second), hex_length)) opening.index = *fault;
  }
  return opening;
}

OpenFiles open_files(const std::vector<std::pair<std::string, Entry>>& files) {
  OpenFiles open;
  for (const auto& [name, entry] : files) open[name] = entry;
  return open;
}

// Every change of the run by its path from the workspace's top, and whether it is refused.
using RefusedByPath = std::map<std::string, bool>;

// The files of one folder as they will be: what the run left, but where the run's change to one
// of them is refused, what was there before.
OpenFiles kept_files(const FolderChanges& folder, const RefusedByPath& refused) {
  OpenFiles files = open_files(folder.after_files);
  const OpenFiles before = open_files(folder.before_files);
  for (auto& [name, entry] : files) {
    const auto change = refused.find(joined_path(folder.folder, name));
    if (change == refused.end() || !change->second) continue;
    const auto old = before.find(name);
    entry = old == before.end() ? std::nullopt : old->second;
  }
  // A file the run removed, whose removal is refused, is there still.
  for (const auto& [name, entry] : before) {
    if (files.contains(name)) continue;
    const auto change = refused.find(joined_path(folder.folder, name));
    if (change != refused.end() && change->second) files[name] = entry;
  }
  return files;
}

// Why a folder whose files were `before` no longer opens once they are `after`, or nullopt. A
// part that did not open before the run is not the run's doing.
Fault no_longer_opens(const Opening& before, const Opening& after, bool existed_before) {
  const auto worse = [&](const Fault& was, const Fault& is) { return is && (!existed_before || !was); };
  if (worse(before.config, after.config)) return after.config;
  if (worse(before.head, after.head)) return after.head;
  if (worse(before.index, after.index)) return after.index;
  return std::nullopt;
}

std::size_t folder_hex_length(const FolderChanges& folder) {
  const auto& files = folder.existed_before ? folder.before_files : folder.after_files;
  std::vector<ConfigSetting> settings;
  for (const auto& [name, entry] : files) {
    if (!config_file_name(name)) continue;
    if (auto read = settings_of(entry)) settings.insert(settings.end(), read->begin(), read->end());
  }
  return object_hex_length(settings);
}

// The remotes a kept configuration change added, with their addresses.
void added_remotes(std::size_t folder, const Change& change, std::vector<Verdict::AddedRemote>& added) {
  auto after = settings_of(*change.after);
  if (!after) return;
  std::set<std::string> earlier;
  if (change.before) {
    if (auto before = settings_of(*change.before)) earlier = remotes_of(values_by_key(*before));
  }
  const auto now = values_by_key(*after);
  for (const std::string& name : remotes_of(now)) {
    if (earlier.contains(name)) continue;
    const auto url = now.find("remote." + name + ".url");
    if (url == now.end() || url->second.size() != 1 || !url->second[0]) continue;
    added.push_back({folder, name, *url->second[0]});
  }
}

// The configuration files of a folder's opening files, in the order git reads them: the common
// folder's config, then the folder's own config and config.worktree.
std::vector<const Entry*> config_files(const std::vector<std::pair<std::string, Entry>>& files) {
  std::vector<const Entry*> ordered;
  for (const int rank : {0, 1, 2}) {
    for (const auto& [name, entry] : files) {
      const int of = name == "config" ? 1 : name == "config.worktree" ? 2 : name.ends_with("/config") ? 0 : -1;
      if (of == rank) ordered.push_back(&entry);
    }
  }
  return ordered;
}

// A linked worktree's git folder: its commondir names another.
bool linked_worktree(const FolderChanges& folder) {
  return !folder.common_folder.empty() && folder.common_folder != folder.folder;
}

}  // namespace

std::size_t repository_hex_length(const FolderChanges& folder) { return folder_hex_length(folder); }
std::string_view within_worktree(std::string_view path) {
  if (!path.starts_with("worktrees/")) return path;
  const std::size_t slash = path.find('/', 10);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ref_like_file(std::string_view name) { return name == "HEAD" || pseudo_ref(name); }

bool dropped_git_state(std::string_view path) {
  return path == "MERGE_RR" || path == "rr-cache" || path.starts_with("rr-cache/") || path == "gc.pid" ||
         path == "gc.log";
}

Verdict judge(const ChangeSet& set) {
  Verdict verdict;
  std::vector<std::vector<Fault>> faults(set.folders.size());
  for (std::size_t f = 0; f < set.folders.size(); ++f) {
    const FolderChanges& folder = set.folders[f];
    const std::vector<const Entry*> configs_before = config_files(folder.before_files);
    const std::vector<const Entry*> configs_after = config_files(folder.after_files);
    Place place;
    place.existed_before = folder.existed_before;
    place.worker_remotes = &folder.worker_remotes;
    place.configs_before = &configs_before;
    place.configs_after = &configs_after;
    place.linked_worktree = linked_worktree(folder);
    place.hex_length = folder_hex_length(folder);
    place.changes = &folder.changes;
    for (const Change& change : folder.changes) faults[f].push_back(change_fault(change.path, change, place));
    refuse_whole_operations(folder, faults[f]);
  }
  RefusedByPath refused_by_path;
  for (std::size_t f = 0; f < set.folders.size(); ++f) {
    for (std::size_t c = 0; c < set.folders[f].changes.size(); ++c) {
      bool& refused_here = refused_by_path[joined_path(set.folders[f].folder, set.folders[f].changes[c].path)];
      refused_here = refused_here || faults[f][c].has_value();
    }
  }
  for (std::size_t f = 0; f < set.folders.size(); ++f) {
    const FolderChanges& folder = set.folders[f];
    const OpenFiles kept = kept_files(folder, refused_by_path);
    // A linked worktree's git folder that git worktree remove or prune took away opens no more.
    const bool removed = linked_worktree(folder) && !kept.contains("HEAD") && !kept.contains("commondir");
    const Fault broken = folder.changes.empty() || removed
                             ? std::nullopt
                             : no_longer_opens(open_repository(open_files(folder.before_files)), open_repository(kept),
                                               folder.existed_before);
    for (std::size_t c = 0; c < folder.changes.size(); ++c) {
      if (faults[f][c]) {
        verdict.refused.push_back({folder.folder, folder.changes[c].path, *faults[f][c]});
      } else if (broken) {
        verdict.refused.push_back(
            {folder.folder, folder.changes[c].path, "the repository would no longer open: " + *broken});
      } else {
        verdict.kept.emplace_back(f, c);
        if (folder.changes[c].path == "config" && folder.changes[c].after) {
          added_remotes(f, folder.changes[c], verdict.added_remotes);
        }
      }
    }
  }
  return verdict;
}

}  // namespace velkor::git
