/*
 * Turns one tool call into a document file: the requested path is checked, its folder is made, and
 * the path canonicalized after that is checked again and handed to the generator.
 */
#include "worker/document_tool.h"

#include <filesystem>

#include "common/text.h"
#include "document_artifacts/document_artifact.h"
#include "git/worker_git.h"
#include "policy/path_rules.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/file_tools.h"
#include "worker/tool_args.h"

namespace velkor::worker {

namespace fs = std::filesystem;

Result<Json> create_document_tool(app::App& app, const std::string&, const std::string&, const Json& args,
                                  const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const fs::path resolved, resolve_worker_path(session, raw));
  TRY_VOID(ensure_worker_may_write(app, session, resolved));
  const fs::path tidied = policy::tidy_path(resolved);
  // A bare root such as "/" has no relative part, so it ends here, before any folder is made.
  if (!tidied.has_relative_path() || tidied.filename() == "..") {
    return err("Document artifact target must include a file name: " + utf8_lossy(resolved.native()));
  }
  if (!tidied.has_parent_path() || tidied.parent_path() == tidied) {
    return err("Document artifact target must have a parent directory: " + utf8_lossy(resolved.native()));
  }
  TRY_VOID(ensure_new_worker_path_parent_in_workspace(session, resolved));
  // Asked before the folders are made, so a target refused here leaves no new folders behind.
  if (auto refused = git::git_folder_change_refusal(tidied)) return err(std::move(*refused));
  TRY_VOID(make_parent_folders(app, session, tidied.parent_path()));
  // Worked out again from the raw text once the parent folder exists; the checks below then judge
  // the very path the generator receives.
  TRY(const fs::path target, canonicalize_target_worker_path(session, raw));
  TRY_VOID(ensure_worker_may_change(app, session, target));
  // Inside a repository's own folder only git's commands write.
  if (auto refused = git::git_folder_change_refusal(target)) return err(std::move(*refused));
  return document_artifacts::create_document_artifact(args, target);
}

}  // namespace velkor::worker
