// Keeps the git tools (git_status, git_diff, git_command and the git runs of patch.apply) from
// making git start any program but git itself while a worker's shell commands would need approval:
// git then runs with settings that switch off hooks, pagers, editors, helpers and transports that
// launch programs, and a repository whose configuration names a program no setting can switch off
// (a filter or merge driver, a text converter...) is refused before git runs.
// Thread-safety: stateless apart from git's list of built-in commands, read once; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/app.h"

namespace velkor::worker {

// True when a shell command would run without asking: the "shell" permission group is "granted"
// or global auto-approve is on. Anything else (asking, denied, a document that cannot be read)
// counts as needing approval.
bool shell_runs_unasked(const platform::App& app);

// Runs git once for the worker (its text, or its failure, as the process runner answers them).
// When `contained`, git runs with the overrides that keep it from starting other programs, and
// without the host's variables that could undo them; otherwise as the host starts any program.
Result<std::string> run_worker_git(const std::string& worker_id, const std::vector<std::string>& args,
                                   const std::string& cwd, bool contained);

// Refuses when the configuration git reads in `cwd` (every scope, includes followed) names a
// program git would start that no override can switch off: "This repository's git configuration
// names a program for git to run ({key}); git tools cannot run it while shell commands need
// approval." A listing too large to check whole is refused too ("... has too many program settings
// to check; ..."). A configuration git cannot read answers git's own failure.
Result<void> refuse_configured_programs(const std::string& worker_id, const std::string& cwd);

// The first key of a `git config --get-regexp -z` listing ("key\nvalue" entries, each ended by a
// NUL) that names a program, or nullopt. A submodule update method counts only when it is a
// command ("!...").
std::optional<std::string> configured_program_key(std::string_view listing);

// True when `name` is one of the running git's built-in commands (never an alias, never an
// external "git-name" program). The list is asked of git once per process.
bool git_builtin_command(std::string_view name);

}  // namespace velkor::worker
