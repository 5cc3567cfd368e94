#include "console/console_commands.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "os/pty.h"
#include "store/host_helpers.h"

namespace velkor::console {
namespace {

// The console's one stop sequence, for sessions whose records are already out of the registry
// (`reason` set) or still in it (a command's time-out, no reason: the session's waiter records
// the end as for any child that ended). It cannot fail. The processes of all the sessions (and of
// `extra` scopes) end in one round, so a stop of many sessions pauses once.
void end_sessions(app::App& app, ConsoleManager& manager, const std::vector<std::shared_ptr<ConsoleSession>>& sessions,
                  const std::vector<ProcessScope>& extra, const std::optional<std::string>& reason) {
  std::vector<ProcessScope> scopes = extra;
  for (const auto& session : sessions) {
    if (reason) {
      std::lock_guard lock(session->fields_mu);
      session->status = "killed";
      session->ended_at = store::unix_millis_number();
    }
    // No later command of the worker is typed into the ending shell.
    manager.drop_persistent_session(session->id);
    // The waiting command completes as stopped before the kill could let its shell report otherwise.
    manager.cancel_pending_command(session->id);
    scopes.push_back(session->process_scope());
  }
  if (!scopes.empty()) end_process_scopes(scopes);
  if (!reason) return;
  for (const auto& session : sessions) {
    manager.drop_active_session(session->board_id, session->id);
    emit_console_data_payload(app, manager, session->board_id, session->id, session->owner_agent_id, "system",
                              "\r\n[terminal:" + session->id + "] " + *reason + "\r\n");
    app.emit("console:session", console_session_value(*session));
  }
}

}  // namespace

std::shared_ptr<ConsoleSession> cancel_console_session(app::App& app, const std::string& id, const SessionCancel& how) {
  auto& manager = app.state().get<ConsoleManager>();
  if (how.kind == CancelKind::kStop) {
    auto session = manager.take(id, how.selected);
    if (session) end_sessions(app, manager, {session}, {}, how.reason);
    return session;
  }
  if (auto session = manager.find(id)) {
    end_sessions(app, manager, {session}, {}, std::nullopt);
    return session;
  }
  // The session already ended; what its child may have left still goes.
  manager.drop_persistent_session(id);
  manager.cancel_pending_command(id);
  if (how.pid) kill_process_tree(*how.pid);
  return nullptr;
}

std::optional<std::string> resolve_console_session_id(ConsoleManager& manager, const std::string& board_id,
                                                      const std::optional<std::string>& session_id) {
  if (session_id && !is_blank(*session_id)) {
    const std::string id(trim_unicode(*session_id));
    auto session = manager.find(id);
    if (session && session->board_id == board_id) return id;
    return std::nullopt;
  }
  const auto active = manager.active_session(board_id);
  if (!active) return std::nullopt;
  const std::string& mapped = *active;
  if (auto session = manager.find(mapped)) {
    std::lock_guard lock(session->fields_mu);
    if (session->status == "running") return mapped;
  }
  manager.drop_active_session(board_id, mapped);
  return std::nullopt;
}

Result<Json> console_start(app::App& app, const std::string& board_id, const ConsoleSessionOptions& options) {
  return start_console_session(app, board_id, options);
}

Result<void> console_write(app::App& app, const std::string& board_id, const std::optional<std::string>& session_id,
                           std::string_view data) {
  auto& manager = app.state().get<ConsoleManager>();
  const auto id = resolve_console_session_id(manager, board_id, session_id);
  if (!id) return err("Console session not found for board " + board_id);
  return write_console_session(manager, *id, data);
}

Result<void> console_stop(app::App& app, const std::string& board_id, const std::optional<std::string>& session_id,
                          const std::optional<std::string>&) {
  const auto id = resolve_console_session_id(app.state().get<ConsoleManager>(), board_id, session_id);
  if (!id) return err("Console session not found for board " + board_id);
  cancel_console_session(app, *id, SessionCancel{});
  return ok();
}

Result<void> console_resize(app::App& app, const std::string& board_id, const std::string& session_id,
                            std::uint16_t cols, std::uint16_t rows) {
  auto& manager = app.state().get<ConsoleManager>();
  auto session = manager.find(session_id);
  if (!session) return err("Console session " + session_id + " not found for board " + board_id);
  if (session->board_id != board_id) {
    return err("Console session " + session_id + " does not belong to board " + board_id);
  }
  std::lock_guard lock(session->writer_mu);
  auto resized =
      os::resize_pty(session->master.get(), std::max<std::uint16_t>(1, rows), std::max<std::uint16_t>(1, cols));
  if (!resized.ok()) return err("Failed to resize PTY: " + resized.error());
  return ok();
}

Result<Json> console_list(app::App& app, const std::optional<std::string>& board_id) {
  auto& manager = app.state().get<ConsoleManager>();
  std::vector<Json> values;
  for (const auto& session : manager.sessions_of(board_id)) values.push_back(console_session_value(*session));
  const auto started = [](const Json& v) -> std::uint64_t {
    const Json* s = json_member(v, "startedAt");
    return s && s->is_number_unsigned() ? s->get<std::uint64_t>() : 0;
  };
  std::stable_sort(values.begin(), values.end(), [&](const Json& a, const Json& b) { return started(a) < started(b); });
  return Json(values);
}

void stop_console_sessions_for_owner(app::App& app, std::string_view worker_id) {
  // Never fails: a host built without terminals has nothing to stop.
  if (!app.state().has<ConsoleManager>()) return;
  auto& manager = app.state().get<ConsoleManager>();
  const auto removed = manager.take_all(
      [&](const ConsoleSession& session) { return session.owner_agent_id && *session.owner_agent_id == worker_id; });
  // Also what the worker's ended sessions and commands left running.
  ProcessScope leftovers;
  leftovers.worker_id = std::string(worker_id);
  std::vector<ProcessScope> extra;
  if (!worker_id.empty()) extra.push_back(std::move(leftovers));
  end_sessions(app, manager, removed, extra, "killed with worker stop");
}

void stop_every_console_session(app::App& app) {
  if (!app.state().has<ConsoleManager>()) return;
  auto& manager = app.state().get<ConsoleManager>();
  const auto removed = manager.take_all([](const ConsoleSession&) { return true; });
  ProcessScope tagged;
  tagged.every_tagged = true;
  end_sessions(app, manager, removed, {tagged}, "killed with host shutdown");
}

}  // namespace velkor::console
