/*
 * Decides whether a value is one git would read for a given setting, answering with nothing when
 * it is and with a short reason when it is not. A key is split and matched against a constant
 * table, and the kind found there picks the check: a word list, a number range, or a small parser
 * for colours, whitespace rules, dates or refspecs. A key without a row is plain text, so whatever
 * value it has passes. No state is kept between calls.
 */
#include "git/setting_values.h"

#include <algorithm>

#include "common/text.h"
#include "git/config_file.h"
#include "git/formats.h"

namespace velkor::git {
namespace {

// Each kind selects one case of typed_fault. The kinds that accept a boolean are also listed in
// setting_value_fault, which lets them stand without a value, so a new boolean kind belongs in
// both places.
enum class Type {
  kText,           // any text, given
  kBool,           // a boolean
  kBoolOrWords,    // a boolean or one of `words`
  kWords,          // one of `words`
  kWordList,       // words of `words`, separated by spaces or commas
  kFormatVersion,  // 0 or 1
  kObjectFormat,   // sha1 or sha256
  kAbbrev,         // auto, false, or a number from 4 to the object id's length
  kBoolOrNumber,   // a boolean or a number
  kBranchName,     // a name git accepts for refs/heads/{name}
  kRefName,        // a ref name
  kRefspec,        // a fetch or push refspec
  kColorBool,      // a boolean, always, never or auto
  kColor,          // a colour and its attributes
  kWhitespace,     // core.whitespace's rules
  kDate,           // a date format
};

// Section and name are compared exactly, so a row has to be in lower case. `words` is read only
// for kBoolOrWords, kWords and kWordList.
struct Typed {
  std::string_view section;
  std::string_view subsection;  // "" none, "*" any
  std::string_view name;        // "*" any
  Type type = Type::kText;
  std::string_view words = {};  // one word from another by "|"
};

// The allow-list's settings by the values git reads for them; what is not here is text.
constexpr Typed kTyped[] = {
    {"core", "", "repositoryformatversion", Type::kFormatVersion},
    {"core", "", "filemode", Type::kBool},
    {"core", "", "bare", Type::kBool},
    {"core", "", "logallrefupdates", Type::kBoolOrWords, "always"},
    {"core", "", "ignorecase", Type::kBool},
    {"core", "", "precomposeunicode", Type::kBool},
    {"core", "", "symlinks", Type::kBool},
    {"extensions", "", "worktreeconfig", Type::kBool},
    {"extensions", "", "objectformat", Type::kObjectFormat},
    {"init", "", "defaultbranch", Type::kBranchName},
    {"core", "", "autocrlf", Type::kBoolOrWords, "input"},
    {"core", "", "eol", Type::kWords, "lf|crlf|native"},
    {"core", "", "safecrlf", Type::kBoolOrWords, "warn"},
    {"core", "", "whitespace", Type::kWhitespace},
    {"core", "", "quotepath", Type::kBool},
    {"core", "", "abbrev", Type::kAbbrev},
    {"core", "", "sparsecheckout", Type::kBool},
    {"core", "", "sparsecheckoutcone", Type::kBool},
    {"index", "", "sparse", Type::kBool},
    {"remote", "*", "fetch", Type::kRefspec},
    {"remote", "*", "push", Type::kRefspec},
    {"remote", "*", "tagopt", Type::kWords, "--tags|--no-tags"},
    {"remote", "*", "prune", Type::kBool},
    {"remote", "*", "prunetags", Type::kBool},
    {"remote", "*", "mirror", Type::kBool},
    {"remote", "*", "skipdefaultupdate", Type::kBool},
    {"remote", "*", "skipfetchall", Type::kBool},
    {"remote", "*", "promisor", Type::kBool},
    {"branch", "*", "merge", Type::kRefName},
    {"branch", "*", "rebase", Type::kBoolOrWords, "merges|m|interactive|i"},
    {"branch", "", "autosetupmerge", Type::kBoolOrWords, "always|inherit|simple"},
    {"branch", "", "autosetuprebase", Type::kWords, "never|local|remote|always"},
    {"pull", "", "rebase", Type::kBoolOrWords, "merges|m|interactive|i"},
    {"pull", "", "ff", Type::kBoolOrWords, "only"},
    {"push", "", "default", Type::kWords, "nothing|matching|simple|upstream|tracking|current"},
    {"push", "", "autosetupremote", Type::kBool},
    {"push", "", "followtags", Type::kBool},
    {"merge", "", "ff", Type::kBoolOrWords, "only"},
    {"merge", "", "conflictstyle", Type::kWords, "merge|diff3|zdiff3"},
    {"rebase", "", "autostash", Type::kBool},
    {"rebase", "", "autosquash", Type::kBool},
    {"rebase", "", "updaterefs", Type::kBool},
    {"fetch", "", "prune", Type::kBool},
    {"fetch", "", "prunetags", Type::kBool},
    {"color", "", "*", Type::kColorBool},
    {"color", "*", "*", Type::kColor},
    {"advice", "", "*", Type::kBool},
    {"column", "", "ui", Type::kWordList, "always|never|auto|column|row|plain|dense|nodense"},
    {"diff", "", "renames", Type::kBoolOrWords, "copies|copy"},
    {"diff", "", "algorithm", Type::kWords, "myers|default|minimal|patience|histogram"},
    {"log", "", "date", Type::kDate},
    {"log", "", "decorate", Type::kBoolOrWords, "short|full|auto"},
    {"commit", "", "verbose", Type::kBoolOrNumber},
    {"status", "", "short", Type::kBool},
    {"status", "", "branch", Type::kBool},
    {"status", "", "showuntrackedfiles", Type::kWords, "no|normal|all"},
};

// The length limit comes before conversion: callers pass the same text to std::stoi or std::stoul
// afterwards, and a short run of digits can neither overflow nor throw. Empty text and signs are
// refused.
bool digits(std::string_view text, std::size_t at_most) {
  return !text.empty() && text.size() <= at_most &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); });
}

