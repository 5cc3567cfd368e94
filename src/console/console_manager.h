// The registry of every pseudo-terminal session of the host (interactive terminals, one-shot
// command sessions and the workers' persistent shells), the session record, the two terminal
// events ("console:data", "console:session") and the interactive session itself.
// Thread-safety: every operation may run on any thread. Lock order: persistent_session_by_agent
// before sessions; sessions before a session's own locks; pending_commands before a pending
// command's capture lock. Terminal input and output never happen under a registry lock: callers
// take a shared reference to the session, release the registry, then write.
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

#include "common/base64.h"
#include "common/json.h"
#include "common/result.h"
#include "console/process_runner.h"
#include "console/shells.h"
#include "platform/app.h"
#include "platform/unique_fd.h"

namespace velkor::console {

// A channel that carries at most one message. The receiver learns when the sender went away
// without sending, so a wait never outlives the party that could answer it.
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { close(); }
  // False when the receiver is gone; the message is then lost.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone || s_->value) return false;
    s_->value = std::move(value);
    s_->cv.notify_all();
    return true;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
  }
  // The message, or nothing when the limit passed or the sender went away without one.
  std::optional<T> recv_for(std::chrono::milliseconds limit) {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, limit, [&] { return s_->value.has_value() || s_->sender_gone; });
    if (!s_->value) return std::nullopt;
    auto out = std::move(s_->value);
    s_->value.reset();
    return out;
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// (session id, exit code) of a waiting persistent-shell command.
using CommandCompletion = std::pair<std::string, std::optional<std::int32_t>>;

// One pseudo-terminal session. The fields up to started_at never change after the record is built.
struct ConsoleSession {
  std::string id;
  std::string board_id;
  std::string title;
  std::string shell;
  std::optional<std::string> owner_agent_id;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  std::optional<std::uint32_t> pid;
  // The child's start time as /proc gives it, so a stop never signals a later process with its id.
  unsigned long long pid_start_time = 0;
  std::uint64_t started_at = 0;

  // status, ended_at, exit_code, last_output_at
  mutable std::mutex fields_mu;
  std::string status = "running";
  std::optional<std::uint64_t> ended_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> last_output_at;

  std::atomic<std::uint64_t> transcript_bytes{0};

  // Serialises writers of this terminal (never held with a registry lock); also guards resizes.
  std::mutex writer_mu;
  platform::UniqueFd master;

  // Ends every process the session started: the child and its descendants, every process of the
  // terminal's session, their process groups, and the orphans that carry the session's id in their
  // environment (see end_process_scopes: TERM, a short pause, then KILL). Ignores failures.
  void kill_child() const;
  // The processes kill_child ends.
  ProcessScope process_scope() const;
  // Sets status (and the end time) unless the session already ended.
  void mark(std::string_view new_status, std::optional<std::int32_t> code, bool set_code);
};

// A command typed into a persistent shell and not yet completed.
struct PendingCommand {
  std::string command;
  std::string sentinel;
  // The completion text's unpredictable part, so output cannot complete the command early.
  std::string token;
  std::shared_ptr<std::mutex> output_mu;
  std::shared_ptr<BoundedProcessOutput> output;
  std::optional<Sender<CommandCompletion>> sender;
  std::uint64_t seq = 0;
  // Set by the first non-blank line of output: the echo of the typed command only comes before it.
  bool output_started = false;
};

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
  platform::UniqueFd wake_;
};

// The JSON value of a session (14 keys, null for absent values).
Json console_session_value(const ConsoleSession& session);

// Emits "console:session" for a registered session; nothing when it is not registered.
void emit_console_session(platform::App& app, const std::string& id);
// Accounts output of a registered session and emits it as "console:data"; dropped when the
// session is not registered.
void emit_console_chunk(platform::App& app, const std::string& id, std::string_view stream, std::string_view bytes);
// One "console:data" event, without touching the registry.
void emit_console_data_payload(platform::App& app, const std::string& board_id, const std::string& id,
                               const std::optional<std::string>& owner, std::string_view stream, std::string_view bytes);
// The same three, for threads that already hold the manager (they never look it up again, so
// they stay safe while the manager itself is ending).
void emit_console_session(platform::App& app, ConsoleManager& manager, const std::string& id);
void emit_console_chunk(platform::App& app, ConsoleManager& manager, const std::string& id, std::string_view stream,
                        std::string_view bytes);
void emit_console_data_payload(platform::App& app, ConsoleManager& manager, const std::string& board_id,
                               const std::string& id, const std::optional<std::string>& owner, std::string_view stream,
                               std::string_view bytes);

// Unix milliseconds now (0 before 1970).
std::uint64_t now_millis();

// Starts an interactive session on a board and answers its session value.
Result<Json> start_console_session(platform::App& app, const std::string& board_id,
                                   const std::optional<std::string>& cwd, const std::optional<std::string>& shell,
                                   const std::optional<std::string>& title, const std::optional<std::string>& command,
                                   const std::optional<std::string>& owner_agent_id);

// Writes input to a session's terminal unchanged, after the guardrail check. The registry lock is
// released before the write; the write gives up when the terminal accepts nothing for
// TERMINAL_WRITE_STALL_LIMIT.
Result<void> write_console_session(ConsoleManager& manager, const std::string& id, std::string_view data);
inline constexpr std::chrono::milliseconds TERMINAL_WRITE_STALL_LIMIT{2000};

// ---- shared by the session kinds ----

// What a session start needs beyond its record: the terminal and child already started.
struct StartedTerminal {
  platform::UniqueFd master;
  pid_t pid = -1;
};

// Working folder of a start: the trimmed argument, else the home folder; and its display text.
struct StartFolder {
  std::optional<std::string> folder;
  std::optional<std::string> display;
};
StartFolder start_folder(const std::optional<std::string>& cwd);

// Opens a 24x80 terminal and starts the program on it with the agent environment, tagged with the
// session's id and its owner (tag_child_environment).
Result<StartedTerminal> start_terminal(const std::string& program, const std::vector<std::string>& args,
                                       const std::optional<std::string>& folder, bool non_interactive,
                                       std::string_view terminal_id, std::string_view owner_agent_id);

// A session's terminal started and its record begun: a fresh "term-{ms}-{seq}" id, the board, shell,
// working folder, child pid, start times and terminal are filled in; the caller adds title, owner and
// command, registers the record and starts its threads with `reader_fd` (a duplicate of the terminal
// that the reader owns). The owner only tags the child's environment here.
struct LaunchedSession {
  std::shared_ptr<ConsoleSession> session;
  int reader_fd = -1;
  pid_t pid = -1;
};
Result<LaunchedSession> launch_console_session(ConsoleManager& manager, const std::string& board_id,
                                               const ShellCommand& argv, const std::optional<std::string>& cwd,
                                               bool non_interactive,
                                               const std::optional<std::string>& owner_agent_id);

// The waiter's end of a session: records the end, emits the closing line and the final value,
// removes the session and the board's entry naming it. `extra` runs after the child ended and
// before the record is updated (persistent shells complete their pending command there).
struct ChildEnd {
  std::string status;
  std::optional<std::int32_t> code;
  std::string closing_line;
};
ChildEnd wait_for_session_child(pid_t pid, const std::string& id);
void finish_ended_session(platform::App& app, ConsoleManager& manager, const std::string& id, const ChildEnd& end);

// Runs `body` on a detached thread that the manager counts.
void spawn_session_thread(ConsoleManager& manager, std::function<void()> body);

}  // namespace velkor::console
