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

class PrivateLayer {
 public:
  // Takes the workspace's lock, and makes the layer's folders in `beside` (a folder of the host's
  // outside the tree and outside every folder the run may write: the runtime folder). An error
  // when this workspace cannot have a layer (a file system mounted beneath the tree, which a layer
  // would hide; `beside` lies within the tree; a file system without user extended attributes):
  // the run is then checked by the other means.
  static Result<PrivateLayer> make(int tree_fd, const std::filesystem::path& tree, const std::filesystem::path& beside);

  PrivateLayer(PrivateLayer&& other) noexcept;
  PrivateLayer& operator=(PrivateLayer&&) = delete;
  PrivateLayer(const PrivateLayer&) = delete;
  PrivateLayer& operator=(const PrivateLayer&) = delete;
  // Removes the layer with everything in it, applied or not, and releases the workspace.
  ~PrivateLayer();

  // What the run's mount namespace mounts over the tree.
  const os::OverlayLayer& mount() const;

  // Once every process of the run has ended: reads the layer's changes, places each in its git
  // folder with the role and common folder that folder had before the run (a folder that is a git
  // folder only after it must be the run's whole), has its git content planned
  // (plan_git_content), and judges them all together. One transaction: with any refusal nothing
  // is applied, and the answer names each. Otherwise the judged plan is written to a journal
  // beside the layer, made durable, and carried out objects first, then refs and the stash, then
  // the index, then the rest of the git folders, then the work tree, so that a host killed at any
  // step loses nothing and the next start completes it (recover_left_layers). A file or removal
  // whose place in the workspace changed since the run began (the user's own edit meanwhile) is
  // not applied: "it changed in the workspace while git ran"; nor is a file the run puts where
  // the user removed one meanwhile: "it was removed from the workspace while git ran". Answers
  // what was not applied, and why; a layer past kMaxLayerEntries or kMaxLayerDepth, or one that
  // cannot be read, applies nothing and answers one entry saying so. Called once.
  std::vector<Refused> apply();

 private:
  struct State;
  explicit PrivateLayer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// At start-up, before any contained run, for every layer a killed host left in `runtime`: one
// whose journal was written is completed (its judged plan carried out to the end, each step done
// once whatever was done before the kill), then removed. One without a journal (the host was killed
// while git ran, or before its changes were judged) had nothing applied: what it wrote is moved to
// `kept`/{its name} for the user, and the layer removed; so is what is left of a journal's apply
// that cannot be completed (the workspace gone or replaced). Answers one line for each, to say on
// standard error: "[git] A contained git run in {tree} was stopped before its changes were judged;
// nothing of it was applied, and what it wrote is kept in {folder}." A layer that held nothing goes
// without a word.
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
