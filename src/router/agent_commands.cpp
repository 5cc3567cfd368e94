// The front end's agent engine keeps each agent's state on the host: save and load it whole,
// hand back its log, and list the agents still at work.
#include <vector>

#include "router/handlers.h"
#include "store/agent_states.h"
#include "store/host_helpers.h"
#include "store/memory_bank.h"

namespace velkor::router {
namespace {

Result<std::string> agent_id_arg(const Json& payload) {
  auto id = store::value_as_string(payload, "agentId");
  if (!id) return err("Missing agentId.");
  return std::move(*id);
}

}  // namespace

// The state file keeps "memories" exactly as sent; the memory bank receives them screened. The
// state is what the agent needs to resume, so a memory bank that cannot take the memories does not
// fail the save.
Result<Json> agent_save_state(app::App& app, const Json& payload) {
  TRY(const std::string agent_id, agent_id_arg(payload));
  const Json* state = json_member(payload, "state");
  if (state == nullptr) return err("Missing agent state.");
  TRY_VOID(store::write_agent_state(app, agent_id, *state));
  if (const Json* memories = json_member(*state, "memories"); memories != nullptr && memories->is_array()) {
    std::vector<Json> screened;
    screened.reserve(memories->size());
    for (const Json& entry : *memories) screened.push_back(store::quarantine_memory_entry(entry));
    (void)store::merge_memory_bank(app, screened);
  }
  return Json{{"ok", true}};
}

Result<Json> agent_load_state(app::App& app, const Json& payload) {
  TRY(const std::string agent_id, agent_id_arg(payload));
  TRY(auto state, store::read_agent_state(app, agent_id));
  return state ? std::move(*state) : Json(nullptr);
}

Result<Json> agent_get_logs(app::App& app, const Json& payload) {
  TRY(const std::string agent_id, agent_id_arg(payload));
  TRY(auto state, store::read_agent_state(app, agent_id));
  const Json* history = state ? json_member(*state, "history") : nullptr;
  return history != nullptr ? *history : Json::array();
}

Result<Json> agent_list_active(app::App& app, const Json&) { return store::list_active_agent_states(app); }

}  // namespace velkor::router
