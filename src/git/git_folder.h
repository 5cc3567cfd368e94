// The one test of "is this a git folder", the same as git's own, used everywhere the host asks:
// the check after a contained run, the file tools, the read-only binds and the searches.
// Thread-safety: stateless; any thread.
#pragma once

#include <optional>
#include <string>

namespace velkor::git {

// What git would take the folder held by `folder_fd` for, by what it holds (never through a link
// of the tree): a git folder when it has HEAD (a file or a link) and, here or in the folder its
// "commondir" file names, a folder "objects/" and a folder "refs/" (git's own test; "config" is
// not needed). A folder holding a ".git" file ("gitdir: {path}") is a work tree whose git folder
// is the one named; `dot_git_file` answers that name when asked. A failure to read counts as not
// a git folder.
bool is_git_folder(int folder_fd);

// The folder a ".git" entry of the folder held by `folder_fd` names, when ".git" is a file of the
// form "gitdir: {path}" (the path as written, relative to that folder when not absolute).
std::optional<std::string> dot_git_file(int folder_fd);

}  // namespace velkor::git
