// The remotes a worker's contained git added to the user's repositories, kept in the host's own
// data ("git-worker-remotes.json" in the application's data folder) so that they stay the
// worker's across restarts: the worker may go on shaping its own remote (its address, refspecs)
// in later calls, while it may never name one as where a branch of the user's pushes or pulls.
// Every other remote that was there before a run is the user's, by the name and the addresses the
// user gave it. Thread-safety: any thread; one lock over the record and its file.
#pragma once

#include <filesystem>

#include "app/app.h"
#include "common/result.h"
#include "git/change_set.h"
#include "git/judge.h"

namespace velkor::git {

// The record's file in the application's data folder.
inline constexpr const char* kWorkerRemotesFile = "git-worker-remotes.json";

// Reads the record from `file` (none there: an empty record) and keeps it there from now on; an
// empty path starts an empty record kept in memory alone.
// A record that cannot be read is said as the error ("The record of the remotes workers added
// ({file}) could not be read: {why}"), and until one is read, every run that changes a
// configuration file of a repository that was there before it is refused with that text: which
// remotes are the user's cannot be told without it.
Result<void> use_worker_remotes_record(const std::filesystem::path& file);

// use_worker_remotes_record for the application's data folder, at start-up, before any contained
// run; a failure is said on standard error ("[git] ...").
void keep_worker_remotes(const app::App& app);

// judge(), with each folder's worker_remotes filled from the record: a remote of the repository
// (known by its common folder's path or identity) that has the very addresses (every url and
// pushurl) the worker's last run left it. Where the verdict refuses nothing, the record is brought
// up to date for each repository that was there before the run: the worker's remotes as the run
// leaves them (those it added, and those it had, at their new addresses), none of the user's, and
// none that is gone. A record that cannot be written refuses the run ("the record of the remotes
// workers added could not be kept: {why}"), so no worker's remote ever counts as the user's.
Verdict judge_remembering_remotes(ChangeSet& changes, const std::filesystem::path& tree);

}  // namespace velkor::git
