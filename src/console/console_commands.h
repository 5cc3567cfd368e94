// The console commands the front end and the worker console tools drive terminal sessions with
// (start, write, stop, resize, list), which session a board-level command addresses, the stop of
// every session a worker owns, and the stop of every session at the host's shutdown.
// Thread-safety: any thread; the manager's own locks guard its tables, and none is held while a
// terminal is written to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "console/console_manager.h"
#include "platform/app.h"

namespace velkor::console {

// The session a board-level command addresses: a non-blank id (trimmed) when it exists on that
// board; else the board's active session while it runs (a stale mapping is dropped). Never fails.
std::optional<std::string> resolve_console_session_id(ConsoleManager& manager, const std::string& board_id,
                                                      const std::optional<std::string>& session_id);

Result<Json> console_start(platform::App& app, const std::string& board_id, const std::optional<std::string>& cwd,
                           const std::optional<std::string>& shell, const std::optional<std::string>& title,
                           const std::optional<std::string>& command, const std::optional<std::string>& owner_agent_id);
Result<void> console_write(platform::App& app, const std::string& board_id, const std::optional<std::string>& session_id,
                           std::string_view data);
// `signal` is accepted and not used: every stop ends the child's process group the same way.
Result<void> console_stop(platform::App& app, const std::string& board_id, const std::optional<std::string>& session_id,
                          const std::optional<std::string>& signal);
Result<void> console_resize(platform::App& app, const std::string& board_id, const std::string& session_id,
                            std::uint16_t cols, std::uint16_t rows);
Result<Json> console_list(platform::App& app, const std::optional<std::string>& board_id);

// Removes the session's waiting persistent-shell command and completes it with exit code -1.
void cancel_pending_command(ConsoleManager& manager, const std::string& session_id);

// Stops every terminal session that the worker owns (exact owner agent id), each the way a
// console stop ends a session, with the line "\r\n[terminal:{id}] killed with worker stop\r\n",
// and ends whatever else carries the worker's id (what its ended sessions and commands left
// running). Never fails.
void stop_console_sessions_for_owner(platform::App& app, std::string_view worker_id);

// The host's shutdown: stops every terminal session the same way, with the line
// "\r\n[terminal:{id}] killed with host shutdown\r\n", and ends every process that a session or
// a runner command started (everything that carries a terminal or worker id). Never fails.
void stop_every_console_session(platform::App& app);

}  // namespace velkor::console
