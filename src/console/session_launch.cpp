/*
 * Carries a terminal session from its start to its end. A launch picks the folder, starts the
 * child on a new terminal and returns a filled record that is not yet registered with the manager.
 * At the other end, the waiter's result feeds the step that records the end, announces it and
 * unregisters the session. The manager's registry is the shared state, and a session's end fields
 * are written under its own mutex.
 */
#include "console/session_launch.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.h"
#include "os/process.h"
#include "os/pty.h"
#include "os/user_account.h"
#include "store/host_helpers.h"

namespace velkor::console {

void spawn_session_thread(ConsoleManager& manager, std::function<void()> body) {
  // Counted before the thread exists, so the manager's count already covers a thread that has not
  // begun to run. The thread is detached and holds the manager by reference, so the manager must
  // outlive it.
  manager.thread_started();
  std::thread([&manager, body = std::move(body)] {
    body();
    manager.thread_ended();
  }).detach();
}

StartFolder start_folder(const std::optional<std::string>& cwd) {
  StartFolder out;
  if (cwd && !is_blank(*cwd)) {
    out.folder = std::string(trim_unicode(*cwd));
  } else {
    out.folder = os::resolve_home_dir();
  }
  if (out.folder) {
    // The folder keeps its raw bytes for the spawn, while the display text is made valid UTF-8 for
    // the record.
    std::string display = utf8_lossy(*out.folder);
    if (!is_blank(display)) out.display = std::move(display);
  }
  return out;
}

Result<StartedTerminal> start_terminal(const std::string& program, const std::vector<std::string>& args,
                                       const std::optional<std::string>& folder, bool non_interactive,
                                       std::string_view terminal_id, std::string_view owner_agent_id) {
  auto pair = os::open_pty(24, 80);
  if (!pair.ok()) return err("Failed to open PTY: " + pair.error());
  ChildEnvironment env = ChildEnvironment::from_host();
  scrub_pty_env(env, non_interactive);
  // Tagged after the scrub, so the scrub can neither remove nor replace the session's own tags.
  tag_child_environment(env, terminal_id, owner_agent_id);
  os::PtyCommand command{program, args, folder, env.entries()};
  auto pid = os::spawn_on_pty(pair.value(), command);
  if (!pid.ok()) return err("Failed to spawn PTY shell: " + pid.error());
  // The host's hold on the child side goes, so the reader sees the end once the child's tree
  // has closed it.
  pair->slave.reset();
  return StartedTerminal{std::move(pair->master), pid.value()};
}

ChildEnd wait_for_session_child(pid_t pid, const std::string& id) {
  ChildEnd end;
  auto waited = os::wait_child(pid);
  if (waited.ok()) {
    end.code = waited->code;
    // A child ended by a signal counts as failed whatever its code, and so does a plain exit with
    // code 3. The code stays empty only when the wait itself fails.
    end.status = waited->code == 0 && !waited->signaled ? "exited" : "failed";
    end.closing_line = "\r\n[terminal:" + id + "] exited code=" + std::to_string(waited->code) + "\r\n";
  } else {
    end.status = "failed";
    end.closing_line = "\r\n[terminal:" + id + "] failed: " + waited.error() + "\r\n";
  }
  return end;
}

void finish_ended_session(app::App& app, ConsoleManager& manager, const std::string& id, const ChildEnd& end) {
  // The lock ends with this block, before the emits. The session stays registered until they are
  // done and is taken out last.
  if (auto session = manager.find(id)) {
    std::lock_guard lock(session->fields_mu);
    session->status = end.status;
    session->ended_at = store::unix_millis_number();
    session->exit_code = end.code;
  }
  emit_console_chunk(app, manager, id, "system", end.closing_line);
  emit_console_session(app, manager, id);
  if (auto removed = manager.take(id)) manager.drop_active_session(removed->board_id, id);
}

Result<LaunchedSession> launch_console_session(ConsoleManager& manager, const std::string& board_id,
                                               const ShellCommand& argv, const std::optional<std::string>& cwd,
                                               bool non_interactive, const std::optional<std::string>& owner_agent_id) {
  const std::uint64_t n = manager.next_seq();
  // The sequence number keeps two starts within the same millisecond apart, as in
  // "term-1700000000000-7" and "term-1700000000000-8".
  const std::string id = "term-" + std::to_string(store::unix_millis_number()) + "-" + std::to_string(n);
  const StartFolder folder = start_folder(cwd);
  TRY(auto terminal, start_terminal(argv.program, argv.args, folder.folder, non_interactive, id,
                                    owner_agent_id.value_or(std::string())));
  const int reader_fd = ::fcntl(terminal.master.get(), F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) {
    // Saved first, since the kill and the wait may overwrite errno. The negative pid signals the
    // child's whole process group, and the wait then reaps the child.
    const int code = errno;
    ::kill(-terminal.pid, SIGKILL);
    (void)os::wait_child(terminal.pid);
    return err(std::string("Failed to clone PTY reader: ") + std::strerror(code));
  }
  LaunchedSession launched;
  launched.session = std::make_shared<ConsoleSession>();
  launched.session->id = id;
  launched.session->board_id = board_id;
  launched.session->shell = argv.shell;
  launched.session->cwd = folder.display;
  launched.session->pid = static_cast<std::uint32_t>(terminal.pid);
  // Not reaped yet, so the id still names the child.
  if (const auto stat = os::read_process_stat(terminal.pid)) launched.session->pid_start_time = stat->start_time;
  launched.session->started_at = store::unix_millis_number();
  launched.session->master = std::move(terminal.master);
  launched.reader_fd = reader_fd;
  launched.pid = terminal.pid;
  return launched;
}

}  // namespace velkor::console
