/*
 * Decides which git settings may be written and whether git could read their values. Both
 * questions start at allowed_entry, which normalises the key with git_config_key and finds its row
 * in the settings table. The row's AllowedValue then drives value_allowed, the check on addresses
 * and remote names, while its ValueType drives typed_fault, which hands the value to one small
 * parser per type. The two checks are separate: a setting that passes allowed_git_setting has not
 * had its value type checked, which takes setting_value_fault. The parsers return nullopt for a
 * readable value and a short reason otherwise, and nothing here keeps state between calls.
 */
#include "git/settings_allowed.h"

#include <algorithm>
#include <iterator>

#include "common/text.h"
#include "git/formats.h"
#include "git/setting_table.h"

namespace velkor::git {
namespace {

bool http_address(std::string_view value) {
  const std::string lower = ascii_lower(value.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The order matters: kAny passes even without a value, the other kinds need one, and an http or
// https address satisfies each of them. Past the kAddress line only a remote's name is left to
// judge, so "origin" and "." pass while "../other", "host:path" and "-x" do not.
bool value_allowed(AllowedValue kind, const std::optional<std::string_view>& value) {
  if (kind == AllowedValue::kAny) return true;
  if (!value) return false;
  if (http_address(*value)) return true;
  if (kind == AllowedValue::kAddress) return false;
  // A remote's name: git takes anything with a ":" or a "/" for an address or a path.
  return *value == "." ||
         (!value->empty() && value->find_first_of(":/\\") == std::string_view::npos && !value->starts_with('-'));
}

// The row of the allow-list that `key` (any spelling) falls under, or nullptr.
const GitSetting* allowed_entry(std::string_view key) {
  const std::string spelled = git_config_key(key);
  const std::size_t first = spelled.find('.');
  const std::size_t last = spelled.rfind('.');
  // Refuses a key with no dot, with nothing before its first dot (".name") or with nothing after
  // its last ("core."), so the table is asked only about keys that have both a section and a name.
  if (first == std::string::npos || first == 0 || last + 1 >= spelled.size()) return nullptr;
  return setting_row(spelled, kWorkerMaySet);
}

// A number as git's config reader takes one: a sign, digits and a unit of k, m or g.
bool git_number(std::string_view text) {
  // One sign and one unit at most are taken off, so "-10k" leaves "10" for the digit check,
  // whereas "10kk" leaves "10k" and fails.
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  if (!text.empty() &&
      (ascii_lower(text.back()) == 'k' || ascii_lower(text.back()) == 'm' || ascii_lower(text.back()) == 'g')) {
    text.remove_suffix(1);
  }
  return decimal_digits(text, 9);
}

// Whether `text` is one of `words` ("a|b|c").
bool one_of(std::string_view text, std::string_view words) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = words.find('|', start);
    // The last word has no bar after it, so it is compared before the loop gives up. For "b" in
    // "a|b|c", start goes from 0 to 2 and the second piece matches. The comparison is exact,
    // including case.
    if (words.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start) == text) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

// Only the words; git_boolean adds the empty text and the numbers.
bool boolean_word(std::string_view text) {
  for (const std::string_view word : {"true", "yes", "on", "false", "no", "off"}) {
    if (ascii_iequals(text, word)) return true;
  }
  return false;
}

bool color_word(std::string_view word) {
  static constexpr std::string_view kColors = "normal|default|black|red|green|yellow|blue|magenta|cyan|white";
  static constexpr std::string_view kAttributes[] = {"bold", "dim", "italic", "ul", "blink", "reverse", "strike"};
  const std::string lower = ascii_lower(word);
  // A view into `lower`, which must outlive it; the prefixes below are cut from the view without
  // copying.
  std::string_view name = lower;
  if (name == "reset") return true;
  if (name.starts_with("#"))
    return name.size() == 7 && std::all_of(name.begin() + 1, name.end(),
                                           [](char c) { return is_ascii_hex_digit(static_cast<unsigned char>(c)); });
  // The digit check comes first because std::stoi throws on text that is not a number. "255"
  // passes and "256" does not.
  if (decimal_digits(name, 3)) return std::stoi(std::string(name)) <= 255;
  // Of the single-digit negatives only -1 is a colour; "-2" is refused here.
  if (name.starts_with("-") && decimal_digits(name.substr(1), 1)) return name == "-1";
  std::string_view plain = name;
  if (plain.starts_with("bright")) plain.remove_prefix(6);
  // Must come before the "no" prefix is cut: "normal" would otherwise become "rmal" and match
  // nothing. "brightred" is looked up as "red".
  if (one_of(plain, kColors)) return true;
  // Attributes can be negated as "no-bold" or "nobold". The longer prefix is tried first, or
  // "no-bold" would leave "-bold".
  if (name.starts_with("no-")) {
    name.remove_prefix(3);
  } else if (name.starts_with("no")) {
    name.remove_prefix(2);
  }
  return std::find(std::begin(kAttributes), std::end(kAttributes), name) != std::end(kAttributes);
}

std::optional<std::string> color_fault(std::string_view value) {
  std::size_t pos = 0;
  int colors = 0;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && value[pos] != ' ' && value[pos] != '\t') ++pos;
    // Only blanks were left. Without this stop an empty word would go to color_word.
    if (start == pos) break;
    const std::string_view word = value.substr(start, pos - start);
    if (!color_word(word)) return "not a colour git knows";
    const std::string lower = ascii_lower(word);
    const bool attribute = lower == "reset" || lower.starts_with("no") || lower == "bold" || lower == "dim" ||
                           lower == "italic" || lower == "ul" || lower == "blink" || lower == "reverse" ||
                           lower == "strike";
    // Attributes and "reset" do not use up a colour place: "red blue bold ul" passes, while "red
    // blue green" fails at its third word.
    if (!attribute && ++colors > 2) return "more than two colours";
  }
  return std::nullopt;
}

// Reads a comma-separated list; an empty one has no fault. Blanks are skipped before a rule but
// not after it, so "cr-at-eol ,blank-at-eof" fails on the space before the comma.
std::optional<std::string> whitespace_fault(std::string_view value) {
  static constexpr std::string_view kRules[] = {"trailing-space", "space-before-tab", "indent-with-non-tab",
                                                "tab-in-indent",  "cr-at-eol",        "blank-at-eol",
                                                "blank-at-eof"};
  std::size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ',' || value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && value[pos] != ',') ++pos;
    if (start == pos) break;
    std::string_view rule = value.substr(start, pos - start);
    // The minus that turns a rule off is removed before either kind of rule is tested, so
    // "-cr-at-eol" is known and a lone "-" is not.
    if (rule.starts_with('-')) rule.remove_prefix(1);
    if (rule.starts_with("tabwidth=")) {
      const std::string_view width = rule.substr(9);
      // The digit check guards the std::stoi calls after it, which would throw on "tabwidth=x".
      // Widths 1 and 63 pass, 0 and 64 fail.
      if (!decimal_digits(width, 2) || std::stoi(std::string(width)) < 1 || std::stoi(std::string(width)) > 63) {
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

// Unlike whitespace_fault, blanks separate words here just as commas do, and no minus is taken
// off. An empty list has no fault, and trailing separators leave start equal to pos, which is
// skipped.
std::optional<std::string> word_list_fault(std::string_view value, std::string_view words) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ',' || value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && value[pos] != ',' && value[pos] != ' ' && value[pos] != '\t') ++pos;
    if (start != pos && !one_of(value.substr(start, pos - start), words)) return "not a word git knows there";
  }
  return std::nullopt;
}

