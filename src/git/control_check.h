// The check after every contained git run, which holds the promise that a worker's git leaves
// nothing in a repository for the user's own git to run: whatever road git took (links, ref
// names, marks files, patch contents), every git folder's control state is as it was, or differs
// only by settings on the allow-list. Thread-safety: one ControlCheck per run, used by its
// thread; contained runs in the same workspace are one at a time, each holding the workspace's
// lock from before git starts until what it changed has been put back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace velkor::git {

class ControlCheck {
 public:
  // Records the control state of every git folder beneath the tree held by `tree_fd` (its real
  // path `tree`): the ".git" folders of every folder there, folders a ".git" file names beneath
  // the tree, folders shaped as a bare repository, and within each its submodules' git folders
  // (modules/) and linked worktrees' (worktrees/). The state is each one's config,
  // config.worktree, commondir and gitdir, everything under hooks/, info/, remotes/ and branches/,
  // and objects/info/alternates and http-alternates: kind, mode, bytes (a link's target), and
  // whether each is there. Files are read beneath the tree, never through a link. `scratch` is a
  // private folder where copies of configuration files are read by git. A tree of more than
  // 100,000 folders is refused: "This workspace has too many folders to look through for its
  // repositories; git tools cannot run while shell commands need approval."
  static Result<ControlCheck> before(int tree_fd, const std::filesystem::path& tree,
                                     const std::filesystem::path& scratch);

  ControlCheck(ControlCheck&& other) noexcept;
  ControlCheck& operator=(ControlCheck&&) = delete;
  ControlCheck(const ControlCheck&) = delete;
  ControlCheck& operator=(const ControlCheck&) = delete;
  // Puts back what changed, when after() was never called (the run was cut short).
  ~ControlCheck();

  // Compares every git folder, those the run made included (against nothing), with what was
  // recorded, and puts back what a worker's git may not change: a control file that appeared is
  // removed, one that changed or went is written back as it was (bytes, mode, link target).
  // Configuration files are judged by their settings: a setting added, changed or removed that is
  // not on the allow-list (git_settings_allowed.h) is undone, the rest of the file kept as git
  // left it; one git cannot read, or left without any setting, is written back whole. Allowed
  // too: info/sparse-checkout (a list of patterns) and info/refs (the refs repack lists), a linked worktree's gitdir
  // naming a place beneath the tree, and in a worktree's git folder the run made, its commondir "../..". A git folder
  // that is gone is left gone. The answer names each thing undone, its path from the tree's top
  // ("a/.git/hooks/pre-commit (new, removed)", ".git/config: core.hookspath (undone)"); empty when nothing was. Called
  // once.
  std::vector<std::string> after();

 private:
  struct State;
  explicit ControlCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velkor::git
