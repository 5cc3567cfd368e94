// How a worker's tool call gets its git: contained (git/worker_git.h) when the worker's shell
// commands would need approval, as the host runs any program otherwise. Thread-safety: any thread.
#pragma once

#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "git/worker_git.h"

namespace velkor::worker {

// True when a shell command would run without asking: the "shell" permission group is "granted"
// or global auto-approve is on. Anything else (asking, denied, a document that cannot be read)
// counts as needing approval.
bool shell_runs_unasked(const app::App& app);

// The git of one tool call. The working folder is the tool's "cwd" as resolve_session_cwd answers
// it. Contained when shell commands would need approval: git may then use only the workspace
// root's tree, so a working folder elsewhere is refused ("Working directory is not accessible: git
// tools run only inside the workspace while shell commands need approval."), as is a workspace
// that holds one of the application's own folders, the worker must never reach ("Working
// directory is not accessible: the workspace holds the application's own folder {path}, which git
// tools cannot reach while shell commands need approval."); then git::WorkerGit::open.
Result<git::WorkerGit> open_worker_git(app::App& app, const std::string& worker_id, const Json& session,
                                       const Json& args);

}  // namespace velkor::worker