// A number as git's config reader takes one: a sign, digits and a unit of k, m or g.
bool git_number(std::string_view text) {
  // One sign at most is removed; in "--1" the second one stays and fails the digit test.
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  if (!text.empty() &&
      (ascii_lower(text.back()) == 'k' || ascii_lower(text.back()) == 'm' || ascii_lower(text.back()) == 'g')) {
    // "10k" leaves "10", while "k" alone leaves nothing, which digits refuses.
    text.remove_suffix(1);
  }
  // 999999999 passes and 1000000000 does not; the unit is not multiplied in.
  return digits(text, 9);
}

// Whether `text` is one of `words` ("a|b|c").
bool one_of(std::string_view text, std::string_view words) {
  // Compares whole words, case included. For "m" in "merges|m|interactive|i", the first bar is at
  // 6, so "merges" is tried, then the search restarts at 7 and finds "m". The last word has no bar
  // after it and runs to the end.
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = words.find('|', start);
    if (words.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start) == text) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

// Only the spelled-out booleans, in any case; git_boolean adds empty text and numbers.
bool boolean_word(std::string_view text) {
  for (const std::string_view word : {"true", "yes", "on", "false", "no", "off"}) {
    if (ascii_iequals(text, word)) return true;
  }
  return false;
}

// Expects a single word without blanks. The forms are tried in turn: reset, #rrggbb, a palette
// number, -1, a colour name, and last an attribute with or without its negation.
bool color_word(std::string_view word) {
  static constexpr std::string_view kColors = "normal|default|black|red|green|yellow|blue|magenta|cyan|white";
  static constexpr std::string_view kAttributes[] = {"bold", "dim", "italic", "ul", "blink", "reverse", "strike"};
  const std::string lower = ascii_lower(word);
  // `name` is a view into `lower`, so that string has to live as long as the checks below.
  std::string_view name = lower;
  if (name == "reset") return true;
  if (name.starts_with("#"))
    return name.size() == 7 && std::all_of(name.begin() + 1, name.end(),
                                           [](char c) { return is_ascii_hex_digit(static_cast<unsigned char>(c)); });
  // Three digits can still exceed the palette: "255" passes, "256" does not.
  if (digits(name, 3)) return std::stoi(std::string(name)) <= 255;
  // "-1" is the only negative number taken; "-2" is refused here, and "-10" falls through and
  // matches nothing below.
  if (name.starts_with("-") && digits(name.substr(1), 1)) return name == "-1";
  // The prefix comes off a copy, because the attribute test below needs the word whole:
  // "brightred" passes as "red", but "brightbold" is neither a colour nor an attribute.
  std::string_view plain = name;
  if (plain.starts_with("bright")) plain.remove_prefix(6);
  if (one_of(plain, kColors)) return true;
  // "no-" is tried before "no", or "no-bold" would be cut to "-bold" and refused. "normal" never
  // gets here, having matched as a colour above.
  if (name.starts_with("no-")) {
    name.remove_prefix(3);
  } else if (name.starts_with("no")) {
    name.remove_prefix(2);
  }
  return std::find(std::begin(kAttributes), std::end(kAttributes), name) != std::end(kAttributes);
}