// A date format as git reads one: "auto:" before it, a known kind, "-local" after it, and a
// strftime text after "format:".
std::optional<std::string> date_fault(std::string_view value) {
  if (value.starts_with("auto:")) value.remove_prefix(5);
  if (value == "local") return std::nullopt;
  // In git's order: the longer of two names that start alike first.
  static constexpr std::string_view kKinds[] = {"relative", "iso8601-strict", "iso-strict", "iso8601", "iso", "rfc2822",
                                                "rfc",      "short",          "default",    "human",   "raw", "unix",
                                                "format"};
  const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](std::string_view known) { return value.starts_with(known); });
  if (kind == std::end(kKinds)) return "not a date format git knows";
  // For "iso-strict-local" the kind is "iso-strict" and the rest "-local", which is then removed,
  // leaving nothing. Had "iso" matched first, "-strict-local" would be left over and refused.
  std::string_view rest = value.substr(kind->size());
  if (rest.starts_with("-local")) rest.remove_prefix(6);
  // "-local" is already gone, so both "format:%Y" and "format-local:%Y" leave ":%Y". The text
  // after the colon is not checked, but "format" without a colon is refused.
  if (*kind == "format")
    return rest.starts_with(':') ? std::nullopt : std::optional<std::string>("not a date format git knows");
  if (!rest.empty()) return "not a date format git knows";
  return std::nullopt;
}

