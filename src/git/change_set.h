// What one contained git run changed in the git folders of a workspace, as either check reads it
// (the private layer's upper folder, or the snapshots before and after): the input of the judge.
// Plain data, filled by the mechanism and read by a pure function, so the judge is tested without
// a disk. Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::git {

// One entry of a git folder, as it was before the run or is after it.
struct Entry {
  enum class Type { kFile, kFolder, kLink, kOther };
  Type type = Type::kFile;
  std::uint32_t mode = 0;  // the permission bits (07777)
  // A file's bytes, or a link's target; empty for a folder. Only the first kJudgedBytes of a file
  // are read: `whole` is false when it holds more.
  std::string bytes;
  bool whole = true;
  // A file's whole size in bytes, also when only its start is read (an index is judged by the
  // entries its header counts against it). When 0, the size of `bytes` stands for it.
  std::uint64_t size = 0;
  // For a file named as a loose object (objects/??/ and the rest of its hash), which the mechanism
  // reads whole, however large: the hash of what it holds once inflated (hex, in the repository's
  // object format), or nullopt when it does not inflate to a git object.
  std::optional<std::string> object_id;
};

// The most bytes of one file the judge reads. Configuration, refs, todo lists and operation
// state are far smaller; an index is judged by its header, a pack by the rest of git.
inline constexpr std::size_t kJudgedBytes = 1 << 20;

// One path the run added, changed or removed, from its git folder's top ('/' between names).
struct Change {
  std::string path;
  std::optional<Entry> before;  // nullopt: it was not there
  std::optional<Entry> after;   // nullopt: it is gone
};

// The files git reads to open a repository, from its git folder's top (after_files below).
inline constexpr std::array<std::string_view, 5> kOpeningFiles = {"HEAD", "config", "config.worktree", "commondir",
                                                                  "index"};

// Every change the run made in one git folder: a repository's own folder (".git", a bare
// repository, the folder a ".git" file names), a linked worktree's (".git/worktrees/{name}") or a
// submodule's (".git/modules/{name}"). What changed inside a submodule's git folder is listed in
// that folder's own FolderChanges, never its parent's, which lists only the folders on the way to
// it ("modules", "modules/{name}"); a linked worktree's may be listed either way (its own, or the
// parent's "worktrees/{name}/..." paths, judged alike).
struct FolderChanges {
  std::string folder;          // from the workspace's top, '/' between names
  bool existed_before = true;  // false: the run made this git folder
  // The folder its commondir names (from the workspace's top), which holds the shared config,
  // objects and refs; the folder itself when it has none.
  std::string common_folder;
  std::vector<Change> changes;
  // The files git reads to open the repository, as they are after the run, with the run's changes
  // to this folder applied: HEAD, config, config.worktree, commondir, index (its first
  // kJudgedBytes), and the common folder's config when it is another folder. Keyed by their
  // path from this git folder's top ("HEAD", "config", "../../config"). A file missing here was
  // not there.
  std::vector<std::pair<std::string, Entry>> after_files;
  // The same files as they were before the run (empty when the folder is new).
  std::vector<std::pair<std::string, Entry>> before_files;
  // Remotes of this repository that an earlier contained run added, with the address they still
  // have (worker_remotes.h): they stay the worker's, with the allow-list's rules, while
  // every other remote that was there before the run is the user's and may not change.
  std::vector<std::string> worker_remotes;
};

struct ChangeSet {
  std::vector<FolderChanges> folders;
};

}  // namespace velkor::git
