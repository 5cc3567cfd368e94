// The registry of every pseudo-terminal session of the host (interactive terminals, one-shot
// command sessions and the workers' persistent shells), the two terminal events ("console:data",
// "console:session") and the interactive session itself.
// Thread-safety: every operation may run on any thread. Lock order (kept in console_manager.cpp):
// the persistent-shell table before the registry; the registry before a session's own locks; the
// pending-command table before a pending command's capture lock. Terminal input and output never happen under a
// registry lock: callers take a shared reference to the session, release the registry, then write.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "console/console_session.h"
#include "os/unique_fd.h"

namespace velkor::console {

struct ScanCompletion;

// The registry of sessions and its three side tables (each board's active session, each worker's
// persistent shell, each persistent shell's waiting command). The tables and their locks are
// private: every access goes through these members, so the lock order stays in console_manager.cpp.
class ConsoleManager {
 public:
  ConsoleManager();
  ~ConsoleManager();
  ConsoleManager(const ConsoleManager&) = delete;
  ConsoleManager& operator=(const ConsoleManager&) = delete;

  std::uint64_t next_seq() { return session_seq_.fetch_add(1) + 1; }

  // Lists a new session and makes it its board's active session (each table under its own lock).
  void add_session(const std::shared_ptr<ConsoleSession>& session);
  // The session registered under the id, or null; the registry lock is held only for the look-up.
  std::shared_ptr<ConsoleSession> find(const std::string& id);
  // Removes and answers the session, or null; with `selected`, only a session it accepts (judged
  // under the registry lock, so nothing else takes the session in between).
  std::shared_ptr<ConsoleSession> take(const std::string& id,
                                       const std::function<bool(const ConsoleSession&)>& selected = {});
  // Removes and answers every session that `selected` accepts.
  std::vector<std::shared_ptr<ConsoleSession>> take_all(const std::function<bool(const ConsoleSession&)>& selected);
  // Every registered session, or those of one board.
  std::vector<std::shared_ptr<ConsoleSession>> sessions_of(const std::optional<std::string>& board_id);

  // The board's active session id, or nothing.
  std::optional<std::string> active_session(const std::string& board_id);
  // Forgets the board's active session when it is still `id`.
  void drop_active_session(const std::string& board_id, const std::string& id);

  // The worker's persistent shell id, or nothing.
  std::optional<std::string> persistent_session(const std::string& worker_id);
  // The worker's persistent shell while it is registered and running, else null.
  std::shared_ptr<ConsoleSession> running_persistent_session(const std::string& worker_id);
  void set_persistent_session(const std::string& worker_id, const std::string& id);
  // Forgets every worker's entry naming the session.
  void drop_persistent_session(const std::string& id);

  // Registers the command that a persistent shell's reader completes (replacing any earlier one).
  void set_pending_command(const std::string& session_id, PendingCommand pending);
  bool has_pending_command(const std::string& session_id);
  // Removes the session's waiting persistent-shell command and completes it with exit code -1.
  void cancel_pending_command(const std::string& session_id);

  // Bookkeeping of the session threads, so the manager outlives every thread that uses it: at its
  // end it ends every child it started and wakes every reader.
  void thread_started();
  void thread_ended();
  void child_started(pid_t pid);
  void child_reaped(pid_t pid);
  int wake_fd() const { return wake_.get(); }

 private:
  // The persistent reader judges its chunk under the pending-command lock.
  friend std::optional<ScanCompletion> scan_persistent_reader_chunk(ConsoleManager& manager, const std::string& id,
                                                                    std::string_view chunk,
                                                                    BoundedProcessOutput& line_buffer);

  std::mutex sessions_mu_;
  std::unordered_map<std::string, std::shared_ptr<ConsoleSession>> sessions_;
  std::mutex active_mu_;
  std::unordered_map<std::string, std::string> active_session_by_board_;
  std::mutex persistent_mu_;
  std::unordered_map<std::string, std::string> persistent_session_by_agent_;
  std::mutex pending_mu_;
  std::unordered_map<std::string, PendingCommand> pending_commands_;
  std::atomic<std::uint64_t> session_seq_{0};

  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int live_threads_ = 0;
  std::set<pid_t> live_children_;
  os::UniqueFd wake_;
};

// Emits "console:session" for a registered session; nothing when it is not registered.
void emit_console_session(app::App& app, const std::string& id);
// Accounts output of a registered session and emits it as "console:data"; dropped when the
// session is not registered.
void emit_console_chunk(app::App& app, const std::string& id, std::string_view stream, std::string_view bytes);
// One "console:data" event, without touching the registry.
void emit_console_data_payload(app::App& app, const std::string& board_id, const std::string& id,
                               const std::optional<std::string>& owner, std::string_view stream,
                               std::string_view bytes);
// The same three, for threads that already hold the manager (they never look it up again, so
// they stay safe while the manager itself is ending).
void emit_console_session(app::App& app, ConsoleManager& manager, const std::string& id);
void emit_console_chunk(app::App& app, ConsoleManager& manager, const std::string& id, std::string_view stream,
                        std::string_view bytes);
void emit_console_data_payload(app::App& app, ConsoleManager& manager, const std::string& board_id,
                               const std::string& id, const std::optional<std::string>& owner, std::string_view stream,
                               std::string_view bytes);

// What an interactive session starts with; each part may be left out.
struct ConsoleSessionOptions {
  std::optional<std::string> cwd;
  // A shell name as console_shell_argv reads it; none for the default.
  std::optional<std::string> shell;
  // The session's title when not blank; else the command, else "Terminal".
  std::optional<std::string> title;
  // Typed into the terminal once it runs, after the guardrail check.
  std::optional<std::string> command;
  std::optional<std::string> owner_agent_id;
};

// Starts an interactive session on a board and answers its session value.
Result<Json> start_console_session(app::App& app, const std::string& board_id, const ConsoleSessionOptions& options);

// Writes input to a session's terminal unchanged, after the guardrail check. The registry lock is
// released before the write; the write gives up when the terminal accepts nothing for
// kTerminalWriteStallLimit.
Result<void> write_console_session(ConsoleManager& manager, const std::string& id, std::string_view data);
inline constexpr std::chrono::milliseconds kTerminalWriteStallLimit{2000};

}  // namespace velkor::console