// Splits the value at spaces and tabs and checks word by word. An empty or blank value has no
// words and so no fault.
std::optional<std::string> color_fault(std::string_view value) {
  std::size_t pos = 0;
  int colors = 0;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && value[pos] != ' ' && value[pos] != '\t') ++pos;
    // Reached when only blanks were left at the end of the value.
    if (start == pos) break;
    const std::string_view word = value.substr(start, pos - start);
    if (!color_word(word)) return "not a colour git knows";
    const std::string lower = ascii_lower(word);
    const bool attribute = lower == "reset" || lower.starts_with("no") || lower == "bold" || lower == "dim" ||
                           lower == "italic" || lower == "ul" || lower == "blink" || lower == "reverse" ||
                           lower == "strike";
    // "red blue bold" passes, as bold takes no colour's place; "red blue green" fails at its third
    // word.
    if (!attribute && ++colors > 2) return "more than two colours";
  }
  return std::nullopt;
}

// Rules are separated by commas alone, though blanks before a rule are skipped. Two rules with
// just a space between them are read as one unknown rule.
std::optional<std::string> whitespace_fault(std::string_view value) {
  static constexpr std::string_view kRules[] = {"trailing-space", "space-before-tab", "indent-with-non-tab",
                                                "tab-in-indent",  "cr-at-eol",        "blank-at-eol",
                                                "blank-at-eof"};
  std::size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ',' || value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && value[pos] != ',') ++pos;
    // A trailing comma, as in "cr-at-eol,", leaves nothing to read and is no fault.
    if (start == pos) break;
    std::string_view rule = value.substr(start, pos - start);
    // A leading "-" turns a rule off, so the name after it has to be a known one too.
    if (rule.starts_with('-')) rule.remove_prefix(1);
    if (rule.starts_with("tabwidth=")) {
      // Skips the 9 characters of "tabwidth=", leaving "8" from "tabwidth=8".
      const std::string_view width = rule.substr(9);
      // The digit test has to come first: it stops std::stoi from throwing on an empty or
      // non-numeric width. 63 passes, 64 does not.
      if (!digits(width, 2) || std::stoi(std::string(width)) < 1 || std::stoi(std::string(width)) > 63) {
        return "a tab width out of 1 to 63";
      }
      continue;
    }
    if (std::find(std::begin(kRules), std::end(kRules), rule) == std::end(kRules)) {
      return "not a whitespace rule git knows";
    }
  }
  return std::nullopt;
}

// Commas and blanks separate alike, so "column,dense" and "column dense" give the same two words.
// Each has to match one of `words` exactly, case included.
std::optional<std::string> word_list_fault(std::string_view value, std::string_view words) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ',' || value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && value[pos] != ',' && value[pos] != ' ' && value[pos] != '\t') ++pos;
    // An empty word arises only from separators at the end of the value, and is passed over.
    if (start != pos && !one_of(value.substr(start, pos - start), words)) return "not a word git knows there";
  }
  return std::nullopt;
}

