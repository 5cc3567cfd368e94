#include "worker/git_guard.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "common/text.h"
#include "policy/path_rules.h"
#include "worker/containment.h"
#include "worker/permission_gate.h"
#include "worker/process_registry.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

// The tree a contained git may read and write: the workspace root's real path, when the working
// folder lies within it and it holds none of the application's own folders (its documents, among
// them the permissions, and the skills), which the worker must never reach.
Result<fs::path> contained_tree(const Json& session, const fs::path& cwd) {
  std::optional<fs::path> tree;
  if (const auto workspace = resolve_workspace_root_path(session)) {
    if (auto real = policy::canonicalize_existing_path(*workspace); real.ok()) tree = std::move(real).value();
  }
  if (!tree || !policy::path_is_within(cwd, *tree)) {
    return err("Working directory is not accessible: git tools run only inside the workspace" +
               std::string(git::kWhileShellNeedsApproval));
  }
  for (const auto& denied : policy::extra_denied_roots()) {
    const auto landing = policy::resolve_landing(denied);
    if (policy::path_is_within(denied, *tree) || (landing.ok() && policy::path_is_within(landing->joined(), *tree))) {
      return err("Working directory is not accessible: the workspace holds the application's own folder " +
                 utf8_lossy(denied.native()) + ", which git tools cannot reach" + git::kWhileShellNeedsApproval);
    }
  }
  return *tree;
}

}  // namespace

bool shell_runs_unasked(const app::App& app) {
  return require_permission_not_denied(app, "shell", "Shell access").ok();
}

Result<git::WorkerGit> open_worker_git(app::App& app, const std::string& worker_id, const Json& session,
                                       const Json& args) {
  git::WorkerGit::Place place;
  TRY(place.cwd, resolve_session_cwd(session, args));
  place.contained = !shell_runs_unasked(app);
  place.watch = worker_process_watch(worker_id);
  if (place.contained) {
    TRY(place.tree, contained_tree(session, fs::path(place.cwd)));
  }
  return git::WorkerGit::open(app, std::move(place));
}

}  // namespace velkor::worker
