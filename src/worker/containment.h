// Path containment for workers: the path rules of policy/path_rules.h applied to a worker session,
// whose "workspaceRoot" names the workspace, plus the worker's own wording of a refused path and
// the working folder of the commands it runs.
// Stateless: every call reads the environment, the current folder and the file system afresh, so
// any thread may call any function at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "policy/path_rules.h"

namespace velkor::worker {

// The session's "workspaceRoot", trimmed, unless it is not a string or its trimmed text is empty,
// "null" or "undefined". Never fails.
std::optional<std::filesystem::path> resolve_workspace_root_path(const Json& session);

// The roots the session's paths are judged against.
policy::PathRoots session_path_roots(const Json& session);

// The policy path rules for the session's roots (policy::resolve_path and its neighbours).
Result<std::filesystem::path> resolve_worker_path(const Json& session, std::string_view raw);
Result<void> ensure_canonical_worker_path_in_workspace(const Json& session, const std::filesystem::path& real_path);
Result<void> ensure_new_worker_path_parent_in_workspace(const Json& session, const std::filesystem::path& path);
Result<std::filesystem::path> canonicalize_existing_worker_path(const Json& session, std::string_view raw);
Result<std::filesystem::path> canonicalize_target_worker_path(const Json& session, std::string_view raw);
Result<policy::RootedPath> root_worker_path(const Json& session, const std::filesystem::path& path);

// The resolved path of a file a tool is about to write, refused with "Write target must include a
// file name: {path}" when it ends in no name a file can have ("/", "/a/.."). Its folder is not
// checked here.
Result<std::filesystem::path> resolve_worker_write_target(const Json& session, std::string_view raw);

// As canonicalize_existing_worker_path, with a failure worded "{label} is not accessible: {error}".
// Callers use the labels "Requested path", "Source path" and "Working directory".
Result<std::filesystem::path> ensure_existing_path_is_usable(const Json& session, std::string_view raw,
                                                             std::string_view label);

// As canonicalize_target_worker_path, with a failure worded "Destination path is not accessible: {}".
Result<std::filesystem::path> ensure_target_path_is_usable(const Json& session, std::string_view raw);

// The working folder of a terminal, git or patch command: the tool's "cwd" argument checked as an
// existing worker path, else the workspace root's real path when it exists, else the home folder's
// real path. The text holds the path's bytes unchanged.
Result<std::string> resolve_session_cwd(const Json& session, const Json& args);

}  // namespace velkor::worker
