// The settings a worker's git may add to or change in a repository's configuration while shell
// commands need approval: those that name no program, file, folder, proxy, credential store,
// template or include. git config is judged by it before it runs, and every configuration file
// git may have written is judged by it after each contained run. Thread-safety: pure functions.
#pragma once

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

}  // namespace velkor::git
