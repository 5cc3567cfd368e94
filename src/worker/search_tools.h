// The worker's search tools: content search ("fs.grep", "grep_text"), the combined content or
// name search ("fs.search") and the name search ("search_files") below a path in the worker's
// roots. Content searches run ripgrep when it is on PATH and walk the tree themselves when it is
// not; the walks compare texts after ICU's full Unicode lower-casing (root locale).
// Stateless: every call runs on its caller's thread, takes no lock and may run alongside any other
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// Largest file the tree walks read; a file of exactly this size is still read.
inline constexpr std::uintmax_t kSearchMaxFileBytes = 2 * 1024 * 1024;
// Entries a tree walk collects unless the call names its own cap.
inline constexpr std::size_t kSearchDefaultLimit = 80;

// The full argument vector ripgrep is started with for one search: fixed options, the folders it
// never enters at any depth, the host's own trees below the root as anchored exclusions, then the
// search text as the value of "-e" and the root after "--", so no search text is ever taken as an
// option. `excluded_below_root` are paths relative to the root.
// `target` takes the root's place after "--" when given (a name relative to ripgrep's folder).
std::vector<std::string> ripgrep_command_line(const std::filesystem::path& root, std::string_view text,
                                              const std::vector<std::filesystem::path>& excluded_below_root = {},
                                              const std::string& target = {});

// Runs ripgrep over the root and answers its match lines ("path:line:text", trimmed, blank lines
// dropped, lines inside the host's own trees dropped), or nullopt when "rg" is not on PATH.
// Exit status 1 is an empty list; exit status 2 with match lines still answers them. Errors:
// "Failed to run ripgrep: {}" and "ripgrep search failed[: {}]".
// `start_fd` is a descriptor of the root itself (O_PATH is enough): ripgrep searches that very
// folder or file, so a name on the way swapped for a link after the root was judged cannot send it
// elsewhere: it starts in a folder root and searches it by a relative name, and reads a file root
// as /proc/self/fd/N of a descriptor it inherits. The paths it prints are named from `root`.
Result<std::optional<std::vector<std::string>>> run_ripgrep_matches(const std::filesystem::path& root,
                                                                    std::string_view text, int start_fd);

// Depth-first walk of a folder, in listing order, appending the path of every regular file of at
// most kSearchMaxFileBytes whose valid UTF-8 content, Unicode lower-cased, contains the lower-cased
// text. Stops once `out` holds `limit` entries. Never enters skip-listed folders, folder links or
// the host's own trees, and never opens anything but regular files (no link is read through).
// Unreadable folders and files are passed over silently.
// `folder_fd` as for search_file_names_limited.
void grep_files_limited(const std::filesystem::path& folder, std::string_view text, std::vector<std::string>& out,
                        std::size_t limit, int folder_fd = -1);

// Depth-first walk of a folder, in listing order, appending the path of every entry (of any kind)
// whose valid UTF-8 name, Unicode lower-cased, contains the lower-cased text. A skip-listed folder
// can be listed but is never entered; links are listed but never entered; the host's own trees are
// neither listed nor entered. Stops once `out` holds `limit` entries. With `folder_fd` (a
// descriptor of that folder, O_PATH is enough) the walk starts from it rather than by path, so a
// folder on the way swapped for a link after the folder was judged cannot move the walk elsewhere;
// `folder` then only names the entries.
void search_file_names_limited(const std::filesystem::path& folder, std::string_view text,
                               std::vector<std::string>& out, std::size_t limit, int folder_fd = -1);

// True when the path's final component is one of the folders a walk never enters (".git",
// "node_modules", "build", ... compared ignoring ASCII case). A path without a final component, or
// whose final component is not valid UTF-8, is not skipped.
bool should_skip_workspace_dir(const std::filesystem::path& path);

// The tool handlers, as the executor's table calls them. fs_grep_tool serves both "fs.grep" and
// "grep_text".
Result<Json> fs_grep_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                          const Json& session);
Result<Json> fs_search_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                            const Json& session);
Result<Json> search_files_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                               const Json& args, const Json& session);

}  // namespace velkor::worker
