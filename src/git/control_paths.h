// The rule over a contained git's words that refuses early, with a clear text, a command whose
// paths reach a git folder's configuration and hooks (WorkerGit::control_file_refusal), and the
// file tools' rule that leaves every repository's own folder to git. Thread-safety: stateless; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velkor::git {

// Why the worker's file tools may not create, change, rename or remove the entry at the absolute
// path `path`: it is, or lies inside, a folder named ".git" (in any case), or a folder git takes
// for a repository's own folder wherever it lies (HEAD with objects and refs, or with commondir:
// a folder that a ".git" file, --separate-git-dir or a linked worktree names). The text:
// "Refusing to change {path}: {folder} is a git repository's own folder, which only git's
// commands change." nullopt when the path is in no such folder. By path, so it is a second line:
// what keeps git from running a program is the kernel's confinement of git itself.
std::optional<std::string> git_folder_change_refusal(const std::filesystem::path& path);

}  // namespace velkor::git
