/*
 * Turns a session record into the three things other code asks of it: the scope of processes to
 * stop, a state change at its end, and its JSON value. State changes and the JSON snapshot share
 * fields_mu, so a reader gets status, end time and exit code from the same moment.
 */
#include "console/console_session.h"

#include <climits>

#include "store/host_helpers.h"

namespace velkor::console {
namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

ProcessScope ConsoleSession::process_scope() const {
  ProcessScope scope;
  scope.terminal_id = id;
  // Ids 0 and 1 and ids that would turn negative as a pid_t leave the scope without a root; it
  // then carries just the terminal id.
  if (pid && *pid > 1 && *pid <= static_cast<std::uint32_t>(INT_MAX)) {
    // The child leads its own session, which every process on its terminal joins.
    scope.root = static_cast<pid_t>(*pid);
    scope.root_start_time = pid_start_time;
    scope.root_session = true;
  }
  return scope;
}

void ConsoleSession::kill_child() const { end_process_scopes({process_scope()}); }

void ConsoleSession::mark(std::string_view new_status, std::optional<std::int32_t> code, bool set_code) {
  std::lock_guard lock(fields_mu);
  status = std::string(new_status);
  ended_at = store::unix_millis_number();
  // With set_code false an earlier exit code stays; with it true, an empty code clears the field.
  if (set_code) exit_code = code;
}

Json console_session_value(const ConsoleSession& s) {
  Json v = Json::object();
  v["id"] = s.id;
  v["boardId"] = s.board_id;
  v["ownerAgentId"] = opt_json(s.owner_agent_id);
  v["title"] = s.title;
  v["cwd"] = opt_json(s.cwd);
  v["shell"] = s.shell;
  v["command"] = opt_json(s.command);
  v["pid"] = s.pid ? Json(*s.pid) : Json(nullptr);
  v["startedAt"] = s.started_at;
  {
    std::lock_guard lock(s.fields_mu);
    v["status"] = s.status;
    v["endedAt"] = s.ended_at ? Json(*s.ended_at) : Json(nullptr);
    v["exitCode"] = s.exit_code ? Json(*s.exit_code) : Json(nullptr);
    v["lastOutputAt"] = s.last_output_at ? Json(*s.last_output_at) : Json(nullptr);
  }
  v["transcriptBytes"] = s.transcript_bytes.load();
  return v;
}

}  // namespace velkor::console
