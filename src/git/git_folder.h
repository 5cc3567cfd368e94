// The one test of "is this a git folder", the same as git's own, used everywhere the host asks:
// the check after a contained run, the file tools, the read-only binds and the searches.
// Thread-safety: stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace velkor::git {

// Where a folder lies in a workspace the caller holds: the workspace's descriptor and real path,
// and the folder's path beneath it ("" for the top), reached without a link.
struct FolderInTree {
  int tree_fd = -1;
  std::filesystem::path tree;
  std::filesystem::path relative;
};

// What git would take the folder held by `folder_fd` (any descriptor of it, O_PATH too) for, by
// what it holds, as git's discovery decides (is_git_directory):
// - HEAD is a link whose target begins "refs/", or a regular file beginning "ref:", blanks, then
//   "refs/", or beginning with 40 hexadecimal digits (an object id);
// - and "objects" and "refs" are present here or, when the folder holds a "commondir" file, in the
//   folder it names (relative to this folder, or absolute; trailing newlines dropped). Present as
//   git's access(X_OK) finds them: a folder, or anything with an execute bit. A link there counts
//   as present without being followed: git would follow it, the host does not follow a worker's
//   link to answer, and a wrong "yes" only refuses a write or binds more read-only.
// "config" is not needed. A commondir that git cannot read (empty, not a regular file, not
// readable, a path longer than the system takes) makes git stop, so the folder is none.
// HEAD, commondir and objects/refs are never read through a link of the folder itself.
// Without `where`, commondir's folder is opened as git opens it (links followed, from this folder
// when relative), since git reads it so. With `where`, it is opened beneath the workspace, one name
// at a time, with ".." taken only over a folder that is no link (as git's realpath would resolve it
// then); a commondir that names a place outside the workspace or reaches it through a link (or is
// itself a link) cannot be judged there, and the folder is taken for a git folder (fails closed).
// Any other failure to read counts as not a git folder.
bool is_git_folder(int folder_fd);
bool is_git_folder(int folder_fd, const FolderInTree& where);

// An entry as a change would leave it, for judging the result of a change before it is made: the
// folder it lies in (by device and inode), its name, and what it would be.
struct EntryAfter {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  mode_t kind = 0;  // S_IFREG, S_IFDIR or S_IFLNK; 0 when the change leaves no entry there
  mode_t mode = 0;  // a regular file's permission bits
  // A regular file's first bytes (up to 64 KiB) or a link's target; nullopt when the change does
  // not tell (a patch), which is judged the way that makes a git folder.
  std::optional<std::string> text;
};

// is_git_folder of the folder as it would be once the entries `after` are as they say (in this
// folder, or in the folder its commondir names).
bool is_git_folder(int folder_fd, const FolderInTree& where, std::span<const EntryAfter> after);

// Whether the folder's HEAD is one git takes (as is_git_folder reads it), and where its commondir
// points beneath the workspace, by its names (".." taken against the names before it; "" the top):
// nullopt when it has none that git can read, or it names a place outside the workspace.
bool has_valid_head(int folder_fd);
std::optional<std::filesystem::path> common_dir_beneath(int folder_fd, const FolderInTree& where);

// The one rule of where a git folder's commondir leads, used by every reader of one (the layer,
// the judge, the sandbox, the file tools): from the git folder `folder` (its names from the
// tree's top, "" for the top), the path `named` as git takes a commondir's text (trailing newlines
// dropped, up to a NUL; relative to the folder, or absolute) ends at these names from the tree's
// top, ".." taken against the names before it. nullopt when git could not read it or it leads out
// of the tree (an absolute path outside `tree`; any absolute one when `tree` is empty).
std::optional<std::string> common_folder_from(std::string_view folder, std::string_view named,
                                              const std::filesystem::path& tree);

// Where the folder held by `folder_fd` at the path `folder_path` has its common folder, as git
// reads commondir there (never through a link of the folder's own): the path it names, from
// `folder_path` when relative; nullopt when it has none git can read.
std::optional<std::filesystem::path> common_dir_path(int folder_fd, const std::filesystem::path& folder_path);

// The regular file `name` of the folder held by `folder_fd`, never through a link: up to `limit`
// + 1 bytes (more than `limit` means the file is larger); nullopt when it is missing, no regular
// file, or cannot be read. Opened without blocking, so a pipe put there answers at once.
std::optional<std::string> read_entry_text(int folder_fd, const char* name, std::size_t limit);

// The path the folder's "commondir" names (never read through a link), as git takes it: trailing
// newlines dropped, up to a NUL; nullopt when it has none git can read.
std::optional<std::string> common_dir_named(int folder_fd);

// The folder a ".git" entry of the folder held by `folder_fd` names, when ".git" is a regular file
// (never through a link) of the form "gitdir: {path}" (the path as written, trailing newlines
// dropped; relative to that folder when not absolute).
std::optional<std::string> dot_git_file(int folder_fd);

}  // namespace velkor::git
