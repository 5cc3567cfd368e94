// The remotes a worker's contained git added to the user's repositories, remembered for the rest
// of the host's run, so that the worker may go on shaping its own remote (its refspecs, its push
// target) in later calls while every remote of the user's stays as the user set it. Forgotten when
// the host ends: a remote then counts as the user's, the safe side. Thread-safety: any thread.
#pragma once

#include <filesystem>

#include "git/change_set.h"
#include "git/judge.h"

namespace velkor::git {

// judge(), with each folder's worker_remotes filled from what earlier runs in the workspace
// `tree` added (a remote counts only while it keeps the address it was added with), and the
// remotes this run added, where their configuration change stands, remembered.
Verdict judge_remembering_remotes(ChangeSet& changes, const std::filesystem::path& tree);

}  // namespace velkor::git
