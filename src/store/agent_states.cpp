#include "store/agent_states.h"

#include <string>
#include <system_error>

#include "store/documents.h"
#include "store/file_id.h"

namespace velkor::store {

Result<fs::path> agent_state_path(const app::App& app, std::string_view agent_id) {
  TRY_VOID(check_file_id(agent_id, "agentId"));
  TRY(fs::path dir, nested_dir(app, kAgentsFolder));
  return dir / (std::string(agent_id) + ".json");
}

Result<void> write_agent_state(const app::App& app, std::string_view agent_id, const Json& state) {
  TRY(const fs::path path, agent_state_path(app, agent_id));
  return write_json_compact(path, state);
}

Result<std::optional<Json>> read_agent_state(const app::App& app, std::string_view agent_id) {
  TRY(const fs::path path, agent_state_path(app, agent_id));
  return read_json(path);
}

bool is_active_agent_status(const Json& state) {
  const Json* status = json_member(state, "status");
  if (status == nullptr || !status->is_string()) return false;
  const auto& text = status->get_ref<const std::string&>();
  return text == "active" || text == "thinking" || text == "waiting" || text == "idle";
}

Result<Json> list_active_agent_states(const app::App& app) {
  TRY(const fs::path dir, nested_dir(app, kAgentsFolder));
  Json active = Json::array();
  // A folder that cannot be opened lists nothing; an entry the listing cannot produce ends the
  // walk with what was read so far.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The temporary files of writes in progress end in ".tmp", and ".json" alone has no
    // extension, so neither is read.
    if (it->path().extension() != ".json") continue;
    TRY(std::optional<Json> state, read_json(it->path()));
    if (state && is_active_agent_status(*state)) active.push_back(std::move(*state));
  }
  return active;
}

}  // namespace velkor::store
