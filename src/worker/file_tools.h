// The file tools of workers: read, list, write, edit, move and delete files inside the worker's
// allowed roots, each path judged again through the containment checks and then used only through
// descriptors opened beneath its root, so a folder swapped for a link meanwhile is refused.
// Thread-safety: stateless handlers that run on the executor's calling thread and take no lock;
// two calls editing one file at once are not serialised (the last write wins, atomically).
#pragma once

#include <filesystem>
#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "os/unique_fd.h"
#include "policy/path_rules.h"

namespace velkor::worker {

// Whether the worker may create, change, rename or remove the entry at `path` (absolute; its
// folder is resolved, its final name is the entry itself): always while shell commands run
// without asking; otherwise as policy::write_without_shell_refusal judges it, whose texts it
// answers. Reads are never judged here.
Result<void> ensure_worker_may_change(const app::App& app, const Json& session, const std::filesystem::path& path);

// ensure_worker_may_change for a file about to be written at the absolute path `path`, judged
// where the write lands (a link at its end followed, as the write would), before any folder is
// made for it.
Result<void> ensure_worker_may_write(const app::App& app, const Json& session, const std::filesystem::path& path);

// Where what a change makes of the folders around it is judged (git::ToolChange's root): the
// workspace, opened beneath the root `rooted` holds, when the changed folder (`folder`, beneath
// that root) lies in it; else that root itself, held again, whose tree is never searched.
// `folder` is answered beneath the tree. Fails with the path-changed text when a link has taken
// the workspace's place, "Failed to open the workspace {path}: {error}" or "Failed to hold {root}:
// {error}".
struct ChangeTree {
  os::UniqueFd fd;
  std::filesystem::path path;    // its real path
  std::filesystem::path folder;  // the changed folder, beneath it
  bool workspace = false;
};
Result<ChangeTree> change_tree(const Json& session, const policy::RootedPath& rooted,
                               const std::filesystem::path& folder);

// Makes the missing folders of the absolute folder path `folder` as create_directories would
// (0777 less the umask), downwards from the real path of its nearest existing ancestor, which the
// caller has judged inside the worker's roots; no link is followed on the way. The first folder
// made is judged by ensure_worker_may_change first. Fails with its refusal, with
// "Failed to create parent dir: {}" and the system's reason, or the path-changed text.
Result<void> make_parent_folders(const app::App& app, const Json& session, const std::filesystem::path& folder);

// Every handler has the executor's WorkerToolHandler shape and answers a WorkerToolResult or an
// error text. The executor's gate and path pre-check have run before any of them.

// "fs.read": the whole text or a window of numbered lines, cut to "max_bytes" at a character
// boundary, with {"endLine", "path", "startLine", "totalLines", "truncated"}.
Result<Json> fs_read_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                          const Json& session);
// "read_file": the whole text, uncut.
Result<Json> read_file_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                            const Json& session);
// "fs.list": the entries of a folder (or, with "recursive", of its tree without entering linked
// folders), at most "max_entries", with {"truncated"}.
Result<Json> fs_list_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                          const Json& session);
// "list_directory": every direct entry of a folder.
Result<Json> list_directory_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                 const Json& args, const Json& session);
// "fs.write" and "write_file": replaces the file by "content" atomically, creating missing parents.
Result<Json> write_file_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                             const Json& args, const Json& session);
// "fs.edit": replaces "old_string" by "new_string", once, everywhere ("replace_all") or exactly
// "expected_replacements" times.
Result<Json> fs_edit_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                          const Json& session);
// "edit_file": as "fs.edit" without "expected_replacements".
Result<Json> edit_file_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                            const Json& session);
// "move_path": one rename; a symbolic link is moved (or replaced) as the link itself. Refuses to
// move, or move onto, a protected folder or any folder holding one.
Result<Json> move_path_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                            const Json& session);
// "delete_path": removes a file, a link (never what it points to) or a folder with everything in
// it. Refuses a protected folder or any folder holding one.
Result<Json> delete_path_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                              const Json& args, const Json& session);

}  // namespace velkor::worker