// A date format as git reads one: "auto:" before it, a known kind, "-local" after it, and a
// strftime text after "format:".
std::optional<std::string> date_fault(std::string_view value) {
  if (value.starts_with("auto:")) value.remove_prefix(5);
  // "local" may stand alone, without a kind before it, so it is settled before the search by kind.
  if (value == "local") return std::nullopt;
  // In git's order: the longer of two names that start alike first.
  static constexpr std::string_view kKinds[] = {"relative", "iso8601-strict", "iso-strict", "iso8601", "iso", "rfc2822",
                                                "rfc",      "short",          "default",    "human",   "raw", "unix",
                                                "format"};
  const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](std::string_view known) { return value.starts_with(known); });
  if (kind == std::end(kKinds)) return "not a date format git knows";
  // What follows the kind has to be used up: "human-local" leaves "-local", then nothing, and
  // passes, while "shorter" leaves "er" and fails.
  std::string_view rest = value.substr(kind->size());
  if (rest.starts_with("-local")) rest.remove_prefix(6);
  // "format" needs its colon, after "-local" if that is there, as in "format-local:%Y". The text
  // after the colon is not checked.
  if (*kind == "format")
    return rest.starts_with(':') ? std::nullopt : std::optional<std::string>("not a date format git knows");
  if (!rest.empty()) return "not a date format git knows";
  return std::nullopt;
}

// Returns the first row that fits, or nullptr for a key treated as text. The pointer is into the
// constant table, so it outlives `parts`.
const Typed* typed_entry(const ConfigKey& parts) {
  const auto* found = std::find_if(std::begin(kTyped), std::end(kTyped), [&](const Typed& typed) {
    if (typed.section != parts.section) return false;
    // A subsection has to be present exactly when the row has "*": "color.ui" finds the switch
    // row, "color.diff.meta" the colour row.
    if (parts.has_subsection ? typed.subsection != "*" : !typed.subsection.empty()) return false;
    return typed.name == "*" || typed.name == parts.name;
  });
  return found == std::end(kTyped) ? nullptr : found;
}

// Checks a value that is present against its row's kind. `hex_length`, the length of the
// repository's object ids, matters only to kAbbrev.
std::optional<std::string> typed_fault(const Typed& typed, std::string_view value, std::size_t hex_length) {
  // The reason is copied into the result before the call ends, so a temporary string may be passed
  // as `why`.
  const auto fault_unless = [](bool holds, std::string_view why) {
    return holds ? std::nullopt : std::optional<std::string>(why);
  };
  switch (typed.type) {
    case Type::kText:
      return std::nullopt;
    case Type::kBool:
      return fault_unless(git_boolean(value), "not a boolean");
    case Type::kBoolOrWords:
      return fault_unless(git_boolean(value) || one_of(value, typed.words), "not a value git knows there");
    case Type::kWords:
      return fault_unless(one_of(value, typed.words), "not a word git knows there");
    case Type::kWordList:
      return word_list_fault(value, typed.words);
    case Type::kFormatVersion:
      return fault_unless(value == "0" || value == "1", "not a format version git reads");
    case Type::kObjectFormat:
      return fault_unless(ascii_iequals(value, "sha1") || ascii_iequals(value, "sha256"), "not an object format");
    case Type::kAbbrev: {
      // Empty text counts as false here, as it does for git's booleans. The words for true are not
      // accepted and fail the number test below.
      if (ascii_iequals(value, "auto") || value.empty() || ascii_iequals(value, "false") ||
          ascii_iequals(value, "no") || ascii_iequals(value, "off")) {
        return std::nullopt;
      }
      // With ids of 40 digits, "4" and "40" pass while "3" and "41" fail. The digit test guards
      // std::stoul.
      const bool in_range =
          digits(value, 2) && std::stoul(std::string(value)) >= 4 && std::stoul(std::string(value)) <= hex_length;
      return fault_unless(in_range, "not auto or a number from 4 to " + std::to_string(hex_length));
    }
    case Type::kBoolOrNumber:
      // git_boolean takes numbers as well, so one test covers both forms.
      return fault_unless(git_boolean(value), "not a boolean or a number");
    case Type::kBranchName:
      // The short name is checked as the full ref it will become: "main" as "refs/heads/main".
      return fault_unless(valid_ref_name("refs/heads/" + std::string(value)), "not a branch name git accepts");
    case Type::kRefName:
      return fault_unless(valid_ref_name(value), "not a ref name");
    case Type::kRefspec:
      return refspec_fault(value);
    case Type::kColorBool:
      return fault_unless(git_boolean(value) || one_of(value, "always|never|auto"), "not a colour switch git knows");
    case Type::kColor:
      return color_fault(value);
    case Type::kWhitespace:
      return whitespace_fault(value);
    case Type::kDate:
      return date_fault(value);
  }
  return std::nullopt;
}

}  // namespace

