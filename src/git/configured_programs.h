// The check, before contained git runs, that no configuration git reads there names a program
// for it to start: the working folder's repository's, and that of every repository git goes into
// from there. Thread-safety: stateless; any thread (it runs git through the WorkerGit it is given,
// which is used by one thread).
#pragma once

#include "common/result.h"

namespace velkor::git {

class WorkerGit;

// Refuses when the configuration git reads in the working folder (every scope it reads, includes
// followed) names a program git would start that no override can switch off: "This repository's
// git configuration names a program for git to run ({key}); git tools cannot run it while shell
// commands need approval." A listing too large to check whole is refused too ("... has too many
// program settings to check; ..."). A configuration git cannot read answers git's own failure.
// Contained, every repository git goes into from the working folder's repository is checked the
// same way, since git runs there under its configuration: each submodule that is checked out, as
// the index names it or ".gitmodules" gives its path (a submodule, or a repository the worker added
// as one), and those inside each of them in turn (submodule_repositories): "The repository {path
// from the top}'s git configuration names a program ...". Where those cannot tell them, the whole
// work tree is searched, and a search that cannot finish refuses ("The repositories inside {this
// repository|the repository {path}} could not all be searched ({why}); git tools cannot run while
// shell commands need approval."). A repository git would go into only by a ".gitmodules" it reads
// from the last commit is held by the kernel alone: where it offers Landlock, no program of that
// configuration can start.
// git config answers "no such setting" with status 1 and no text; any other failure of a check
// leaves that configuration unchecked and refuses ("{This repository's|The repository {path}'s}
// git configuration could not be checked ({why}); git tools cannot run while shell commands need
// approval.", why being "git was ended by signal {n} ({name})", git's own words, the runner's
// failure...), except that git's own words about the working folder's repository are answered as
// they are.
// The check and git's run read the configuration at different times, so it holds only while no
// one but git changes those files: the worker's file tools leave git folders alone
// (git_folder_change_refusal), and git_command refuses to make git write such settings or write
// into a git folder's configuration and hooks (WorkerGit::control_file_refusal).
Result<void> refuse_configured_programs(const WorkerGit& git);

}  // namespace velkor::git
