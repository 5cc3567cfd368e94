/*
 * Holds a worker's paths to the folders its session allows, by turning the session JSON into
 * policy roots and passing each check to the policy functions. The ensure functions add a readable
 * prefix to a refusal. resolve_session_cwd builds on them to pick the folder a command runs in,
 * trying the argument, then the workspace, then the home folder.
 */
#include "worker/containment.h"

#include <utility>

#include "common/text.h"
#include "os/user_account.h"
#include "store/host_helpers.h"

namespace velkor::worker {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_workspace_root_path(const Json& session) {
  const Json* root = json_member(session, "workspaceRoot");
  if (root == nullptr || !root->is_string()) return std::nullopt;
  return policy::folder_from_text(root->get_ref<const std::string&>());
}

// Built afresh from the session on each call, so a check follows the session it was given and
// nothing is cached.
policy::PathRoots session_path_roots(const Json& session) { return {resolve_workspace_root_path(session)}; }

Result<fs::path> resolve_worker_path(const Json& session, std::string_view raw) {
  return policy::resolve_path(session_path_roots(session), raw);
}

Result<void> ensure_canonical_worker_path_in_workspace(const Json& session, const fs::path& real_path) {
  return policy::ensure_real_path_in_roots(session_path_roots(session), real_path);
}

Result<fs::path> resolve_worker_write_target(const Json& session, std::string_view raw) {
  TRY(fs::path resolved, resolve_worker_path(session, raw));
  const fs::path tidied = policy::tidy_path(resolved);
  // A path such as "/" has nothing after its root and so names no file; a last part of ".." names
  // a folder above. The tidied form serves this test only, and the caller gets the path as
  // resolved.
  if (!tidied.has_relative_path() || tidied.filename() == "..") {
    return err("Write target must include a file name: " + utf8_lossy(resolved.native()));
  }
  return resolved;
}

Result<void> ensure_new_worker_path_parent_in_workspace(const Json& session, const fs::path& path) {
  return policy::ensure_new_path_parent_in_roots(session_path_roots(session), path);
}

Result<fs::path> canonicalize_existing_worker_path(const Json& session, std::string_view raw) {
  return policy::canonicalize_existing_path_in_roots(session_path_roots(session), raw);
}

Result<fs::path> canonicalize_target_worker_path(const Json& session, std::string_view raw) {
  return policy::canonicalize_target_path_in_roots(session_path_roots(session), raw);
}

Result<policy::RootedPath> root_worker_path(const Json& session, const fs::path& path) {
  return policy::root_path(session_path_roots(session), path);
}

Result<fs::path> ensure_existing_path_is_usable(const Json& session, std::string_view raw, std::string_view label) {
  // The label opens the refusal: "Working directory" gives "Working directory is not accessible:
  // {why}".
  auto out = canonicalize_existing_worker_path(session, raw);
  if (!out) return err(std::string(label) + " is not accessible: " + out.error());
  return out;
}

Result<fs::path> ensure_target_path_is_usable(const Json& session, std::string_view raw) {
  auto out = canonicalize_target_worker_path(session, raw);
  if (!out) return err("Destination path is not accessible: " + out.error());
  return out;
}

Result<std::string> resolve_session_cwd(const Json& session, const Json& args) {
  if (auto raw = store::value_as_string(args, "cwd")) {
    // Text that yields no folder counts as no argument and falls through to the workspace. A
    // folder that is named but refused ends the call with its error, so a command never runs
    // quietly somewhere else.
    if (auto folder = policy::folder_from_text(*raw)) {
      TRY(const fs::path real, ensure_existing_path_is_usable(session, folder->native(), "Working directory"));
      return real.native();
    }
  }
  if (auto root = resolve_workspace_root_path(session)) {
    // A workspace folder that is gone is passed over in favour of the home folder.
    if (auto real = policy::canonicalize_existing_path(*root)) return real->native();
  }
  if (auto home = os::resolve_home_dir()) {
    // Nothing is left to fall back on after the home folder, so here a failure is an error, unlike
    // for the workspace above.
    auto real = policy::canonicalize_existing_path(fs::path(*home));
    if (!real) return err("Default workspace directory is not accessible: " + real.error());
    return real->native();
  }
  return err(
      "Worker session has no workspace root; terminal and git commands require a workspace folder or user "
      "profile.");
}

}  // namespace velkor::worker
