/*
 * Holds the registry of terminal sessions and the tables that refer to it, tracks the threads and
 * children its destructor must end, and turns session activity into events. The board and worker
 * tables store session ids, not records, so an id can outlive its session until it is dropped. An
 * interactive start registers the record, starts a reader and a waiter, and then types the first
 * command through the same checked write as later input. Each table has its own mutex; where they
 * nest, the order is persistent, sessions, then the session's fields.
 */
#include "console/console_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "common/base64.h"
#include "common/text.h"
#include "console/session_launch.h"
#include "console/shells.h"
#include "os/process.h"
#include "os/pty.h"
#include "policy/guardrails.h"
#include "store/host_helpers.h"

namespace velkor::console {

namespace {

// Gives the refusal text, or nothing when the text may pass. Both a session's first command and
// data written later go through it.
std::optional<std::string> guardrail_refusal(std::string_view text) {
  if (auto reason = policy::dangerous_command_reason(text)) {
    return "Command blocked by security policy (" + *reason + ").";
  }
  return std::nullopt;
}

}  // namespace

// ---- manager ----

ConsoleManager::ConsoleManager() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConsoleManager::~ConsoleManager() {
  // Session threads hold this manager; end their children and readers, then let them finish.
  if (wake_.valid()) {
    const std::uint64_t one = 1;
    // One write serves all readers: an eventfd stays readable until its counter is read, so a
    // reader that starts waiting later wakes too.
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }
  std::unique_lock lock(threads_mu_);
  // A negative pid signals the whole process group; the second call reaches the child itself if it
  // leads no group. Holding threads_mu_ keeps child_reaped from changing the set during the loop.
  for (const pid_t pid : live_children_) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // The wait releases the mutex, which thread_ended needs to lower the count. It gives up after
  // ten seconds, so a stuck thread cannot hold up the shutdown for good.
  threads_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return live_threads_ == 0; });
}

// The newest session becomes its board's active one. The record goes in first, so whoever reads
// the new mapping can already find the session; the two locks are held in turn, not together.
void ConsoleManager::add_session(const std::shared_ptr<ConsoleSession>& session) {
  {
    std::lock_guard lock(sessions_mu_);
    sessions_[session->id] = session;
  }
  std::lock_guard lock(active_mu_);
  active_session_by_board_[session->board_id] = session->id;
}

