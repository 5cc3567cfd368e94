// The type of value git reads for each setting on the allow-list: booleans, numbers in range,
// known words, ref names, refspecs, colours and dates. git stops with an error on a value it
// cannot read, so a value written into a repository's configuration must be one it reads.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::git {

// Why git would not read `value` for `key` (as parse_config spells keys; nullopt: a name without
// "=", which only a boolean may be) in a repository whose object ids are `hex_length` digits long,
// in a few words ("not a boolean"), or nullopt when it would. A key without a type here is read
// as text that must be given.
std::optional<std::string> setting_value_fault(std::string_view key, const std::optional<std::string>& value,
                                               std::size_t hex_length);

// Whether `text` is a boolean as git reads one: true, yes, on, false, no, off (any case), empty,
// or a number.
bool git_boolean(std::string_view text);

// Why git would not read `refspec` as a fetch or push refspec, or nullopt.
std::optional<std::string> refspec_fault(std::string_view refspec);

// Where a refspec writes: its destination ("" when it has none).
std::string_view refspec_destination(std::string_view refspec);

}  // namespace velkor::git
