#include "console/console_commands.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "platform/pty.h"

namespace velkor::console {
namespace {

// The steps of a stop once the records are out of the registry; they cannot fail. The processes
// of all the sessions (and of `extra` scopes) end in one round, so a stop of many sessions pauses
// once.
void finish_stops(platform::App& app, ConsoleManager& manager,
                  const std::vector<std::shared_ptr<ConsoleSession>>& sessions, const std::vector<ProcessScope>& extra,
                  const std::string& reason) {
  std::vector<ProcessScope> scopes = extra;
  for (const auto& session : sessions) {
    {
      std::lock_guard lock(session->fields_mu);
      session->status = "killed";
      session->ended_at = now_millis();
    }
    // The waiting command completes as stopped before the kill could let its shell report otherwise.
    cancel_pending_command(manager, session->id);
    scopes.push_back(session->process_scope());
  }
  if (!scopes.empty()) end_process_scopes(scopes);
  for (const auto& session : sessions) {
    {
      std::lock_guard lock(manager.active_mu);
      const auto it = manager.active_session_by_board.find(session->board_id);
      if (it != manager.active_session_by_board.end() && it->second == session->id) {
        manager.active_session_by_board.erase(it);
      }
    }
    {
      std::lock_guard lock(manager.persistent_mu);
      std::erase_if(manager.persistent_session_by_agent,
                    [&](const auto& entry) { return entry.second == session->id; });
    }
    emit_console_data_payload(app, manager, session->board_id, session->id, session->owner_agent_id, "system",
                              "\r\n[terminal:" + session->id + "] " + reason + "\r\n");
    app.emit("console:session", console_session_value(*session));
  }
}

// Takes every session that the predicate selects out of the registry.
template <class Pred>
std::vector<std::shared_ptr<ConsoleSession>> take_sessions(ConsoleManager& manager, Pred selected) {
  std::vector<std::shared_ptr<ConsoleSession>> removed;
  std::lock_guard lock(manager.sessions_mu);
  for (auto it = manager.sessions.begin(); it != manager.sessions.end();) {
    if (selected(*it->second)) {
      removed.push_back(std::move(it->second));
      it = manager.sessions.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace

void cancel_pending_command(ConsoleManager& manager, const std::string& session_id) {
  std::lock_guard lock(manager.pending_mu);
  const auto it = manager.pending_commands.find(session_id);
  if (it == manager.pending_commands.end()) return;
  if (it->second.sender) it->second.sender->send(CommandCompletion{session_id, -1});
  manager.pending_commands.erase(it);
}

std::optional<std::string> resolve_console_session_id(ConsoleManager& manager, const std::string& board_id,
                                                      const std::optional<std::string>& session_id) {
  if (session_id && !is_blank(*session_id)) {
    const std::string id(trim_unicode(*session_id));
    auto session = manager.find(id);
    if (session && session->board_id == board_id) return id;
    return std::nullopt;
  }
  std::string mapped;
  {
    std::lock_guard lock(manager.active_mu);
    const auto it = manager.active_session_by_board.find(board_id);
    if (it == manager.active_session_by_board.end()) return std::nullopt;
    mapped = it->second;
  }
  if (auto session = manager.find(mapped)) {
    std::lock_guard lock(session->fields_mu);
    if (session->status == "running") return mapped;
  }
  std::lock_guard lock(manager.active_mu);
  const auto it = manager.active_session_by_board.find(board_id);
  if (it != manager.active_session_by_board.end() && it->second == mapped) manager.active_session_by_board.erase(it);
  return std::nullopt;
}

Result<Json> console_start(platform::App& app, const std::string& board_id, const std::optional<std::string>& cwd,
                           const std::optional<std::string>& shell, const std::optional<std::string>& title,
                           const std::optional<std::string>& command, const std::optional<std::string>& owner_agent_id) {
  return start_console_session(app, board_id, cwd, shell, title, command, owner_agent_id);
}

Result<void> console_write(platform::App& app, const std::string& board_id, const std::optional<std::string>& session_id,
                           std::string_view data) {
  auto& manager = app.state().get<ConsoleManager>();
  const auto id = resolve_console_session_id(manager, board_id, session_id);
  if (!id) return err("Console session not found for board " + board_id);
  return write_console_session(manager, *id, data);
}

Result<void> console_stop(platform::App& app, const std::string& board_id, const std::optional<std::string>& session_id,
                          const std::optional<std::string>&) {
  auto& manager = app.state().get<ConsoleManager>();
  const auto id = resolve_console_session_id(manager, board_id, session_id);
  if (!id) return err("Console session not found for board " + board_id);
  auto session = manager.take(*id);
  if (!session) return ok();
  finish_stops(app, manager, {session}, {}, "killed");
  return ok();
}

Result<void> console_resize(platform::App& app, const std::string& board_id, const std::string& session_id,
                            std::uint16_t cols, std::uint16_t rows) {
  auto& manager = app.state().get<ConsoleManager>();
  auto session = manager.find(session_id);
  if (!session) return err("Console session " + session_id + " not found for board " + board_id);
  if (session->board_id != board_id) {
    return err("Console session " + session_id + " does not belong to board " + board_id);
  }
  std::lock_guard lock(session->writer_mu);
  auto resized = platform::resize_pty(session->master.get(), std::max<std::uint16_t>(1, rows),
                                      std::max<std::uint16_t>(1, cols));
  if (!resized.ok()) return err("Failed to resize PTY: " + resized.error());
  return ok();
}

Result<Json> console_list(platform::App& app, const std::optional<std::string>& board_id) {
  auto& manager = app.state().get<ConsoleManager>();
  std::vector<Json> values;
  {
    std::lock_guard lock(manager.sessions_mu);
    for (const auto& [id, session] : manager.sessions) {
      if (board_id && session->board_id != *board_id) continue;
      values.push_back(console_session_value(*session));
    }
  }
  const auto started = [](const Json& v) -> std::uint64_t {
    const Json* s = json_member(v, "startedAt");
    return s && s->is_number_unsigned() ? s->get<std::uint64_t>() : 0;
  };
  std::stable_sort(values.begin(), values.end(), [&](const Json& a, const Json& b) { return started(a) < started(b); });
  return Json(values);
}

void stop_console_sessions_for_owner(platform::App& app, std::string_view worker_id) {
  // Never fails: a host built without terminals has nothing to stop.
  if (!app.state().has<ConsoleManager>()) return;
  auto& manager = app.state().get<ConsoleManager>();
  const auto removed = take_sessions(manager, [&](const ConsoleSession& session) {
    return session.owner_agent_id && *session.owner_agent_id == worker_id;
  });
  // Also what the worker's ended sessions and commands left running.
  ProcessScope leftovers;
  leftovers.worker_id = std::string(worker_id);
  std::vector<ProcessScope> extra;
  if (!worker_id.empty()) extra.push_back(std::move(leftovers));
  finish_stops(app, manager, removed, extra, "killed with worker stop");
}

void stop_every_console_session(platform::App& app) {
  if (!app.state().has<ConsoleManager>()) return;
  auto& manager = app.state().get<ConsoleManager>();
  const auto removed = take_sessions(manager, [](const ConsoleSession&) { return true; });
  ProcessScope tagged;
  tagged.every_tagged = true;
  finish_stops(app, manager, removed, {tagged}, "killed with host shutdown");
}

}  // namespace velkor::console
