// The check after a contained git run where the run cannot have a private layer of its own (no
// user namespace): every git folder beneath the workspace is recorded whole before git starts,
// known by its device and inode as well as its path, and compared after git has ended with what
// it is now, wherever it went; the judge says what may stand, and the rest is undone on the
// user's tree: what the run added is moved aside to a folder the answer names, what it changed or
// removed is written back the way git writes (lock file, re-read, rename). Nothing of the user's
// is deleted. Thread-safety: one SnapshotCheck per run, used by its thread; contained runs in one
// workspace are one at a time, each holding the workspace's lock from before git starts until
// what it changed has been undone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "git/tree_walk.h"

namespace velkor::git {

// How far the walks before and after a run go before they fail closed.
struct SnapshotBounds {
  std::size_t max_depth = kMaxWalkDepth;
  std::size_t max_folders = kMaxWalkFolders;
};

class SnapshotCheck {
 public:
  // Walks the tree held by `tree_fd` (its real path `tree`) once and records every git folder
  // there (is_git_folder: a repository's ".git", a bare repository, linked worktrees' and
  // submodules' git folders, any git folder inside another) and every folder a ".git" file names
  // beneath the tree, each by identity and path, with every entry inside it: kind, mode, a
  // link's target, a file's bytes (its first kJudgedBytes), and each file's identity (inode,
  // size, times), which alone is kept for objects/. What the run adds and the check refuses is
  // moved aside into a fresh folder under `put_aside` ("{put_aside}/{time}-{n}/{git folder}/
  // {path}"). A walk that cannot finish refuses the run before git starts: "The repositories in
  // this workspace could not be looked through whole ({why}); git tools cannot run while shell
  // commands need approval."
  static Result<SnapshotCheck> before(int tree_fd, const std::filesystem::path& tree,
                                      const std::filesystem::path& put_aside, SnapshotBounds bounds = {});

  SnapshotCheck(SnapshotCheck&& other) noexcept;
  SnapshotCheck& operator=(SnapshotCheck&&) = delete;
  SnapshotCheck(const SnapshotCheck&) = delete;
  SnapshotCheck& operator=(const SnapshotCheck&) = delete;
  // Checks, when after() was never called (the run was cut short).
  ~SnapshotCheck();

  // Walks again and compares every git folder recorded (found again by identity, even when the
  // run moved it) and every git folder found now (those the run made, against nothing), judges
  // the changes (judge.h) and undoes those refused: an entry the run added is moved aside, one it
  // changed or removed is written back through "{name}.lock" (taken with O_EXCL: when it is
  // already there, that entry is not written and the answer says so), after reading the target
  // again under the lock. A folder's "config.lock" is held from the comparison on, so a git of
  // the user's that writes under it is not raced. The answer, "" when everything stood:
  // verdict_answer's text for `args`, each entry that could not be undone saying why ("...; it
  // could not be put back: {why}"). A walk that cannot finish fails closed: every entry of every
  // git folder recorded is put back (what was added moved aside) without a judge: "git
  // {subcommand} ran, but the repositories in this workspace could not be checked whole ({why});
  // every change git made to the repositories' own folders was put back[, what it added moved
  // aside to {folder}][; except: {path} ({why}); ...]." Called once.
  std::string after(const std::vector<std::string>& args);

 private:
  struct State;
  explicit SnapshotCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velkor::git
