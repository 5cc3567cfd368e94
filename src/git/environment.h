// How a contained git is started: the settings and variables that keep it from starting any program
// but git's own, where git keeps those programs, and which commands are git's built-in ones.
// Thread-safety: the look-ups keep git's answer once it has given one (under a lock); any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "console/process_runner.h"

namespace velkor::git {

// The environment changes that contain git: the host's variables that could undo the settings
// removed, the contained variables and settings set.
console::EnvironmentChanges contained_environment();

// Where git keeps the programs it starts itself ("git --exec-path"); empty when git cannot say.
std::filesystem::path git_exec_path();

// True when `name` is one of the running git's built-in commands (never an alias, never an
// external "git-name" program). The list is asked of git until it answers once.
bool git_builtin_command(std::string_view name);

}  // namespace velkor::git
