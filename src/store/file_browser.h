// The front end's read-only file browser: its starting folders, the protected system folders,
// how a path picked in a space's working folder is found, bounded folder listings, and bounded
// text previews and data URLs of files. Every answer is capped and says whether it was cut.
// Thread-safety: stateless; every call reads the file system afresh, so any thread may call any
// function at any time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::size_t kSystemListDefaultLimit = 1000;
inline constexpr std::size_t kWorkspaceListDefaultLimit = 600;
inline constexpr std::size_t kListMaxLimit = 2000;
inline constexpr std::size_t kTextPreviewDefaultBytes = 400000;
inline constexpr std::size_t kTextPreviewMaxBytes = 400000;
inline constexpr std::size_t kDataUrlDefaultBytes = 2000000;
inline constexpr std::size_t kDataUrlMaxBytes = 4000000;

// {"home": the home folder or null, "root": "/", "workspace": the payload's "workspaceRoot"
// trimmed, or null when it is missing, not a string or blank}. Never fails; the disk is not read.
Json system_roots(const Json& payload);

// True when the path is one of the protected system folders or lies below one: "/etc", "/usr",
// "/bin", "/sbin", "/system", "/private/etc", and on Linux also "/proc", "/sys" and "/dev" (the
// host's own environment, other processes' memory and raw devices are files there). ASCII letters
// compare without case; "\" counts as "/"; empty and "." components are ignored. Purely textual:
// callers pass a real path where the real location is to be judged.
bool is_protected_system_path(const std::filesystem::path& path);

// A numeric payload member written as a non-negative integer; anything else (absent, negative,
// fractional, text) is nothing.
std::optional<std::size_t> non_negative_integer_arg(const Json& payload, std::string_view key);

// The limit a caller asked for, with the defaults and caps applied: absent gives `fallback`, 0
// gives 1, anything above `cap` gives `cap`.
std::size_t effective_limit(std::optional<std::size_t> requested, std::size_t fallback, std::size_t cap);

// The real path of a folder or file the user picked for a space: "path" trimmed, a leading
// "file://" and a final line reference (":42", ":10-20") cut, then resolved by the worker path
// rules of a session rooted at the payload's "workspaceRoot"; when those refuse, an existing path
// taken as it is (or against the current folder) or joined to the raw "workspaceRoot" is accepted
// unless its joined text is protected. Errors: "Missing path", "Failed to resolve {}: {}" or the
// worker rules' text.
Result<std::filesystem::path> resolve_ui_browsable_path(const Json& payload);

// One folder as {"path", "parent", "entries": [{"name", "isDir", "size"}], "truncated"}: folders
// first, then by lower-cased name, cut to `limit` (at least 1) after sorting. A symbolic link is
// never a folder and has its own size. Errors: "Could not open {}: {}", "Not a directory.",
// "Could not read {}: {}", or the system's text alone when an item cannot be read.
Result<Json> list_directory_raw(const std::filesystem::path& folder, bool include_hidden, std::size_t limit);

// Whether a listed item is a folder, from the type the folder read gave it (`d_type`): a symbolic
// link is never a folder. Only where that type is unknown (DT_UNKNOWN, on file systems that do
// not keep it) is the item's own metadata read, links not followed; an item whose metadata cannot
// be read then is not a folder.
bool listed_item_is_folder(unsigned char type, int dir_fd, const char* name);

// "system.listDir": any existing folder by its real path; "includeHidden" and "limit" (default
// 1000, at most 2000). Errors: "Missing path.", "Failed to resolve {}: {}", or those of the listing.
Result<Json> list_system_directory(const Json& payload);

// "workspace.listDir": the folder that resolve_ui_browsable_path finds, hidden items never
// listed, "limit" default 600, at most 2000.
Result<Json> list_workspace_directory(const Json& payload);

// Previews. Each finds the file, refuses it when its real path is protected ("This system path is
// protected and cannot be opened.") or when it is not a regular file ("Select a file to preview,
// not a folder.", decided before anything is opened, so a pipe or device never blocks), then reads
// at most limit + 1 bytes once. "truncated" is true when more than the limit was there.

// "system.readFile": {"content", "truncated"}; "path" may carry "file://"; "maxBytes" default and
// cap 400000. Errors also "Missing file path" and "This binary file cannot be shown as text.".
Result<Json> read_system_file_text(const Json& payload);
// "system.readDataUrl": {"dataUrl", "mimeType", "truncated"}; "maxBytes" default 2000000, cap
// 4000000. Errors also "Missing path.".
Result<Json> read_system_file_data_url(const Json& payload);
// "workspace.readFile": as resolve_ui_browsable_path, with "Missing file path".
Result<Json> read_workspace_file_preview(const Json& payload);
// "workspace.readDataUrl": as resolve_ui_browsable_path.
Result<Json> read_workspace_file_data_url(const Json& payload);

// The MIME type an image file is shown with, from its extension (ASCII case ignored): png, jpg,
// jpeg, gif, webp, svg, bmp, ico; everything else, no extension (a leading dot alone is none) and
// an extension that is not UTF-8 give "application/octet-stream". The file is not opened.
std::string guess_image_mime_type(const std::filesystem::path& path);

}  // namespace velkor::store
