// A git configuration file read the way git reads one (sections, `[section "sub"]`, quoting,
// escapes, continued lines, `#` and `;` comments), for the judge of what a worker's git wrote.
// Linear in the text and bounded by it; reads nothing but the text. Thread-safety: pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velkor::git {

// One setting, in the order of the file.
struct ConfigSetting {
  // As git compares keys: section and name in lower case, the subsection as written (lowered too
  // in the old `[section.sub]` form, as git does), joined by dots.
  std::string key;
  std::optional<std::string> value;  // nullopt: a name without "=", which git reads as true
};

// The settings of a configuration file, or why git would not read it ("line 3: a section header
// that does not close"). A NUL byte anywhere, and a setting before any section, are refused too:
// git stops reading at the first and cannot name the second.
Result<std::vector<ConfigSetting>> parse_config(std::string_view text);

// The parts of a key as parse_config spells it: section, subsection ("" for none) and name.
struct ConfigKey {
  std::string_view section;
  std::string_view subsection;
  std::string_view name;
  bool has_subsection = false;
};
ConfigKey split_config_key(std::string_view key);

// The length in hex of the object ids of a repository with these settings, as git reads
// extensions.objectFormat (the last one counts): kSha256Hex for "sha256", else kSha1Hex. The text
// form reads a configuration file's bytes; one git cannot read counts as SHA-1.
std::size_t object_hex_length(const std::vector<ConfigSetting>& settings);
std::size_t config_object_hex_length(std::string_view text);

}  // namespace velkor::git
