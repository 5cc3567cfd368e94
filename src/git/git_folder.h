// The one test of "is this a git folder", the same as git's own, used everywhere the host asks:
// the check after a contained run, the file tools, the read-only binds and the searches.
// Thread-safety: stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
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

// Where a repository keeps its files, as git finds them from one folder: its git folder (the
// folder itself, or the one its ".git" file names) and its common folder (the one the git
// folder's commondir names, which holds the shared config, objects and refs; else the git folder).
struct GitDirs {
  std::filesystem::path git_folder;
  std::filesystem::path common_folder;
};

// How the resolver reads a folder: the bytes of its entry `name` (".git" or "commondir") at
// `folder` (a path as the resolver's caller gave it, joined), or nullopt when there is none that
// git reads (missing, not a regular file, unreadable).
using GitDirReader = std::function<std::optional<std::string>(const std::filesystem::path& folder, const char* name)>;

// How the resolver joins a path git reads to the folder it was read in.
enum class GitDirPaths {
  // As the kernel resolves it: an absolute path as it is, a relative one joined to the folder's
  // path unresolved, so that ".." is taken after the links before it are followed, as git's
  // realpath takes it. `folder` may be relative to a descriptor the caller opens the answers at.
  kKernel,
  // By names from the tree's top (`folder` too, "" for the top): ".." taken against the names
  // before it, an absolute path only beneath `tree`; a path that leads out of the tree is none.
  kBeneathTree,
};

// The one resolver of "where is this folder's common folder and git folder", called by the layer,
// the judge, the sandbox, the checks before a run and the file tools, each with its own reader.
// From `folder`: with `follow_dot_git` it is a work tree's top, whose ".git" file "gitdir: {path}"
// names the git folder (relative to `folder`), else whose ".git" is it; without, `folder` is it. Then the git folder's
// commondir, as git takes its text (trailing newlines dropped, up to a NUL; relative to the git folder, or absolute),
// names the common folder; without one, the git folder is it. nullopt when either text is one git could not read
// (empty, too long), or, beneath a tree, leads out of it.
std::optional<GitDirs> resolve_git_dirs(const std::filesystem::path& folder, const GitDirReader& read,
                                        GitDirPaths paths, const std::filesystem::path& tree = {},
                                        bool follow_dot_git = false);

// The reader of resolve_git_dirs (kKernel) on the disk: each folder opened at `base_fd` by its
// path (links followed, as git follows them), its entry read up to what git reads of a commondir,
// through a link of its own only with `follow_entry_links`.
GitDirReader git_dir_reader(int base_fd, bool follow_entry_links);

// resolve_git_dirs (kBeneathTree) for a git folder whose commondir text is `named` (nullopt: it has
// none): the common folder's names from the tree's top, or nullopt. Also the rule by which the
// judge joins a path from a git folder's top to the folder ("../../config").
std::optional<std::string> common_folder_from(std::string_view folder, std::string_view named,
                                              const std::filesystem::path& tree);

// The regular file `name` of the folder held by `folder_fd`, never through a link: up to `limit`
// + 1 bytes (more than `limit` means the file is larger); nullopt when it is missing, no regular
// file, or cannot be read. Opened without blocking, so a pipe put there answers at once.
std::optional<std::string> read_entry_text(int folder_fd, const char* name, std::size_t limit);

// The folder a ".git" entry of the folder held by `folder_fd` names, when ".git" is a regular file
// (never through a link) of the form "gitdir: {path}" (the path as written, trailing newlines
// dropped; relative to that folder when not absolute).
std::optional<std::string> dot_git_file(int folder_fd);

}  // namespace velkor::git
