// The worker tool "patch.apply": a unified diff applied to the worker's working folder by git,
// after the file names of its header lines have been screened, git has checked it, and it is known
// to change at least one file there.
// Thread-safety: stateless apart from a counter that keeps temporary file names apart; calls may
// run at once (two patches on one folder are not coordinated). Each call blocks until git exits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

Result<Json> patch_apply_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                              const Json& args, const Json& session);

// The first file name in the diff's "+++ b/", "--- a/" and "diff --git a/" header lines, and its
// "rename from/to" and "copy from/to" lines, that is absolute, steps up with "../" or names a drive
// (":/"), backslashes read as slashes; answered trimmed, as written. Other lines are not looked at.
std::optional<std::string> disallowed_patch_path(std::string_view patch);

// The refusal (git_folder_change_refusal's text) of the first file name of those lines that, read
// from the working folder `cwd` or any folder above it, lies in a git repository's own folder;
// git itself refuses names in ".git" folders but not in one a ".git" file names elsewhere. Then
// git_folder_result_refusal's of what the patch's files, all at once, would make of the folders
// they land in, read from each of those folders that lies within the worker's roots (`session`):
// a patch does not tell here what a file holds or whether it is a link, so each is taken as the
// one that would make a git folder.
std::optional<std::string> patch_git_folder_refusal(std::string_view patch, const std::filesystem::path& cwd,
                                                    const Json& session);

}  // namespace velkor::worker
