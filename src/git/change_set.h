// What a contained git run changed inside git folders, as the judge reads it, and the judge's
// verdict on which of those changes may be kept. The check after a run (by its private layer or
// by snapshots) fills a ChangeSet and acts on the Verdict; the judge itself is pure: it reads only
// what it is given, never the disk. Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::git {

// One entry of a git folder, as it was before the run or as the run left it.
struct EntryState {
  enum class Kind { kMissing, kFile, kFolder, kLink, kOther };
  Kind kind = Kind::kMissing;
  std::uint32_t mode = 0;  // permission bits (07777)
  // A file's first bytes (at most judge_read_limit of its path), or a link's target.
  std::string bytes;
  // False when the file holds more than `bytes`.
  bool complete = true;
  std::uint64_t size = 0;
};

// One path inside a git folder that the run added, changed or removed. A folder the run made is
// one change (kFolder after, kMissing before) followed by changes for what it holds.
struct Change {
  std::string path;  // relative to the git folder, "/"-separated: "config", "refs/heads/main"
  EntryState before;
  EntryState after;
};

// The changes inside one git folder: a repository's own (".git", "a/.git", a bare "r.git"), a
// linked worktree's (".git/worktrees/w") or a submodule's (".git/modules/m").
struct FolderChanges {
  std::string folder;  // its path from the workspace tree's top, "/"-separated
  // False when the run made this git folder (or made a folder into one): judged against nothing.
  bool existed_before = true;
  // A linked worktree's git folder: what its commondir names, from the tree's top; empty for a
  // repository's own.
  std::string common_folder;
  std::vector<Change> changes;
};

struct ChangeSet {
  std::vector<FolderChanges> folders;
};

// What may be kept, change by change, in the same order as the ChangeSet.
struct Verdict {
  // keep[f][c]: whether folders[f].changes[c] may be kept.
  std::vector<std::vector<bool>> keep;
  // For the answer: each change not kept, named from the tree's top with why, as
  // ".git/hooks/pre-commit (new: a hook)" or ".git/config: core.bare (changed on an existing
  // repository)". Empty when everything is kept.
  std::vector<std::string> refused;
};

// How many bytes of the file at `path` (relative to its git folder) the judge needs to read.
// The reader fills EntryState::bytes with at most this many.
std::size_t judge_read_limit(std::string_view path);

// The judge: one pure function from what the run changed to what may be kept.
Verdict judge(const ChangeSet& changes);

}  // namespace velkor::git
