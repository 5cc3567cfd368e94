// Path rules for the paths that workers and the file browser name: every such path must lie inside
// the workspace, the home folder or the temporary folder, and outside the system trees and the
// application's own data and skill folders, both as written and after links are resolved. A judged
// path is then used only through a descriptor of its root (root_path), so a folder swapped for a
// link between the judgement and the use is refused, never followed.
// Stateless: every call reads the environment, the current folder and the file system afresh, so
// any thread may call any function at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "os/unique_fd.h"

namespace velkor::policy {

// The roots a path is judged against. Only the workspace folder differs from caller to caller; the
// home and temporary folders and the denied folders come from the environment on every call.
struct PathRoots {
  std::optional<std::filesystem::path> workspace_root;
};

// A folder named by an argument's text: the text trimmed, unless that is empty, "null" or
// "undefined" (a blank or serialised absent value), which name no folder. Never fails.
std::optional<std::filesystem::path> folder_from_text(std::string_view text);

// The path itself when absolute, else the process's current folder joined with it. Fails only when
// the current folder cannot be read: "Failed to determine current directory: {}".
Result<std::filesystem::path> resolve_path_from_current_dir(const std::filesystem::path& path);

// The folder relative paths are taken against: the workspace root made absolute, else the home
// folder. Neither canonicalised nor checked. Without either: "Worker session has no workspace
// folder and the user profile is unavailable."
Result<std::filesystem::path> default_root(const PathRoots& roots);

// Workspace root, home folder and temporary folder, in that order, each left out when it is missing
// or lies within a root already listed. Never empty.
std::vector<std::filesystem::path> allowed_roots(const PathRoots& roots);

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

// True when the path lies within at least one of the roots, as path_is_within judges it.
bool path_is_within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// True when the path's key is one of the system trees "/etc", "/usr", "/bin", "/sbin", "/system",
// "/private/etc" or lies beneath one of them.
bool is_denied_system_path(const std::filesystem::path& path);

// The application's own folders that a worker must never reach, even with file-system permission:
// the application data folder (runtime documents, sign-in session, memory bank), taken from
// XDG_DATA_HOME when it is absolute, else from the home folder's ".local/share", and the home
// folder's ".velkor/skills". Read from the environment on every call; folders that cannot be
// named (no home folder) are left out.
std::vector<std::filesystem::path> extra_denied_roots();

// True for the directory entries "." and "..", which a listing or a walk passes over.
bool is_dot_entry(const char* name);

// Where a path lands on the file system: the real path of its longest existing prefix, with every
// link on the way followed the way the kernel would, and the components that do not exist yet.
struct Landing {
  std::filesystem::path existing;
  std::filesystem::path missing;
  std::filesystem::path joined() const { return missing.empty() ? existing : existing / missing; }
};

// Walks the absolute path component by component as the kernel resolves it, following at most 40
// links (the kernel's own limit). When `met` is given, every directory entry the walk passes
// through is appended to it as it is met: each component's real folder joined with its name, link
// targets followed into, and below the first missing component the rest as written. A ".." below a
// missing folder cannot be judged (the kernel would refuse it, a lexical reading would guess), so
// it is refused with "Worker paths must stay inside the workspace."; a link that cannot be read, or
// one link too many, fails with "Failed to resolve {path}: {error}". On a failure `met` holds the
// entries met before it.
Result<Landing> resolve_landing(const std::filesystem::path& absolute,
                                std::vector<std::filesystem::path>* met = nullptr);

// Lexical admission of a raw path argument: trimmed; "", ".", "./", "null" and "undefined" give
// the default root; backslashes become "/"; "~" and "~/..." expand to the home folder; ".."
// components are refused ("Worker paths must stay inside the workspace."); a relative path is
// joined to the default root; a denied path or one outside every allowed root is refused with
// "Worker path is outside the workspace: {}". Nothing is read from the disk.
Result<std::filesystem::path> resolve_path(const PathRoots& roots, std::string_view raw);

// The real path (absolute, every link resolved) of an existing path, or
// "Failed to resolve {}: {}" with the path as given and the system error.
Result<std::filesystem::path> canonicalize_existing_path(const std::filesystem::path& path);

// Refuses a real path that is denied (system trees, or the extra denied roots as written or
// resolved) or lies within none of the allowed roots (each replaced by its real path when it has
// one): "Worker path is outside the workspace: {}".
Result<void> ensure_real_path_in_roots(const PathRoots& roots, const std::filesystem::path& real_path);

// Checks the real path of the nearest existing ancestor of a path that may not exist yet. Fails
// with the default root's error, "Path must have a parent: {}", "Path must have an existing
// parent: {}" or the real-path check's refusal.
Result<void> ensure_new_path_parent_in_roots(const PathRoots& roots, const std::filesystem::path& path);

// The real path of an existing path inside the allowed roots.
Result<std::filesystem::path> canonicalize_existing_path_in_roots(const PathRoots& roots, std::string_view raw);

// The real path of a path that may not exist yet: an existing path's real path; a symbolic link
// whose target does not exist is judged (and answered) by where it leads; otherwise the real path
// of the existing parent joined with the final name.
Result<std::filesystem::path> canonicalize_target_path_in_roots(const PathRoots& roots, std::string_view raw);

// A judged path held for use: a descriptor (O_PATH) of the outermost allowed root that holds it,
// and the path's components beneath that root. Every later open goes through platform's beneath
// opens from `root`, which follow no link and never leave it.
struct RootedPath {
  os::UniqueFd root;
  std::filesystem::path beneath;  // empty for the root itself
  std::filesystem::path path;     // the judged path, for messages
};

// Judges `path` (a real path, or a real folder joined with the name of a link in it) as
// ensure_real_path_in_roots does and opens the outermost allowed root holding it by its real path,
// no link followed. Fails with that refusal, with "The path changed while it was being opened; try
// again." when a link took the place of a folder on the way to the root, or with
// "Failed to resolve {root}: {error}".
Result<RootedPath> root_path(const PathRoots& roots, const std::filesystem::path& path);

// Why a worker whose shell commands need approval may not create, change, rename or remove the
// entry `path` (absolute; its folder is resolved as the kernel would, links followed, and its
// final name is the entry itself): without a shell, the file tools are the only way a worker
// writes, and a write outside the workspace could change what the user's shell or git runs (a
// shell's start-up file, git's configuration, a program on the PATH). The temporary folder stays
// writable. When the workspace or the temporary folder holds the home folder, the home folder's
// hidden entries (names beginning with ".") and everything in them are refused too, since that is
// where the user's programs keep their settings. Every root is compared by its real path. The
// texts: "Refusing to change {path}: while shell commands need approval, the file tools change
// nothing outside the workspace and the temporary folder." and "Refusing to change {path}: while
// shell commands need approval, the file tools change none of the home folder's hidden entries,
// where the user's programs keep their settings." nullopt: the change may be made.
std::optional<std::string> write_without_shell_refusal(const PathRoots& roots, const std::filesystem::path& path);

// The real path of a local file that an artifact command opens or reveals; remote addresses and
// app routes are refused. No root check.
Result<std::filesystem::path> canonicalize_existing_artifact_path(std::string_view raw);

}  // namespace velkor::policy
