// The console commands the front end and the worker console tools drive terminal sessions with
// (start, write, stop, resize, list), which session a board-level command addresses, the stop of
// every session a worker owns, and the stop of every session at the host's shutdown.
// Thread-safety: any thread; the manager's own locks guard its tables, and none is held while a
// terminal is written to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "console/console_manager.h"

namespace velkor::console {

// The session a board-level command addresses: a non-blank id (trimmed) when it exists on that
// board; else the board's active session while it runs (a stale mapping is dropped). Never fails.
std::optional<std::string> resolve_console_session_id(ConsoleManager& manager, const std::string& board_id,
                                                      const std::optional<std::string>& session_id);

Result<Json> console_start(app::App& app, const std::string& board_id, const ConsoleSessionOptions& options);
Result<void> console_write(app::App& app, const std::string& board_id, const std::optional<std::string>& session_id,
                           std::string_view data);
// `signal` is accepted and not used: every stop ends the child's process group the same way.
Result<void> console_stop(app::App& app, const std::string& board_id, const std::optional<std::string>& session_id,
                          const std::optional<std::string>& signal);
Result<void> console_resize(app::App& app, const std::string& board_id, const std::string& session_id,
                            std::uint16_t cols, std::uint16_t rows);
Result<Json> console_list(app::App& app, const std::optional<std::string>& board_id);

// What a cancel does with the session's record.
enum class CancelKind {
  // console.stop, terminal.cancel: the record leaves the registry at once, marked "killed", and
  // its closing line "\r\n[terminal:{id}] {reason}\r\n" and final value are emitted.
  kStop,
  // A terminal command's time-out: the record stays for the session's waiter, which records the
  // end as for any child that ended; when the record is already gone, the tree of `pid` ends.
  kTimeOut,
};

struct SessionCancel {
  CancelKind kind = CancelKind::kStop;
  std::string reason = "killed";
  // kStop: when set, only a record it accepts is cancelled.
  std::function<bool(const ConsoleSession&)> selected;
  // kTimeOut: the process tree to end when the record is already gone.
  std::optional<std::uint32_t> pid;
};

// Cancels a session, the console's one stop sequence: its waiting persistent-shell command
// completes with exit code -1, no worker's persistent shell names it any more, and every process
// it started ends (see ConsoleSession::kill_child). Answers the record, or null when it was not
// registered (or not selected: nothing happened then). Never fails.
std::shared_ptr<ConsoleSession> cancel_console_session(app::App& app, const std::string& id, const SessionCancel& how);

// Stops every terminal session that the worker owns (exact owner agent id), each the way a
// console stop ends a session, with the line "\r\n[terminal:{id}] killed with worker stop\r\n",
// and ends whatever else carries the worker's id (what its ended sessions and commands left
// running). Never fails.
void stop_console_sessions_for_owner(app::App& app, std::string_view worker_id);

// The host's shutdown: stops every terminal session the same way, with the line
// "\r\n[terminal:{id}] killed with host shutdown\r\n", and ends every process that a session or
// a runner command started (everything that carries a terminal or worker id). Never fails.
void stop_every_console_session(app::App& app);

}  // namespace velkor::console
