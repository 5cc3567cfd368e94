/*
 * Turns a worker's terminal tool calls into console-module calls and shapes the answers as JSON. A
 * command run takes one of three paths: a command judged long-running is started as a managed
 * session and answered at once, while others run in the worker's persistent shell or, on request,
 * in a one-shot process. The last two wait up to the time limit, keep the process registered for
 * the worker meanwhile, and build their answer with the same function. The other handlers start,
 * write to, stop, cancel, list and resize sessions, mostly on the board taken from the session
 * document. No state is kept here: sessions belong to the console module and pids to the process
 * registry.
 */
#include "worker/terminal_tools.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/base64.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "console/command_sessions.h"
#include "console/console_commands.h"
#include "console/console_manager.h"
#include "console/persistent_shell.h"
#include "console/process_runner.h"
#include "console/shells.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/executor.h"
#include "worker/process_registry.h"
#include "worker/tool_args.h"

namespace velkor::worker {

// run_result puts this straight after "Command timed out after Nms. " and before any captured
// output, so it has to read as complete sentences of its own.
const char* const TERMINAL_TIMEOUT_HINT =
    "Do not retry the same command unchanged: split it into smaller steps, pass a larger timeout_ms explicitly (max "
    "900000), use `git --no-pager <cmd>` / `--stat` / pathspecs to narrow large-repo reads, or use console.start for "
    "servers, watchers, and other long-running processes.";

namespace {

using std::chrono::milliseconds;
using store::value_as_string;

// The board these tools act for: the session document's board, else the worker id.
std::string worker_board(const Json& session, const std::string& worker_id) {
  return value_as_string(session, "boardId").value_or(worker_id);
}

// Blank text becomes "not given"; other text is returned untrimmed. The run paths use it so that a
// blank folder reaches the console as an absent one, not as an empty path.
std::optional<std::string> non_blank(const std::string& text) {
  if (is_blank(text)) return std::nullopt;
  return text;
}

std::string session_id_of(const Json& value) { return value_as_string(value, "id").value_or(""); }

// The registered pid of a session value: a non-negative integer whose low 32 bits are not 0.
std::optional<std::uint32_t> registrable_pid(const Json& value) {
  const auto pid = count_arg(value, "pid");
  // The test follows the cast, so 4294967296 (2^32) is refused just like 0. Pid 0 names no single
  // process: on POSIX, kill() with 0 addresses the caller's whole process group.
  if (!pid || static_cast<std::uint32_t>(*pid) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// Keeps the command's process registered for the worker only while the call runs.
class ProcessRegistration {
 public:
  // Without a pid both the constructor and the destructor do nothing, so callers can create the
  // object without checking first.
  ProcessRegistration(std::string worker_id, std::optional<std::uint32_t> pid)
      : worker_id_(std::move(worker_id)), pid_(pid) {
    if (pid_) register_worker_process(worker_id_, *pid_);
  }
  ~ProcessRegistration() {
    if (pid_) unregister_worker_process(worker_id_, *pid_);
  }
  // A copy would unregister the pid in its own destructor while the original still counts on the
  // registration.
  ProcessRegistration(const ProcessRegistration&) = delete;
  ProcessRegistration& operator=(const ProcessRegistration&) = delete;
  std::optional<std::uint32_t> pid() const { return pid_; }

 private:
  std::string worker_id_;
  std::optional<std::uint32_t> pid_;
};

// The defaults describe a run that never reported an exit code; a one-shot run that times out
// keeps the -1.
struct RunOutcome {
  std::int32_t exit_code = -1;
  bool timed_out = false;
};

// Builds the answer for both waiting paths. terminal_session is null for a one-shot run, which
// leaves "data" out; it is only read during the call, so a pointer to the caller's local is
// enough.
Json run_result(const std::string& shell, const std::string& id, bool persistent, const RunOutcome& outcome,
                std::uint64_t timeout_ms, const std::shared_ptr<std::mutex>& capture_mu,
                const std::shared_ptr<console::BoundedProcessOutput>& capture, const Json* terminal_session) {
  std::string rendered;
  {
    // The lock covers only the rendering, because the capture is shared with the running side;
    // stripping and shortening then work on the private copy.
    std::lock_guard lock(*capture_mu);
    rendered = capture->render();
  }
  // Escape sequences go first, so they don't use up the output limit and the cut can't fall inside
  // one.
  const std::string stripped = console::strip_ansi_sequences(rendered);
  const std::string truncated = console::truncate_terminal_output(stripped);
  // Compared before the trim below, so whitespace removed at the ends is not reported as
  // truncation.
  const bool output_truncated = truncated.size() > console::kTerminalOutputLimit || truncated.size() != stripped.size();
  const std::string text(trim_unicode(truncated));
  std::string output;
  const bool ok = !outcome.timed_out && outcome.exit_code == 0;
  // The time-out is tested first, so a timed-out run is never described by its exit code.
  // Otherwise code 0 with only whitespace gives "(no output)", and code 2 with "no such file"
  // gives "Command exited with code 2." with that text on the next line.
  if (outcome.timed_out) {
    output = "Command timed out after " + std::to_string(timeout_ms) + "ms. " + TERMINAL_TIMEOUT_HINT;
    if (!text.empty()) output += "\nOutput before timeout:\n" + text;
  } else if (outcome.exit_code == 0) {
    output = text.empty() ? "(no output)" : text;
  } else if (text.empty()) {
    output = "Command exited with code " + std::to_string(outcome.exit_code) + " and produced no output.";
  } else {
    output = "Command exited with code " + std::to_string(outcome.exit_code) + ".\n" + text;
  }
  Json result = Json::object();
  if (terminal_session) result["data"] = Json{{"terminalSession", *terminal_session}};
  result["exit_code"] = outcome.exit_code;
  result["long_running"] = false;
  result["ok"] = ok;
  result["output"] = output;
  result["output_truncated"] = output_truncated;
  result["persistent"] = persistent;
  result["shell"] = shell;
  result["terminal_session_id"] = id;
  result["timed_out"] = outcome.timed_out;
  return result;
}

// Keeps the wait between 1 ms and 31,536,000,000 ms. A limit of 0 becomes 1, and a huge one such
// as 2^64-1 is cut down before the cast, which would otherwise make it -1 in the signed type.
milliseconds wait_limit(std::uint64_t timeout_ms) {
  constexpr std::uint64_t kMax = 1000ULL * 60 * 60 * 24 * 365;  // a year stands for "no limit"
  return milliseconds(static_cast<milliseconds::rep>(std::clamp<std::uint64_t>(timeout_ms, 1, kMax)));
}

Result<Json> run_persistent(app::App& app, const std::string& worker_id, const std::string& board,
                            const std::string& cwd, const std::string& shell, const std::string& command,
                            std::uint64_t timeout_ms, const std::string& banner) {
  TRY(Json value, console::start_persistent_console_session(app, board, non_blank(cwd), shell, worker_id));
  const std::string id = session_id_of(value);
  // Must stay a named local: its destructor unregisters the pid on every way out, including the
  // early error return of the run below.
  ProcessRegistration registration(worker_id, registrable_pid(value));
  // Sent before the command runs, so the banner stands ahead of the command's output on the board.
  console::emit_console_data_payload(app, board, id, worker_id, "system", banner);
  TRY(auto run, console::run_in_persistent_shell(app, id, shell, command, wait_limit(timeout_ms)));
  const RunOutcome outcome{run.exit_code, run.timed_out};
  return run_result(shell, id, true, outcome, timeout_ms, run.capture_mu, run.capture, &value);
}

// Starts a process for this command alone and waits on its completion channel. No message within
// the limit counts as a time-out: the session is cancelled and whatever was captured so far is
// still answered.
Result<Json> run_one_shot(app::App& app, const std::string& worker_id, const std::string& board, const std::string& cwd,
                          const std::string& shell, const std::string& command, std::uint64_t timeout_ms,
                          const std::string& banner) {
  TRY(auto started,
      console::start_console_command_session(app, board, non_blank(cwd), shell, command, worker_id, banner));
  const std::string id = session_id_of(started.value);
  ProcessRegistration registration(worker_id, registrable_pid(started.value));
  RunOutcome outcome;
  if (auto message = started.completion.recv_for(wait_limit(timeout_ms))) {
    // A completion without an exit code is reported as -1, so it counts as a failure and not as
    // success.
    outcome.exit_code = message->second.value_or(-1);
  } else {
    outcome.timed_out = true;
    console::SessionCancel time_out;
    time_out.kind = console::CancelKind::kTimeOut;
    time_out.pid = registration.pid();
    console::cancel_console_session(app, id, time_out);
    // Gives the cancelled process up to a second to end, so its last output can still reach the
    // capture. The result is ignored on purpose: a late exit code doesn't turn the time-out into a
    // normal finish.
    started.completion.recv_for(milliseconds(1000));
  }
  return run_result(shell, id, false, outcome, timeout_ms, started.capture_mu, started.capture, nullptr);
}

}  // namespace

// Checks the arguments, then picks the path. A "boardId" argument wins over the session's board,
// which wins over the worker id.
Result<Json> terminal_run_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                               const Json& session) {
  TRY(const std::string command, required_text(args, "command", "Missing command"));
  TRY(const std::string cwd, resolve_session_cwd(session, args));
  const std::string board = value_as_string(args, "boardId").value_or(worker_board(session, worker_id));
  // Kept apart from the effective limit because the banner shows a timeout only when the call
  // named one; otherwise the default depends on the command.
  const auto given_timeout = count_arg(args, "timeout_ms");
  const std::uint64_t timeout_ms = given_timeout.value_or(console::default_terminal_timeout_ms(command));
  // " Bash " becomes "bash"; a missing or whitespace-only name ends up empty and takes the default
  // below.
  std::string shell = unicode_to_lower(trim_unicode(value_as_string(args, "shell").value_or("")));
  // No name: the shell Linux users have (zsh when installed, else the login shell, bash or sh).
  if (shell.empty()) shell = console::default_shell().shell;

  // Decided before "persistent" is read, so neither that argument nor the time limit affects this
  // branch. It returns without waiting, hence the null exit code, and registers no pid here.
  if (console::is_long_running_terminal_command(command)) {
    TRY(Json value, console::start_console_session(app, board,
                                                   {.cwd = non_blank(cwd),
                                                    .shell = shell,
                                                    .title = command,
                                                    .command = command,
                                                    .owner_agent_id = worker_id}));
    const std::string id = session_id_of(value);
    return Json{{"data", {{"terminalSession", value}}},
                {"exit_code", nullptr},
                {"long_running", true},
                {"ok", true},
                {"output", "Started long-running command in managed terminal session " + id +
                               ". Use console.list, console.write, and console.stop to inspect or control it."},
                {"output_truncated", false},
                {"shell", shell},
                {"terminal_session_id", id},
                {"timed_out", false}};
  }
  const Json* persistent_arg = json_member(args, "persistent");
  // Only a JSON boolean counts: a missing value or the string "false" still selects the persistent
  // shell.
  const bool persistent = persistent_arg && persistent_arg->is_boolean() ? persistent_arg->get<bool>() : true;
  static constexpr std::array<std::string_view, 6> kShells = {"sh", "cmd", "zsh", "pwsh", "bash", "powershell"};
  // The default shell passes through this check too. A refusal is a normal result with ok false,
  // not an error, and the message is also shown on the board's console, base64-encoded.
  if (std::find(kShells.begin(), kShells.end(), shell) == kShells.end()) {
    const std::string message = "Unsupported shell '" + shell + "'. Use one of: cmd, powershell, pwsh, bash, zsh, sh.";
    app.emit("console:data", Json{{"boardId", board}, {"data", base64_encode(message)}});
    return Json{{"ok", false}, {"output", message}, {"shell", shell}};
  }
  // For worker w1, bash, no folder, a given timeout of 5000 and the command ls, this reads
  // "[agent:w1] terminal.run shell=bash cwd=<default> timeout=5000ms", then "> ls" on the next
  // line.
  const std::string banner = "\n[agent:" + worker_id + "] terminal.run shell=" + shell +
                             " cwd=" + (is_blank(cwd) ? std::string("<default>") : cwd) +
                             (given_timeout ? " timeout=" + std::to_string(*given_timeout) + "ms" : std::string()) +
                             "\n> " + command + "\n";
  if (persistent) return run_persistent(app, worker_id, board, cwd, shell, command, timeout_ms, banner);
  return run_one_shot(app, worker_id, board, cwd, shell, command, timeout_ms, banner);
}

// Cancels the session named by the call or, when none is named or the name is blank, the worker's
// persistent one. Having no session to fall back on is an error, while a named session that isn't
// found gives a result with ok false.
Result<Json> terminal_cancel_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                                  const Json& session_doc) {
  const std::string board = worker_board(session_doc, worker_id);
  std::optional<std::string> id = value_as_string(args, "sessionId");
  if (!id) id = value_as_string(args, "session_id");
  if (id && is_blank(*id)) id.reset();
  if (!id) {
    id = app.state().get<console::ConsoleManager>().persistent_session(worker_id);
    if (!id) return err("No active terminal session for worker " + worker_id + ".");
  }
  console::SessionCancel cancel;
  cancel.reason = "cancelled";
  // Only the worker's own board (or a session the worker itself owns) can be cancelled.
  cancel.selected = [&](const console::ConsoleSession& s) {
    // Either match is enough, so a session on this board can be cancelled even when another agent
    // owns it. The lambda captures locals by reference and must not be kept beyond this call.
    return s.board_id == board || s.owner_agent_id == std::optional<std::string>(worker_id);
  };
  const auto session = console::cancel_console_session(app, *id, cancel);
  if (!session) return Json{{"ok", false}, {"output", "Terminal session " + *id + " not found or already stopped."}};
  return Json{{"data", {{"cancelled", true}}},
              {"exit_code", -1},
              {"long_running", false},
              {"ok", true},
              {"output", "Cancelled terminal session " + *id + "."},
              {"output_truncated", false},
              {"persistent", false},
              {"shell", session->shell},
              {"terminal_session_id", *id},
              {"timed_out", false}};
}

// A folder is resolved only when the call has "cwd"; otherwise none is passed on, and an absent
// shell, title or command is likewise left to the console module. The owner may be named by the
// call and defaults to the worker.
Result<Json> console_start_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                                const Json& session) {
  std::optional<std::string> cwd;
  if (json_member(args, "cwd") != nullptr) {
    TRY(std::string folder, resolve_session_cwd(session, args));
    cwd = std::move(folder);
  }
  const std::string owner = text_under(args, "owner_agent_id", "ownerAgentId").value_or(worker_id);
  const std::string board = worker_board(session, worker_id);
  TRY(Json value, console::start_console_session(app, board,
                                                 {.cwd = cwd,
                                                  .shell = value_as_string(args, "shell"),
                                                  .title = value_as_string(args, "title"),
                                                  .command = value_as_string(args, "command"),
                                                  .owner_agent_id = owner}));
  const std::string id = session_id_of(value);
  return worker_tool_result(true, "Terminal session " + id + " started for board " + board + ".",
                            Json{{"boardId", board}, {"sessionId", id}, {"terminalSession", value}});
}

