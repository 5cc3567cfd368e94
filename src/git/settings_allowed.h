// The settings a worker's git may add to or change in a repository's configuration while shell
// commands need approval: those that name no program, file, folder, proxy, credential store,
// template or include, each with the type of value git reads for it (booleans, numbers in range,
// known words, ref names, refspecs, colours, dates): git stops with an error on a value it cannot
// read. The list is the rows of the table of settings a worker may set (setting_table.h). git
// config is judged by it before it runs (by key and address), and every configuration file git
// may have written by key and value type after each contained run. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::git {

// A configuration key as git compares it: section and name in lower case, the subsection (what
// lies between the first and the last dot) as written.
std::string git_config_key(std::string_view key);

// Whether setting `key` (any spelling; compared as git_config_key answers) to `value` (nullopt: a
// key without "=", which git reads as true) is on the allow-list. Addresses (remote.{n}.url and
// pushurl) pass only over http or https; the remote a branch follows only by a plain remote name,
// "." or such an address.
bool allowed_git_setting(std::string_view key, const std::optional<std::string_view>& value);

// Whether `key` is on the allow-list whatever its value: a worker's git may remove it.
bool allowed_git_key(std::string_view key);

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