// Empty text is a boolean to git (false), and so is a number, zero being false and others true.
bool git_boolean(std::string_view text) { return text.empty() || boolean_word(text) || git_number(text); }

// No value at all means a key written without "=", which git reads as true; an empty string is a
// value of its own. A bare "commit.verbose" therefore passes, and a bare "user.name" is a fault.
std::optional<std::string> setting_value_fault(std::string_view key, const std::optional<std::string>& value,
                                               std::size_t hex_length) {
  const Typed* typed = typed_entry(split_config_key(key));
  const bool boolean = typed != nullptr && (typed->type == Type::kBool || typed->type == Type::kBoolOrWords ||
                                            typed->type == Type::kBoolOrNumber || typed->type == Type::kColorBool);
  // Comes before the untyped case, since text settings need a value too, and before `*value` is
  // read.
  if (!value) return boolean ? std::nullopt : std::optional<std::string>("a value is missing");
  if (typed == nullptr) return std::nullopt;
  return typed_fault(*typed, *value, hex_length);
}

std::optional<std::string> refspec_fault(std::string_view refspec) {
  std::string_view spec = refspec;
  if (spec.starts_with('+')) spec.remove_prefix(1);
  const bool negative = spec.starts_with('^');
  if (negative) spec.remove_prefix(1);
  const std::size_t colon = spec.rfind(':');
  const std::string_view source = colon == std::string_view::npos ? spec : spec.substr(0, colon);
  const std::string_view destination = colon == std::string_view::npos ? std::string_view() : spec.substr(colon + 1);
  // A negative refspec only excludes refs, so it has a source and no destination: "^" alone and
  // "^a:b" are both refused.
  if (negative && (colon != std::string_view::npos || source.empty())) return "not a refspec git reads";
  if (source.empty() && destination.empty()) {
    // ":" alone pushes the branches both sides have.
    if (colon == std::string_view::npos) return "an empty refspec";
    // "+:" gets here as well, its plus already removed.
    return std::nullopt;
  }
  const bool source_pattern = source.find('*') != std::string_view::npos;
  const bool destination_pattern = destination.find('*') != std::string_view::npos;
  // An empty source is allowed beside a destination, as in ":refs/heads/old", which deletes on
  // push. An object id is tried in both formats, as the repository's own is not passed in.
  if (!source.empty() && !valid_ref_name(source, true) && !object_id(source, kSha1Hex) &&
      !object_id(source, kSha256Hex)) {
    return "not a refspec git reads";
  }
  if (!destination.empty() && !valid_ref_name(destination, true)) return "not a refspec git reads";
  if (!destination.empty() && !source.empty() && source_pattern != destination_pattern) {
    return "a refspec with a pattern on one side only";
  }
  return std::nullopt;
}

// Checks nothing and returns a view into the caller's text, which has to outlive it. The result is
// empty both without a colon and with nothing after it. A leading "+" lies before the colon and
// needs no removal.
std::string_view refspec_destination(std::string_view refspec) {
  const std::size_t colon = refspec.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : refspec.substr(colon + 1);
}

}  // namespace velkor::git
