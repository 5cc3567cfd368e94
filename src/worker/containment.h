// Path containment for workers: every path a worker names, and the working folder of every command
// it runs, must lie inside the workspace, the home folder or the temporary folder, and outside the
// system trees and the application's own data and skill folders, both as written and after links
// are resolved. A judged path is then used only through a descriptor of its root (root_worker_path),
// so a folder swapped for a link between the judgement and the use is refused, never followed.
// Stateless: every call reads the environment, the current folder and the file system afresh, so
// any thread may call any function at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/unique_fd.h"

namespace velkor::worker {

// The session's "workspaceRoot", trimmed, unless it is not a string or its trimmed text is empty,
// "null" or "undefined". Never fails.
std::optional<std::filesystem::path> resolve_workspace_root_path(const Json& session);

// The path itself when absolute, else the process's current folder joined with it. Fails only when
// the current folder cannot be read: "Failed to determine current directory: {}".
Result<std::filesystem::path> resolve_path_from_current_dir(const std::filesystem::path& path);

// The folder relative worker paths are taken against: the workspace root made absolute, else the
// home folder. Neither canonicalised nor checked.
Result<std::filesystem::path> worker_default_root(const Json& session);

// Workspace root, home folder and temporary folder, in that order, each left out when it is missing
// or lies within a root already listed. Never empty.
std::vector<std::filesystem::path> worker_allowed_roots(const Json& session);

// The system temporary folder as this platform reports it: TMPDIR when set and not empty, else
// "/tmp". Not checked for existence.
std::filesystem::path system_temp_dir();

// The path without empty and "." components and without a trailing separator, so that its parent
// and final name are the ones the file system would use; ".." is kept as it is.
std::filesystem::path tidy_path(const std::filesystem::path& path);

// The comparison form of a path: its bytes with empty and "." components dropped and no trailing
// "/". Names are compared exactly, byte for byte, because the file system is case-sensitive. A
// path made only of separators yields the empty key.
std::string containment_key(const std::filesystem::path& path);

// True when the path is the root or lies beneath it, judged on keys; an empty key on either side
// answers false, so nothing lies within "/". Purely textual.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// True when the path's key is one of the system trees "/etc", "/usr", "/bin", "/sbin", "/system",
// "/private/etc" or lies beneath one of them.
bool is_denied_system_path(const std::filesystem::path& path);

// The application's own folders that a worker must never reach, even with file-system permission:
// the application data folder (runtime documents, sign-in session, memory bank), taken from
// XDG_DATA_HOME when it is absolute, else from the home folder's ".local/share", and the home
// folder's ".velkor/skills". Read from the environment on every call; folders that cannot be
// named (no home folder) are left out.
std::vector<std::filesystem::path> extra_denied_roots();

// Lexical admission of a raw path argument: trimmed; "", ".", "./", "null" and "undefined" give
// the default root; backslashes become "/"; "~" and "~/..." expand to the home folder; ".."
// components are refused ("Worker paths must stay inside the workspace."); a relative path is
// joined to the default root; a denied path or one outside every allowed root is refused with
// "Worker path is outside the workspace: {}". Nothing is read from the disk.
Result<std::filesystem::path> resolve_worker_path(const Json& session, std::string_view raw);

// The real path (absolute, every link resolved) of an existing path, or
// "Failed to resolve {}: {}" with the path as given and the system error.
Result<std::filesystem::path> canonicalize_existing_path(const std::filesystem::path& path);

// Refuses a real path that is denied (system trees, or the extra denied roots as written or
// resolved) or lies within none of the allowed roots (each replaced by its real path when it has
// one): "Worker path is outside the workspace: {}".
Result<void> ensure_canonical_worker_path_in_workspace(const Json& session, const std::filesystem::path& real_path);

// Checks the real path of the nearest existing ancestor of a path that may not exist yet. Fails
// with the default root's error, "Path must have a parent: {}", "Path must have an existing
// parent: {}" or the real-path check's refusal.
Result<void> ensure_new_worker_path_parent_in_workspace(const Json& session, const std::filesystem::path& path);

// The real path of an existing path inside the allowed roots.
Result<std::filesystem::path> canonicalize_existing_worker_path(const Json& session, std::string_view raw);

// The real path of a path that may not exist yet: an existing path's real path; a symbolic link
// whose target does not exist is judged (and answered) by where it leads; otherwise the real path
// of the existing parent joined with the final name.
Result<std::filesystem::path> canonicalize_target_worker_path(const Json& session, std::string_view raw);

// A judged path held for use: a descriptor (O_PATH) of the outermost allowed root that holds it,
// and the path's components beneath that root. Every later open goes through platform's beneath
// opens from `root`, which follow no link and never leave it.
struct RootedPath {
  platform::UniqueFd root;
  std::filesystem::path beneath;  // empty for the root itself
  std::filesystem::path path;     // the judged path, for messages
};

// Judges `path` (a real path, or a real folder joined with the name of a link in it) as
// ensure_canonical_worker_path_in_workspace does and opens the outermost allowed root holding it by
// its real path, no link followed. Fails with that refusal, with "The path changed while it was
// being opened; try again." when a link took the place of a folder on the way to the root, or with
// "Failed to resolve {root}: {error}".
Result<RootedPath> root_worker_path(const Json& session, const std::filesystem::path& path);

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

// The real path of a local file that an artifact command opens or reveals; remote addresses and
// app routes are refused. No root check.
Result<std::filesystem::path> canonicalize_existing_artifact_path(std::string_view raw);

}  // namespace velkor::worker
