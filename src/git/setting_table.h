// The one table of git settings the host knows by name: which name a program for git to start,
// which a worker's git may set in a repository (with the value git must read for each), and which
// the user's own configuration lends contained git. Each key, or family of keys, is listed once;
// the patterns git lists them by and the host's look-ups are both read from it. Thread-safety:
// pure functions over constant data; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkor::git {

// What the host does with a setting; a row carries any number of them.
enum SettingUse : unsigned {
  // It names a program git starts (a filter, a driver, a helper, an include, an alias...), or may,
  // by its value: configured_program_key reads it.
  kNamesProgram = 1U << 0,
  // A worker's git may add it to or change it in a repository's configuration (the allow-list).
  kWorkerMaySet = 1U << 1,
  // Contained git carries it from the user's own configuration, which it never reads itself.
  kCarriedFromHome = 1U << 2,
  // Read from the user's own configuration only for its name: an alias of the user's, so that
  // contained git can say why it does not run.
  kHomeAliasName = 1U << 3,
};

// What a setting's value must be where a worker's git sets it.
enum class AllowedValue {
  kAny,      // a word, a number, a refspec, a pattern: nothing git starts or opens
  kAddress,  // an http or https address
  kRemote,   // a remote's name, "." (this repository) or an http or https address
};

// The type of value git reads for a setting.
enum class ValueType {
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

// One row: a section, a subsection ("" for none, "*" for any, present) and a name ("*" for any),
// all in git's lower case, what the host does with it, and, for a setting a worker may set, what
// its value must be.
struct GitSetting {
  std::string_view section;
  std::string_view subsection;
  std::string_view name;
  unsigned uses = 0;
  AllowedValue value = AllowedValue::kAny;
  ValueType type = ValueType::kText;
  std::string_view words = {};  // for the types of words: one from another by "|"
};

// Every row, in the table's order.
std::span<const GitSetting> git_settings();

// The row of `key`, spelled as given (no case folded), among those with any of `uses`, or
// nullptr: the section is what comes before the first dot, the name what follows the last, the
// subsection what lies between (present when the two dots differ).
const GitSetting* setting_row(std::string_view key, unsigned uses);

// Whether `git config --get-regexp` with settings_pattern(uses) lists `key` (as git lists keys:
// section and name in lower case).
bool listed_setting(std::string_view key, unsigned uses);

// The extended regular expression that makes `git config --get-regexp` list the keys of the rows
// with any of `uses`, and only those.
std::string settings_pattern(unsigned uses);

}  // namespace velkor::git
