// The rule over a contained git's words that refuses early, with a clear text, a command whose
// paths reach a git folder's configuration and hooks (control_file_refusal), and the
// file tools' rule that leaves every repository's own folder to git. Thread-safety: stateless; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_folder.h"

namespace velkor::git {

// Why the worker's file tools may not create, change, rename or remove the entry at the absolute
// path `path`: it is, or lies inside, a folder named ".git" (in any case), or a folder git takes
// for a repository's own folder wherever it lies (is_git_folder). The text:
// "Refusing to change {path}: {folder} is a git repository's own folder, which only git's
// commands change." nullopt when the path is in no such folder. By path, as things are now; what
// a change would make is git_folder_result_refusal's to judge.
std::optional<std::string> git_folder_change_refusal(const std::filesystem::path& path);

// A change the file tools are about to make, described for judging its result before it is made.
struct ToolChange {
  std::filesystem::path shown;  // the path the tool changes, for the text
  int root_fd = -1;             // the root that holds the change (the workspace), opened
  std::filesystem::path root;   // its real path
  // Whether the root is the workspace, whose tree is searched for folders the change completes
  // through their commondir. Any other root (the home or temporary folder around a change outside
  // the workspace) is never walked: a change there is judged by its own folders and those above it.
  bool workspace = false;
  // The folders, beneath the root, whose entries the change sets, and what those entries become
  // (EntryAfter names each folder by identity).
  std::vector<std::filesystem::path> folders;
  std::vector<EntryAfter> after;
  // A folder the change moves: where it is now, beneath the root `moved_root_fd` (its real path
  // `moved_root`; the change's own root when unset), and where it lands, beneath the change's root.
  int moved_root_fd = -1;
  std::filesystem::path moved_root;
  std::optional<std::filesystem::path> moved_from;
  std::optional<std::filesystem::path> moved_to;
};

// Why the change may not be made: its result would make a folder a git folder (is_git_folder),
// whatever the order of the writes that led there. Judged are the changed folders as they would
// be, and each folder above them up to the root; in the workspace, every folder of its tree whose
// commondir names one of them, when the change gives it objects or refs (a folder the host may
// not even search is passed over: the user's git, run by the same user, cannot read it either);
// and a moved folder with the folders inside it at their new place (one holding a valid HEAD and a
// commondir that is no git folder now would be judged again there, so it is refused), with every
// folder of the workspace whose commondir names a place in the moved folder's way. The texts:
// "Refusing to change {path}: {folder} would become a git repository's own folder, which only
// git's commands make.", the existing form for a folder that already is one, and "Refusing to
// change {path}: what it would make of the folders around it could not all be judged ({why})."
// when a search cannot finish (walk_tree's reasons). nullopt: the change may be made.
std::optional<std::string> git_folder_result_refusal(const ToolChange& change);

// Where a contained git runs: its working folder's real path, the workspace tree's, and its
// private folder.
struct ContainedPlace {
  std::string cwd;
  std::filesystem::path tree;
  std::filesystem::path private_folder;
};

// WorkerGit::control_file_refusal's rule over the words of a git run at `place` (worker_git.h says
// what it refuses, and its texts).
std::optional<std::string> control_file_refusal(std::span<const std::string> words, std::string_view subcommand,
                                                const ContainedPlace& place);

}  // namespace velkor::git