Result<Json> console_write_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                                const Json& session) {
  TRY(const std::string data, required_text(args, "data", "Missing data"));
  // The id is optional: without one the console module gets only the board to go by, and the
  // answer carries a null sessionId.
  const auto id = text_under(args, "session_id", "sessionId");
  const std::string board = worker_board(session, worker_id);
  TRY_VOID(console::console_write(app, board, id, data));
  return worker_tool_result(true, "Wrote input to terminal for board " + board + ".",
                            Json{{"boardId", board}, {"sessionId", id ? Json(*id) : Json(nullptr)}});
}

Result<Json> console_stop_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                               const Json& session) {
  const auto id = text_under(args, "session_id", "sessionId");
  const std::string board = worker_board(session, worker_id);
  TRY_VOID(console::console_stop(app, board, id, value_as_string(args, "signal")));
  return worker_tool_result(true, "Terminal session stopped for board " + board + ".",
                            Json{{"boardId", board}, {"sessionId", id ? Json(*id) : Json(nullptr)}});
}

// Unlike the other handlers, this one doesn't fall back to the worker id: with no board in the
// arguments or the session, the console module is asked without a board and the answer's boardId
// is null.
Result<Json> console_list_tool(app::App& app, const std::string&, const std::string&, const Json& args,
                               const Json& session) {
  std::optional<std::string> board = text_under(args, "board_id", "boardId");
  if (!board) board = value_as_string(session, "boardId");
  TRY(Json sessions, console::console_list(app, board));
  // Taken before the list is moved into the answer; the order in which a call's arguments are
  // evaluated is unspecified, so counting inside the call could read the moved-from value.
  const std::size_t n = sessions.size();
  return worker_tool_result(true, "Found " + std::to_string(n) + " terminal session(s).",
                            Json{{"boardId", board ? Json(*board) : Json(nullptr)}, {"sessions", std::move(sessions)}});
}

// All three arguments are required and checked in the order id, cols, rows, so the first missing
// one names the error.
Result<Json> console_resize_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                                 const Json& session) {
  TRY(const std::string id, required_arg(text_under(args, "session_id", "sessionId"), "Missing session_id"));
  TRY(const std::uint64_t cols, required_arg(count_arg(args, "cols"), "Missing cols"));
  TRY(const std::uint64_t rows, required_arg(count_arg(args, "rows"), "Missing rows"));
  // Sizes are reduced to 16 bits: 80 stays 80 and 65616 also becomes 80. The answer reports the
  // reduced numbers, which are the ones passed on.
  const auto c = static_cast<std::uint16_t>(cols % 65536);
  const auto r = static_cast<std::uint16_t>(rows % 65536);
  const std::string board = worker_board(session, worker_id);
  TRY_VOID(console::console_resize(app, board, id, c, r));
  return worker_tool_result(
      true, "Resized terminal session " + id + " to " + std::to_string(c) + "x" + std::to_string(r) + ".",
      Json{{"boardId", board}, {"cols", c}, {"rows", r}, {"sessionId", id}});
}

}  // namespace velkor::worker
