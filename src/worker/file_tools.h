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

namespace velkor::worker {

// Makes the missing folders of the absolute folder path `folder` as create_directories would
// (0777 less the umask), downwards from the real path of its nearest existing ancestor, which the
// caller has judged inside the worker's roots; no link is followed on the way. Fails with
// "Failed to create parent dir: {}" and the system's reason, or the path-changed text.
Result<void> make_parent_folders(const Json& session, const std::filesystem::path& folder);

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
