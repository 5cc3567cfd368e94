// A contained git run's private layer over the workspace, where the host has private namespaces:
// git writes only to a layer of its own (os::OverlayLayer), in a folder of the host's that no
// worker's tool or git reaches, so the workspace holds none of the run's writes while it runs.
// Once every process of the run has ended, the host reads only the layer, which holds exactly what
// the run changed: the changes inside git folders are judged (judge.h), and when the judge lets
// them all stand they are applied to the workspace with every change outside them, by rename
// where the layer shares the workspace's file system, as one journalled transaction; the layer
// then goes, with whatever else is in it. The user's tree is never edited to undo anything: what
// is refused was never there.
// Thread-safety: one PrivateLayer per run, used by its thread; the runs of one workspace are one
// at a time, each holding the workspace's lock from before git starts until the layer is gone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/result.h"
#include "git/judge.h"
#include "os/namespaces.h"

namespace velkor::git {

// The most entries a layer may hold, and the deepest it may go, for its changes to be applied:
// beyond them nothing of the run is applied, and the answer says so.
inline constexpr std::size_t kMaxLayerEntries = 1000000;
inline constexpr std::size_t kMaxLayerDepth = 1000;

// What an apply did.
struct ApplyOutcome {
  // What was not applied, and why. With any entry that is not the user's (`users`), nothing was
  // applied (the judge's refusals). The user's own entries, left as the user made them, name in
  // `why` where the run's version is kept.
  std::vector<Refused> refused;
  // Set when a step failed: the apply stopped there. Says at which step and why, what had been
  // applied before it, and where the rest is kept.
  std::string stopped;
};

class PrivateLayer {
 public:
  // Takes the workspace's lock, and makes the layer's folders in `beside` (a folder of the host's
  // outside the tree and outside every folder the run may write: the runtime folder). An error
  // when this workspace cannot have a layer (a file system mounted beneath the tree, which a layer
  // would hide; `beside` lies within the tree; a file system without user extended attributes):
  // the run is then checked by the other means.
  // What the user changed while git ran or while its changes were applied stays, and the run's
  // version of it goes to `kept`/{the layer's name}/{its path} (`beside`/git-kept-aside without one).
  // The roles of the git folders there are (which folder is a repository's own, a linked
  // worktree's, a submodule's, and its common folder) are decided here, as the run begins, and held
  // by each folder's device and inode.
  static Result<PrivateLayer> make(int tree_fd, const std::filesystem::path& tree, const std::filesystem::path& beside,
                                   const std::filesystem::path& kept = {});

  PrivateLayer(PrivateLayer&& other) noexcept;
  PrivateLayer& operator=(PrivateLayer&&) = delete;
  PrivateLayer(const PrivateLayer&) = delete;
  PrivateLayer& operator=(const PrivateLayer&) = delete;
  // Removes the layer with everything in it, applied or not, and releases the workspace.
  ~PrivateLayer();

  // What the run's mount namespace mounts over the tree.
  const os::OverlayLayer& mount() const;

  // Once every process of the run has ended: reads the layer's changes, places each in its git
  // folder with the role and common folder that folder had when the run began (a folder that is a
  // git folder only after it must be the run's whole), has its git content planned
  // (plan_git_content), and judges them all together. One transaction: with any refusal nothing
  // is applied, and the answer names each. Otherwise the judged plan, with what it saw at each
  // target, is written to a journal beside the layer, made durable, and carried out (layer_apply.h)
  // objects first, then refs and the stash, then the index, then the rest of the git folders, then
  // the work tree. An entry the user changed while git ran, or changes before its step, stays the
  // user's, and the run's version is kept aside and named. The first step that fails stops the
  // apply: the journal and the layer stay for the next start (recover_left_layers), and the answer
  // says what was applied and where the rest is. A layer past kMaxLayerEntries or kMaxLayerDepth,
  // or one that cannot be read, applies nothing and answers one entry saying so. Called once.
  ApplyOutcome apply();

 private:
  struct State;
  explicit PrivateLayer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// At start-up, before any contained run, for every layer a killed host left in `runtime`: one
// whose journal was written is completed, each step checked as the running host checks it, so that
// what the user saved while no host ran stays (the run's version kept in `kept`/{its name}); then
// removed: "[git] The apply of a contained git run in {tree} that the host was stopped in was
// completed." One whose journal had become its "applied" note was applied whole: "... was
// completed before the host was stopped." One without a journal (the host was killed while git
// ran, or before its changes were judged) had nothing applied: what it wrote is moved to
// `kept`/{its name} for the user, and the layer removed; so is what is left of a journal's apply
// that cannot be completed (the workspace gone or replaced, a step that fails). Answers one line
// for each, to say on standard error: "[git] A contained git run in {tree} was stopped before its
// changes were judged; nothing of it was applied, and what it wrote is kept in {folder}." A layer
// that held nothing goes without a word.
std::vector<std::string> recover_left_layers(const std::filesystem::path& runtime, const std::filesystem::path& kept);

// recover_left_layers for the host's runtime folder, what is kept going to "git-interrupted" in
// the application's data folder, each line said on standard error; then the private folders a
// killed host left there are removed. Called once at start-up, before any contained run.
void recover_interrupted_git(app::App& app);

#ifdef VELKOR_TEST_HOOKS
// Makes each apply stop, as a killed host would, before its step `steps` (0: never), leaving the
// layer with its journal for recover_left_layers.
void stop_layer_applies_after(std::size_t steps);
#endif

}  // namespace velkor::git
