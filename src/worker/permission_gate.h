// The permission gate: whether an action of a permission group may run now. Worker tool calls go
// through it by tool name; the MCP client, browser automation and some router commands ask it for
// a group directly before their privileged actions. Every check reads the settings and the
// permissions document afresh, so the front end's changes apply to the next check.
// Thread-safety: stateless; any thread may call it.
#pragma once

#include <string_view>

#include "app/app.h"
#include "common/result.h"

namespace velkor::worker {

// The permission group key a worker tool belongs to (exact, case-sensitive name), or an empty view
// for tools that are not gated.
std::string_view worker_tool_permission_group(std::string_view tool_name);

// Passes when global auto-approve is on or the group is "granted". Otherwise refuses with a text
// opening with `label`: "{label} is denied in desktop permissions.", "{label} is set to Ask first.
// Grant the permission in Settings before retrying." or "{label} is not configured with a valid
// desktop permission state." (missing group, any other value or type). A failure to read or
// restore the permissions document is answered as it is.
Result<void> require_permission_not_denied(const app::App& app, std::string_view group_key, std::string_view label);

// Checks the group the tool belongs to; a tool without a group passes unchecked.
Result<void> ensure_worker_tool_permission(const app::App& app, std::string_view tool_name);

// True only when the settings' "globalAutoApprove" is the JSON value true. A failure to read the
// settings counts as off.
bool global_auto_approve_enabled(const app::App& app);

}  // namespace velkor::worker