// The shared pointer keeps the record usable after another thread has taken it out of the
// registry.
std::shared_ptr<ConsoleSession> ConsoleManager::find(const std::string& id) {
  std::lock_guard lock(sessions_mu_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Test and removal happen under one lock, so of two callers stopping the same id only one gets the
// record. An empty `selected` accepts any record; a set one runs with sessions_mu_ held and must
// not call a method that takes it.
std::shared_ptr<ConsoleSession> ConsoleManager::take(const std::string& id,
                                                     const std::function<bool(const ConsoleSession&)>& selected) {
  std::lock_guard lock(sessions_mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || (selected && !selected(*it->second))) return nullptr;
  auto out = std::move(it->second);
  sessions_.erase(it);
  return out;
}

// Here `selected` is called without a check, so unlike in take it must be set. It also runs under
// sessions_mu_.
std::vector<std::shared_ptr<ConsoleSession>> ConsoleManager::take_all(
    const std::function<bool(const ConsoleSession&)>& selected) {
  std::vector<std::shared_ptr<ConsoleSession>> removed;
  std::lock_guard lock(sessions_mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (selected(*it->second)) {
      removed.push_back(std::move(it->second));
      // erase already gives the next entry, so only the other branch advances.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

// No board id means the sessions of all boards. The result is a snapshot in the map's order;
// console_list sorts it by start time.
std::vector<std::shared_ptr<ConsoleSession>> ConsoleManager::sessions_of(const std::optional<std::string>& board_id) {
  std::vector<std::shared_ptr<ConsoleSession>> out;
  std::lock_guard lock(sessions_mu_);
  for (const auto& [id, session] : sessions_) {
    if (!board_id || session->board_id == *board_id) out.push_back(session);
  }
  return out;
}

// The id is not checked against the registry and may be stale; resolve_console_session_id makes
// that check and drops the mapping if needed.
std::optional<std::string> ConsoleManager::active_session(const std::string& board_id) {
  std::lock_guard lock(active_mu_);
  const auto it = active_session_by_board_.find(board_id);
  if (it == active_session_by_board_.end()) return std::nullopt;
  return it->second;
}

void ConsoleManager::drop_active_session(const std::string& board_id, const std::string& id) {
  std::lock_guard lock(active_mu_);
  const auto it = active_session_by_board_.find(board_id);
  // Erases only if the board still points at this session. If A was active and B was added since,
  // dropping A leaves B in place.
  if (it != active_session_by_board_.end() && it->second == id) active_session_by_board_.erase(it);
}

std::optional<std::string> ConsoleManager::persistent_session(const std::string& worker_id) {
  std::lock_guard lock(persistent_mu_);
  const auto it = persistent_session_by_agent_.find(worker_id);
  if (it == persistent_session_by_agent_.end()) return std::nullopt;
  return it->second;
}

// Resolves worker to id to record in one step. persistent_mu_ stays held throughout, so the
// mapping cannot change midway. Code that nests these locks must take them in the same order, or
// two threads could deadlock.
std::shared_ptr<ConsoleSession> ConsoleManager::running_persistent_session(const std::string& worker_id) {
  std::lock_guard persistent(persistent_mu_);
  const auto it = persistent_session_by_agent_.find(worker_id);
  if (it == persistent_session_by_agent_.end()) return nullptr;
  std::lock_guard sessions(sessions_mu_);
  const auto s = sessions_.find(it->second);
  if (s == sessions_.end()) return nullptr;
  std::lock_guard fields(s->second->fields_mu);
  // The answer holds for the moment of the call; the session may end as soon as the locks are
  // released.
  return s->second->status == "running" ? s->second : nullptr;
}

void ConsoleManager::set_persistent_session(const std::string& worker_id, const std::string& id) {
  std::lock_guard lock(persistent_mu_);
  persistent_session_by_agent_[worker_id] = id;
}

// Searches by value, because a caller that ends a session knows its id but not which worker refers
// to it.
void ConsoleManager::drop_persistent_session(const std::string& id) {
  std::lock_guard lock(persistent_mu_);
  std::erase_if(persistent_session_by_agent_, [&](const auto& entry) { return entry.second == id; });
}

void ConsoleManager::set_pending_command(const std::string& session_id, PendingCommand pending) {
  std::lock_guard lock(pending_mu_);
  // The table holds one command per session; a second call replaces the earlier entry.
  pending_commands_.insert_or_assign(session_id, std::move(pending));
}

bool ConsoleManager::has_pending_command(const std::string& session_id) {
  std::lock_guard lock(pending_mu_);
  return pending_commands_.count(session_id) == 1;
}

void ConsoleManager::cancel_pending_command(const std::string& session_id) {
  std::lock_guard lock(pending_mu_);
  const auto it = pending_commands_.find(session_id);
  if (it == pending_commands_.end()) return;
  // Sending and erasing under one lock means a second cancel finds no entry, so the waiting
  // command is not completed twice from here.
  if (it->second.sender) it->second.sender->send(CommandCompletion{session_id, -1});
  pending_commands_.erase(it);
}

void ConsoleManager::thread_started() {
  std::lock_guard lock(threads_mu_);
  ++live_threads_;
}

void ConsoleManager::thread_ended() {
  {
    std::lock_guard lock(threads_mu_);
    --live_threads_;
  }
  threads_cv_.notify_all();
}

void ConsoleManager::child_started(pid_t pid) {
  std::lock_guard lock(threads_mu_);
  live_children_.insert(pid);
}

// Must follow soon after the child is collected: the system may give the number to another
// process, and the destructor kills every pid still in the set.
void ConsoleManager::child_reaped(pid_t pid) {
  std::lock_guard lock(threads_mu_);
  live_children_.erase(pid);
}

// ---- events ----

void emit_console_data_payload(app::App& app, ConsoleManager& manager, const std::string& board_id,
                               const std::string& id, const std::optional<std::string>& owner, std::string_view stream,
                               std::string_view bytes) {
  // Works from the passed values alone, without a registry lookup, so a stop can still send its
  // closing line after the record was taken out.
  Json payload = Json::object();
  payload["boardId"] = board_id;
  payload["sessionId"] = id;
  payload["ownerAgentId"] = owner ? Json(*owner) : Json(nullptr);
  payload["stream"] = std::string(stream);
  // The counter belongs to the manager and not to the session, so one session's numbers need not
  // be consecutive.
  payload["seq"] = manager.next_seq();
  payload["timestamp"] = store::unix_millis_number();
  // Terminal output is raw bytes, and a chunk may end in the middle of a UTF-8 character, which a
  // JSON string cannot carry. Base64 keeps it exact: "hi" is sent as "aGk=".
  payload["data"] = base64_encode(bytes);
  app.emit("console:data", payload);
}

void emit_console_data_payload(app::App& app, const std::string& board_id, const std::string& id,
                               const std::optional<std::string>& owner, std::string_view stream,
                               std::string_view bytes) {
  emit_console_data_payload(app, app.state().get<ConsoleManager>(), board_id, id, owner, stream, bytes);
}

void emit_console_chunk(app::App& app, ConsoleManager& manager, const std::string& id, std::string_view stream,
                        std::string_view bytes) {
  const std::uint64_t now = store::unix_millis_number();
  auto session = manager.find(id);
  // Output that arrives after the record has left the registry is dropped without an event.
  if (!session) return;
  session->transcript_bytes.fetch_add(bytes.size());
  {
    // The lock covers only the time stamp and is released before the event goes out.
    std::lock_guard lock(session->fields_mu);
    session->last_output_at = now;
  }
  emit_console_data_payload(app, manager, session->board_id, session->id, session->owner_agent_id, stream, bytes);
}

void emit_console_chunk(app::App& app, const std::string& id, std::string_view stream, std::string_view bytes) {
  emit_console_chunk(app, app.state().get<ConsoleManager>(), id, stream, bytes);
}

void emit_console_session(app::App& app, ConsoleManager& manager, const std::string& id) {
  auto session = manager.find(id);
  if (!session) return;
  app.emit("console:session", console_session_value(*session));
}

void emit_console_session(app::App& app, const std::string& id) {
  emit_console_session(app, app.state().get<ConsoleManager>(), id);
}

// ---- interactive sessions ----

namespace {

// Reader and waiter of an interactive session.
void start_interactive_threads(app::App& app, ConsoleManager& manager, const std::string& id, int reader_fd,
                               pid_t pid) {
  auto [done_tx, done_rx] = make_channel<bool>();
  // Comes before the waiter starts. Otherwise a child that ends quickly could be removed first and
  // inserted afterwards, and its pid would stay in the set.
  manager.child_started(pid);
  spawn_session_thread(manager, [&app, &manager, id, fd = std::make_shared<os::UniqueFd>(reader_fd),
                                 tx = std::make_shared<Sender<bool>>(std::move(done_tx))] {
    // The wake descriptor lets the manager's destructor end this loop even while the terminal is
    // still open.
    while (auto chunk = os::read_pty(fd->get(), manager.wake_fd(), kReadChunkBytes)) {
      emit_console_chunk(app, manager, id, "stdout", *chunk);
    }
    tx->send(true);
  });
  spawn_session_thread(manager, [&app, &manager, id, pid, rx = std::make_shared<Receiver<bool>>(std::move(done_rx))] {
    const ChildEnd end = wait_for_session_child(pid, id);
    manager.child_reaped(pid);
    // Lets the reader pass on the last output first, since emit_console_chunk needs the record to
    // be registered.
    rx->recv_for(kReaderGrace);
    finish_ended_session(app, manager, id, end);
  });
}

}  // namespace

Result<Json> start_console_session(app::App& app, const std::string& board_id, const ConsoleSessionOptions& options) {
  if (options.command) {
    // Checked before the launch, so a refused command starts no shell.
    if (auto refusal = guardrail_refusal(*options.command)) return err(*refusal);
  }
  auto& manager = app.state().get<ConsoleManager>();
  std::optional<std::string_view> shell_view;
  if (options.shell) shell_view = *options.shell;
  TRY(auto argv, console_shell_argv(shell_view));
  TRY(auto launched, launch_console_session(manager, board_id, argv, options.cwd, false, options.owner_agent_id));
  auto& session = launched.session;
  // A reference is enough here, because `launched` keeps the record alive until the function
  // returns.
  const std::string& id = session->id;
  const int reader_fd = launched.reader_fd;
  // A blank title counts as none: title "  " with command "ls" gives "ls", and with no command
  // "Terminal".
  if (options.title && !is_blank(*options.title)) {
    session->title = std::string(trim_unicode(*options.title));
  } else if (options.command) {
    session->title = *options.command;
  } else {
    session->title = "Terminal";
  }
  session->owner_agent_id = options.owner_agent_id;
  session->command = options.command;
  Json value = console_session_value(*session);

  manager.add_session(session);
  start_interactive_threads(app, manager, id, reader_fd, launched.pid);
  emit_console_session(app, manager, id);
  if (options.command) {
    std::string line = *options.command;
    // The newline makes the shell run the line: "ls" becomes "ls\n", "ls\n" stays as it is. The
    // empty test must come first, as back() needs at least one character.
    if (line.empty() || line.back() != '\n') line += '\n';
    // The write finds the session by id, so it has to come after add_session.
    TRY_VOID(write_console_session(manager, id, line));
  }
  return value;
}

Result<void> write_console_session(ConsoleManager& manager, const std::string& id, std::string_view data) {
  if (auto refusal = guardrail_refusal(data)) return err(*refusal);
  // A shared reference keeps the terminal open for the write; the registry is free meanwhile, so a
  // child that stops reading stalls only writers of its own terminal, and only up to the limit.
  auto session = manager.find(id);
  if (!session) return err("Console session " + id + " not found");
  // Keeps the bytes of two writers from mixing in one terminal; console_resize takes the same
  // lock.
  std::lock_guard lock(session->writer_mu);
  auto written = os::write_pty(session->master.get(), data, kTerminalWriteStallLimit);
  if (!written.ok()) return err("Failed to write to PTY: " + written.error());
  return ok();
}

}  // namespace velkor::console
