// Agent states: one opaque JSON document per agent, "{agentId}.json" in the runtime folder
// "agents", saved whole by the front end's agent engine so that an agent survives a restart. The
// host looks only at "status" (to list agents at work) and "history" (an agent's log).
// Thread-safety: any thread, no lock: every save replaces the whole file by rename, so a reader
// sees a state from before or after a concurrent save, never half of one.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::string_view kAgentsFolder = "agents";

// The agent's state file; creates the folder. An id that would name a file outside the folder
// is refused with "Invalid agentId.".
Result<std::filesystem::path> agent_state_path(const app::App& app, std::string_view agent_id);

// Replaces the agent's stored state by `state` (any JSON value, null included), compact.
Result<void> write_agent_state(const app::App& app, std::string_view agent_id, const Json& state);

// The stored state; nullopt when the agent has none (no file, or a blank one).
Result<std::optional<Json>> read_agent_state(const app::App& app, std::string_view agent_id);

// True for the statuses of an agent at work: "active", "thinking", "waiting" and "idle" (exact).
bool is_active_agent_status(const Json& state);

// The stored states of the agents at work, in the folder listing's order. Only files whose
// extension is exactly "json" are read; a folder that cannot be listed gives []; one file that
// cannot be read or parsed fails the whole listing with the reader's error.
Result<Json> list_active_agent_states(const app::App& app);

}  // namespace velkor::store
