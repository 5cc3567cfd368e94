// The worker tools "git_status", "git_diff" and "git_command": git run once, directly (no shell),
// in the worker's working folder, its text handed back to the agent. Unless the worker is allowed
// unrestricted git, "git_command" refuses the options that would make git run another program,
// use another repository or write where the worker may not.
// While shell commands need approval (see git_guard.h) git may start no other program, whatever
// the worker's unrestricted git says: the option check always applies ("git option {o} is not
// allowed for workers while shell commands need approval."), only git's built-in commands run,
// and never those made to start programs ("git {name} starts other programs; ...", "git {name} is
// not one of git's built-in commands; ...", "git merge strategy {s} is not one of git's own; ...");
// a rebase whose stored to-do list holds exec lines, or a rebase, cherry-pick or revert whose stored
// strategy is not git's own, is not continued ("The rebase in progress has exec lines ...", "The
// {rebase|cherry-pick or revert} in progress uses the merge strategy {s}, which is not one of git's
// own; ...", "... cannot be checked ({why}); ..."); "git config" writes only settings on the
// allow-list (git_settings_allowed.h): not one that names a program ("git config {key} names a
// program for git to run; workers cannot set it ...") or a folder git writes into ("git config
// {key} names a folder git writes into; ..."), an address that is not http(s) ("git config {key}
// takes only an http or https address ... from workers ..."), nor any other ("git config {key} is
// not among the settings workers may change ..."), its options read as git reads them; no git command names a git
// folder's configuration or hooks (see WorkerGit::control_file_refusal: "Refusing git {name}: ..."); "--bare",
// "--separate-git-dir" and remote helpers other than http and https ("git remote helper {name}::
// is not one of git's own; ...") are refused; the bisect steps that only mark and check out
// commits run ("git bisect run starts other programs; ...", "git bisect {step} is not one of the
// steps workers can take (...)"), through git's helper where "bisect" is a shell script; an alias
// of the user's own configuration and a local clone, fetch or push say that they need what is
// withheld ("git {name} is an alias from your own git configuration, and aliases do not run ...",
// "git {command} with a repository on this machine starts git-upload-pack or git-receive-pack
// through the shell, which git tools cannot do ..."); git runs contained and "git diff" without
// external diff programs or text converters.
// Thread-safety: stateless; each call blocks its thread until git exits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// "git status --short" in the working folder.
Result<Json> git_status_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                             const Json& args, const Json& session);

// "git diff" of the "target" text (default "HEAD"), passed as one argument after
// "--end-of-options" so that it is always a revision or a path, never an option.
Result<Json> git_diff_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                           const Json& session);

// git with the words of the "command" text as its arguments.
Result<Json> git_command_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                              const Json& args, const Json& session);

// The first option among git's arguments that a worker without unrestricted git may not use, named
// as git documents it (e.g. "--git-dir", "-c", "--upload-pack"), or nullopt. Before the subcommand
// only git's harmless global options pass (-c, -C, --git-dir, --work-tree, --exec-path,
// --config-env, --namespace and anything unknown are refused); anywhere, --upload-pack,
// --receive-pack, --exec and --output are refused with "=value" forms and the abbreviations git
// accepts, and so are their short forms "clone -u" and "archive -o".
std::optional<std::string> restricted_git_option(const std::vector<std::string>& words);

}  // namespace velkor::worker