// Expects a value that is present; setting_value_fault deals with a missing one. Word lists are
// compared by exact case, while booleans and object formats ignore case.
std::optional<std::string> typed_fault(const GitSetting& typed, std::string_view value, std::size_t hex_length) {
  const auto fault_unless = [](bool holds, std::string_view why) {
    return holds ? std::nullopt : std::optional<std::string>(why);
  };
  switch (typed.type) {
    case ValueType::kText:
      return std::nullopt;
    case ValueType::kBool:
      return fault_unless(git_boolean(value), "not a boolean");
    case ValueType::kBoolOrWords:
      return fault_unless(git_boolean(value) || one_of(value, typed.words), "not a value git knows there");
    case ValueType::kWords:
      return fault_unless(one_of(value, typed.words), "not a word git knows there");
    case ValueType::kWordList:
      return word_list_fault(value, typed.words);
    case ValueType::kFormatVersion:
      return fault_unless(value == "0" || value == "1", "not a format version git reads");
    case ValueType::kObjectFormat:
      return fault_unless(ascii_iequals(value, "sha1") || ascii_iequals(value, "sha256"), "not an object format");
    case ValueType::kAbbrev: {
      // The words that mean false pass, but "true", "yes" and "on" do not: they fall through to
      // the number check and fail it.
      if (ascii_iequals(value, "auto") || value.empty() || ascii_iequals(value, "false") ||
          ascii_iequals(value, "no") || ascii_iequals(value, "off")) {
        return std::nullopt;
      }
      // The upper bound follows the repository's object ids: with a hex_length of 40, "40" passes
      // and "41" does not. The digit check runs first because std::stoul throws on text that is
      // not a number.
      const bool in_range = decimal_digits(value, 2) && std::stoul(std::string(value)) >= 4 &&
                            std::stoul(std::string(value)) <= hex_length;
      return fault_unless(in_range, "not auto or a number from 4 to " + std::to_string(hex_length));
    }
    case ValueType::kBoolOrNumber:
      // git_boolean already takes numbers, so this is the kBool test with a different message.
      return fault_unless(git_boolean(value), "not a boolean or a number");
    case ValueType::kBranchName:
      // A branch name is judged as the full ref it becomes: "main" is checked as
      // "refs/heads/main".
      return fault_unless(valid_ref_name("refs/heads/" + std::string(value)), "not a branch name git accepts");
    case ValueType::kRefName:
      return fault_unless(valid_ref_name(value), "not a ref name");
    case ValueType::kRefspec:
      return refspec_fault(value);
    case ValueType::kColorBool:
      return fault_unless(git_boolean(value) || one_of(value, "always|never|auto"), "not a colour switch git knows");
    case ValueType::kColor:
      return color_fault(value);
    case ValueType::kWhitespace:
      return whitespace_fault(value);
    case ValueType::kDate:
      return date_fault(value);
  }
  return std::nullopt;
}

}  // namespace

// "Remote.Origin.URL" becomes "remote" + ".Origin" + ".url". With a single dot the middle part is
// empty, so "Core.Bare" becomes "core.bare"; with none, the whole key is lower-cased.
std::string git_config_key(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) return ascii_lower(key);
  return ascii_lower(key.substr(0, first)) + std::string(key.substr(first, last - first)) +
         ascii_lower(key.substr(last));
}

bool allowed_git_setting(std::string_view key, const std::optional<std::string_view>& value) {
  const GitSetting* allowed = allowed_entry(key);
  return allowed != nullptr && value_allowed(allowed->value, value);
}

bool allowed_git_key(std::string_view key) { return allowed_entry(key) != nullptr; }

bool git_boolean(std::string_view text) { return text.empty() || boolean_word(text) || git_number(text); }

std::optional<std::string> setting_value_fault(std::string_view key, const std::optional<std::string>& value,
                                               std::size_t hex_length) {
  const GitSetting* typed = allowed_entry(key);
  // The types that accept a bare name, since git reads one as true. kAbbrev is not among them,
  // although it takes "false" as a value.
  const bool boolean =
      typed != nullptr && (typed->type == ValueType::kBool || typed->type == ValueType::kBoolOrWords ||
                           typed->type == ValueType::kBoolOrNumber || typed->type == ValueType::kColorBool);
  // A missing value is not the same as an empty one: "" goes on to typed_fault, where a boolean
  // accepts it. This test also precedes the one for unlisted keys, so those need a value too.
  if (!value) return boolean ? std::nullopt : std::optional<std::string>("a value is missing");
  if (typed == nullptr) return std::nullopt;
  return typed_fault(*typed, *value, hex_length);
}

// "a:" and "a" both give an empty view, so a caller that must tell them apart has to look for the
// colon itself, as refspec_fault does. The result points into the caller's text and lives no
// longer than it.
std::string_view refspec_destination(std::string_view refspec) {
  const std::size_t colon = refspec.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : refspec.substr(colon + 1);
}

std::optional<std::string> refspec_fault(std::string_view refspec) {
  // What is left once the force ("+") and exclusion ("^") marks are taken off: source[:destination].
  std::string_view sides = refspec;
  if (sides.starts_with('+')) sides.remove_prefix(1);
  const bool negative = sides.starts_with('^');
  if (negative) sides.remove_prefix(1);
  // The last colon, the same one refspec_destination splits at, so the source and destination
  // always come from one split.
  const std::size_t colon = sides.rfind(':');
  const std::string_view source = colon == std::string_view::npos ? sides : sides.substr(0, colon);
  const std::string_view destination = refspec_destination(sides);
  // An exclusion names just a source: "^refs/heads/x" passes this test, while "^" and "^a:b" are
  // refused.
  if (negative && (colon != std::string_view::npos || source.empty())) return "not a refspec git reads";
  if (source.empty() && destination.empty()) {
    // ":" alone pushes the branches both sides have.
    if (colon == std::string_view::npos) return "an empty refspec";
    return std::nullopt;
  }
  const bool source_pattern = source.find('*') != std::string_view::npos;
  const bool destination_pattern = destination.find('*') != std::string_view::npos;
  // A source may be a bare object id of either length instead of a ref name; a destination gets no
  // such exception below.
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

}  // namespace velkor::git
