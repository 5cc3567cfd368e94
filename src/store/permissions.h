// The permissions document "permissions.json": the ten permission groups with their gate labels,
// the all-granted default, the sanitiser that turns any JSON value into a complete document, and
// the reader that workers' permission checks and the front end go through.
// Thread-safety: any thread; read_permissions holds the document's path lock while it reads and,
// when it must, restores the document.
#pragma once

#include <array>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::string_view kPermissionsFileName = "permissions.json";

// The three states a group may hold, compared byte for byte.
inline constexpr std::string_view kPermissionGranted = "granted";
inline constexpr std::string_view kPermissionPrompt = "prompt";
inline constexpr std::string_view kPermissionDenied = "denied";

struct PermissionGroup {
  std::string_view key;
  // Opens every refusal the gate gives for this group; empty for the groups the gate never checks.
  std::string_view label;
};

// All ten groups, in ascending byte order of their keys (the order the document is written in).
inline constexpr std::array<PermissionGroup, 10> kPermissionGroups = {{
    {"browserAutomation", "Browser automation"},
    {"clipboard", ""},
    {"desktopInput", "Desktop input"},
    {"filesystem", "Filesystem access"},
    {"git", "Git access"},
    {"mcpServers", "MCP servers"},
    {"processControl", "Process control"},
    {"screenStream", ""},
    {"screenshot", "Screen capture"},
    {"shell", "Shell access"},
}};

// The group with that exact key, or nullptr.
const PermissionGroup* find_permission_group(std::string_view key);

// A fresh document with every group "granted". No file access.
Json permissions_default();

// A fresh document with every group "denied": what a damaged document is replaced by, so that
// damage can only narrow what workers may do, never widen it.
Json permissions_all_denied();

// A document with exactly the ten groups: each takes the input's value for its key when the input
// is an object holding one of the three states there, else "granted". Other keys are dropped.
// Never fails, whatever the input (null, an array, a string...).
Json sanitize_permissions(const Json& input);

// The stored document, as stored (not sanitised). A missing or blank document is created with the
// all-granted default and answered. A document that cannot be read or parsed is renamed to its
// backup name ("permissions.corrupt.{ms}.bak"), reported on standard error, and replaced by the
// all-denied document, which is answered. Errors: the runtime folder's or the write's.
Result<Json> read_permissions(const app::App& app);

// Replaces the stored document whole by `document` (pretty form). The caller sanitises.
Result<void> write_permissions(const app::App& app, const Json& document);

}  // namespace velkor::store
