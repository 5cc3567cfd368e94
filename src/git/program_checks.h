// What in a repository's configuration, or on git's command line, names a program for git to start
// (filters, drivers, helpers, merge strategies that are not git's own, remote helpers), read as
// git reads it. Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::git {

// The first key of a `git config --get-regexp -z` listing ("key\nvalue" entries, each ended by a
// NUL) that names a program, or nullopt. An empty value names none. A submodule update method
// counts only when it is a command ("!..."); the merge strategies of pull.twohead and pull.octopus
// (names one space apart) and of a branch's mergeOptions (merge's options, split as git splits
// them) only when one is not among git's own (an empty name included), as on merge's command line.
std::optional<std::string> configured_program_key(std::string_view listing);

// Whether a configuration key (git's spelling: section and name in lower case) is one of those
// configured_program_key reads, whatever its value: the rows of the table of settings that name a
// program (setting_table.h).
bool program_setting_key(std::string_view key);

// The first merge strategy that the options of git `command` (its words after the command's name)
// name and that is not one of git's own, or nullopt; nullopt too for a command that takes no
// strategy. Any other name, even an empty one, makes git look for a "git-merge-{name}" program on
// PATH and start it. Read as git reads them: "--strategy=x", "--strategy x", and where "-s" is the
// command's short form, "-s x", "-sx" and "-s" within a cluster of short options.
std::optional<std::string> foreign_merge_strategy(std::string_view command, std::span<const std::string> options);

// Where a cluster of short options ("-qu", "-u/path") holds `letter` as an option, the rest of the
// word after it (its value when glued on, else empty); nullopt when it does not. Letters are read
// until one that takes a value, one of `value_letters` (the rest of the word is then that value).
std::optional<std::string_view> short_cluster_value(std::string_view word, char letter, std::string_view value_letters);

// The remote helper an address names ("{name}::..."), unless it is http or https, whose helpers
// are git's own programs; nullopt for any other address. git starts "git-remote-{name}", and
// when there is none, expands an alias of that name.
std::optional<std::string> foreign_remote_helper(std::string_view address);

}  // namespace velkor::git
