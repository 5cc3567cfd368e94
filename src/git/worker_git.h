// Keeps the git tools (git_status, git_diff, git_command and the git runs of patch.apply) from
// making git start any program but git itself, or reach anything outside the worker's folder,
// while a worker's shell commands would need approval. The kernel enforces it (git_sandbox.h says
// exactly what, and what it leaves out where the kernel lacks a part): git, and whatever it
// starts, may execute only git's own files, read only what git's programs read, read and write
// only beneath the workspace root and a private temporary folder (both noexec where the host may
// make namespaces), open no socket but an Internet one, connect only to git's ports and reach
// none of the host's variables; it starts in a folder opened beneath that root. On top of that,
// and alone where Landlock is missing, git runs
// with settings that switch off hooks, pagers, editors, helpers and transports that launch programs, reads no global or
// system configuration, and a repository whose configuration names a program no setting can switch off (a filter or
// merge driver, a text converter...) is refused before git runs, with a text that says why.
// The checks are a second line, and they judge what git will read only because nothing but git
// writes it: the worker's file tools leave every repository's own folder alone
// (git_folder_change_refusal), git config writes no program setting, and every repository git may
// go into is checked, not only the working folder's. The host reads a repository's stored state
// itself only beneath the held workspace root, as a bounded regular file. Thread-safety: stateless
// apart from git's list of built-in commands and its exec-path, kept once git has answered (under
// a lock); any thread. One WorkerGit is used by one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "console/process_runner.h"
#include "git/control_paths.h"
#include "git/environment.h"
#include "os/namespaces.h"
#include "os/unique_fd.h"

namespace velkor::git {

class PrivateLayer;

// How each refusal of contained git ends.
inline constexpr const char* kWhileShellNeedsApproval = " while shell commands need approval.";

// How one tool call runs git for a worker: in which folder, and whether contained.
class WorkerGit {
 public:
  // Where one call's git runs, as the worker's tools resolved it: the working folder's real path,
  // whether git is contained (shell commands would need approval), and, contained, the tree git
  // may use (the workspace root's real path, holding the working folder and none of the
  // application's own folders); `watch` keeps each git it starts registered for the worker.
  struct Place {
    std::string cwd;
    bool contained = false;
    std::filesystem::path tree;
    console::ChildWatch watch;
  };

  // Contained, the working folder is opened beneath the tree ("Working directory is not
  // accessible: {reason}", with "The path changed while it was being opened; try again." when a
  // link or a rename met the open), and a private folder is made in the runtime folder ("Failed to
  // create a private folder for git: {error}"), removed with everything in it when the WorkerGit
  // goes. A host with neither a private layer nor Landlock is refused here (see run).
  static Result<WorkerGit> open(app::App& app, Place place);

  WorkerGit(WorkerGit&& other) noexcept;
  WorkerGit& operator=(WorkerGit&&) = delete;
  WorkerGit(const WorkerGit&) = delete;
  WorkerGit& operator=(const WorkerGit&) = delete;
  ~WorkerGit();

  // How one run's git ended, as read when the runner was about to reap it.
  struct Ending {
    bool seen = false;  // false: git never started, or its end could not be read
    bool signalled = false;
    int code = 0;  // the exit status, or the number of the signal that ended git
  };

  bool contained() const { return contained_; }
  // The working folder's real path, its bytes unchanged.
  const std::string& cwd() const { return cwd_; }
  // The private folder, where git may read and write (contained only; empty otherwise).
  const std::filesystem::path& private_folder() const { return private_folder_; }

  // Runs git once (its text, or its failure, as the process runner answers them). Contained, git
  // starts in the opened folder, within the Landlock ruleset where the kernel has one, with the
  // overrides that keep it from starting other programs and without the host's variables that
  // could undo them; otherwise as the host starts any program. A ruleset the kernel refuses to
  // build fails the run: "Failed to run git: {error}". Contained, git runs on a private layer
  // where this host and workspace can have one (private_layer.h): its changes are judged once it
  // has ended, however it ended, and what the judge refused answers instead of git
  // (verdict_text.h). A run that would rename a folder of the workspace (git mv of a folder, git
  // worktree move), which the layer cannot, is refused before it starts: "git {subcommand} {path}
  // moves a folder, which contained git cannot do while shell commands need approval: ...".
  // Without a layer git may only read: the workspace is read-only to it (Landlock), a command that
  // must write is refused before it starts ("git {subcommand} cannot run here while shell commands
  // need approval: this system gives contained git no private layer ({why}), so it may only read.
  // Approve shell commands for this worker, or allow user namespaces (...)."), and a failure in
  // which git says the kernel refused a write gets a line saying so after git's own words.
  // Neither a layer nor Landlock: "git tools cannot run here while shell commands need approval:
  // this system gives contained git neither a private layer ({why}) nor Landlock ({why}), ...".
  Result<std::string> run(const std::vector<std::string>& args) const;

  // A folder beneath the tree, opened by the caller, and its path.
  struct Folder {
    int fd = -1;
    std::string path;
  };
  // The answer of `git config --get-regexp -z {pattern}`, run as a check runs it: contained, in
  // `folder` (the working folder when nullopt) on a layer that is then thrown away where the host
  // has one, `ending` (when given) learning how git ended; uncontained, in the working folder as
  // run runs git.
  Result<std::string> settings_listing(std::string_view pattern, const std::optional<Folder>& folder = std::nullopt,
                                       Ending* ending = nullptr) const;
  // Contained, the tree git may use (its real path) and the descriptor held on it since open,
  // valid while this WorkerGit lives.
  const std::filesystem::path& tree() const { return tree_; }
  int tree_fd() const { return tree_fd_.get(); }

  // The text of the repository's state file `name` (a path in its git folder, as "git rev-parse
  // --git-path" takes it: "rebase-merge/git-rebase-todo"), or nullopt when there is none (or no
  // repository). The host reads it itself, so it is opened beneath the workspace root held since
  // open, never through a link, and only as a regular file of at most 1 MiB; the answer never
  // depends on what a file elsewhere holds. Refusals name the file: "{name}: it is a link, or is
  // reached through one", "{name}: it lies outside the workspace", "{name}: it is a named pipe,
  // not a regular file or folder", "{name}: it is over the 1 MiB a state file may hold". Contained only
  // (uncontained, every answer is "lies outside the workspace").
  Result<std::optional<std::string>> read_state_file(std::string_view name) const;

  // Whether the user's own git configuration (~/.gitconfig and the XDG one, never read by
  // contained git) has an alias by this name. Contained only.
  bool home_alias(std::string_view name) const;

  // Why git, run contained with these words (every argument, the options before the subcommand
  // `subcommand` included), could create or change a file git reads as configuration or runs as
  // a hook, or nullopt. Those are the control entries of any git folder (a ".git" folder or file,
  // or a folder git takes for a repository's own, wherever it lies): config, config.worktree,
  // commondir, hooks/, info/, modules/, worktrees/, remotes/ and branches/ (names compared without
  // regard to case), the git folder itself (what is put into it keeps its name), and the private
  // folder's configuration. Read as a rule over every word, not per command or option: each
  // word, the value of each "--name=value", what follows each letter of a cluster of short options
  // ("-o.git/hooks") and the path of a pathspec after its magic is taken for a path, from the
  // working folder and from each folder between it and the tree (git reads some paths from the top
  // of the work tree), both as written (".." taken lexically) and as the kernel would land it
  // (links followed). The value of an option abbreviating --prefix is also read as a string put in
  // front of names ("--prefix=.gi" and a file "t/config"). git config may name a git folder's
  // config or config.worktree, since it writes there only settings the host has judged; fetch,
  // pull, push, ls-remote, remote, clone and config may name an existing git folder to read from.
  // The refusal: "Refusing git {subcommand}: {text} reaches the configuration and hooks of the git
  // repository folder {folder}, which workers' git commands cannot change while shell commands
  // need approval." A working folder in a git folder is refused too: "Refusing git {subcommand}:
  // its working folder {cwd} lies in the git repository folder {folder}, where workers' git
  // commands cannot run while shell commands need approval." By path, at the time of the check,
  // like git_folder_change_refusal: a link swapped in afterwards is met only by the kernel's
  // confinement.
  std::optional<std::string> control_file_refusal(std::span<const std::string> words,
                                                  std::string_view subcommand) const;

 private:
  WorkerGit() = default;
  // run, contained, starting in the folder `folder_fd` (beneath the tree); `ending`, when given,
  // learns how git ended; `layer`, when given, takes every write of the run (private_layer.h).
  // A check's own run (`check_run`, which only reads) goes on a layer that is then thrown away,
  // where the host has one; a worker's run never does, so what it did is always judged.
  Result<std::string> run_at(int folder_fd, const std::string& folder_path, const std::vector<std::string>& args,
                             Ending* ending = nullptr, const os::OverlayLayer* layer = nullptr,
                             bool check_run = false) const;
  // run on the private layer `layer`, or, where there is none (`no_layer` says why), read-only.
  Result<std::string> run_on_layer(PrivateLayer& layer, const std::vector<std::string>& args) const;
  Result<std::string> run_read_only(const std::vector<std::string>& args, const std::string& no_layer) const;
  // The folder git, run with these words, would rename as a whole (a source of git mv that is a
  // folder, the worktree of git worktree move); nullopt when it renames none.
  std::optional<std::string> folder_moved(const std::vector<std::string>& args) const;
  console::ChildWatch watch_;
  std::string cwd_;
  bool contained_ = false;
  std::filesystem::path tree_;
  os::UniqueFd cwd_fd_;
  os::UniqueFd tree_fd_;
  std::filesystem::path private_folder_;
  // Where the run's version of what the user changed meanwhile is kept ("git-kept-aside" in the
  // application's data folder).
  std::filesystem::path kept_;
  std::vector<std::string> home_aliases_;
};

// Says once on standard error, at start-up, when contained git cannot have a private layer on this
// host: "[git] Contained git may only read here: no private layer ({why})." or, without Landlock
// too, "[git] Contained git cannot run here: no private layer ({why}) and no Landlock ({why}).";
// with a layer but no Landlock, that contained git then rests on the settings and checks alone;
// nothing when all of it is there.
void report_git_containment();

#ifdef VELKOR_TEST_HOOKS
// Makes the configuration check's git end by `signal` as soon as it has started, in every folder
// whose path ends with `folder` ("" for all), so that tests can walk the check's failures; signal
// 0 stops it.
void set_configuration_check_fault(std::string folder, int signal);
#endif

}  // namespace velkor::git
