/*
 * Runs a worker's commands inside one long-lived shell and works out from the terminal's text
 * where each command's output begins and ends. A command is registered as pending, then typed
 * between a start text and a completion text that carry its sequence number and a random token.
 * The reader thread feeds each chunk to the scanner, which drops echo, collects output under the
 * capture lock and takes the exit code from the completion line. The result travels back over a
 * channel to the waiting caller. A second thread waits for the shell to exit and completes a
 * command that is still waiting.
 */
#include "console/persistent_shell.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "common/text.h"
#include "common/unicode_case.h"
#include "console/console_commands.h"
#include "console/process_runner.h"
#include "console/session_launch.h"
#include "console/shells.h"
#include "os/pty.h"

namespace velkor::console {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A decimal signed 32-bit integer: an optional single sign (not alone) and digits, nothing else.
std::optional<std::int32_t> parse_exit_code(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stops before the 64-bit value can overflow. The bound is one above the largest positive
    // result so that -2147483648 gets through; a positive 2147483648 passes here and is refused by
    // the range check after the sign is applied.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Starts the reader, which owns reader_fd, and the waiter, which reaps the child. The session must
// already be registered, because output of an unregistered session is dropped. The done channel
// tells the waiter that the reader has drained the terminal.
void start_persistent_threads(app::App& app, ConsoleManager& manager, const std::string& id, int reader_fd, pid_t pid) {
  auto [done_tx, done_rx] = make_channel<bool>();
  // Recorded before either thread runs, so the manager can end the child if it shuts down early.
  manager.child_started(pid);
  spawn_session_thread(manager, [&app, &manager, id, fd = std::make_shared<os::UniqueFd>(reader_fd),
                                 tx = std::make_shared<Sender<bool>>(std::move(done_tx))] {
    BoundedProcessOutput line_buffer;
    while (auto chunk = os::read_pty(fd->get(), manager.wake_fd(), kReadChunkBytes)) {
      emit_console_chunk(app, manager, id, "stdout", *chunk);
      auto completion = scan_persistent_reader_chunk(manager, id, *chunk, line_buffer);
      if (!completion) continue;
      // The notice goes out before the result is sent, so the terminal's viewers are told before
      // the waiting caller resumes. It is sent as a bare event and is not scanned as shell output.
      if (auto session = manager.find(id)) {
        emit_console_data_payload(app, manager, session->board_id, id, session->owner_agent_id, "system",
                                  "\r\n[terminal:" + id + "] done seq=" + std::to_string(completion->seq) +
                                      " code=" + std::to_string(completion->exit_code) + "\r\n");
      }
      if (completion->sender) completion->sender->send(CommandCompletion{id, completion->exit_code});
    }
    tx->send(true);
  });
  spawn_session_thread(manager, [&app, &manager, id, pid, rx = std::make_shared<Receiver<bool>>(std::move(done_rx))] {
    const ChildEnd end = wait_for_session_child(pid, id);
    manager.child_reaped(pid);
    // Gives the reader a bounded time to handle the shell's last output, which may still hold a
    // completion line. Cancelling first would report -1 for a command that had in fact finished.
    rx->recv_for(kReaderGrace);
    manager.cancel_pending_command(id);
    finish_ended_session(app, manager, id, end);
    manager.drop_persistent_session(id);
  });
}

}  // namespace

// Answers 64 random bits as 16 lowercase hex digits, with leading zeros kept: the value 0x2f gives
// fourteen zeros and then 2f. When /dev/urandom cannot be read, two draws from random_device fill
// the upper and lower halves.
std::string sentinel_token() {
  std::uint64_t bits = 0;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (!urandom.read(reinterpret_cast<char*>(&bits), sizeof bits)) {
    std::random_device device;
    bits = (std::uint64_t(device()) << 32) ^ device();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, bits >>= 4) out[static_cast<std::size_t>(i)] = kHex[bits & 15];
  return out;
}

// Builds the line typed after the command, in the shell's own syntax. For sequence 7 and token ab,
// a POSIX shell prints __QX_DONE_7_ab_0 after a success. The echo of the typed line starts with
// printf rather than the marker, so the scanner does not take it for a completion.
std::string command_sentinel_line(std::uint64_t seq, std::string_view token, std::string_view shell) {
  const std::string lowered = unicode_to_lower(shell);
  const std::string marker = "__QX_DONE_" + std::to_string(seq) + "_" + std::string(token) + "_";
  if (lowered == "powershell" || lowered == "pwsh") {
    return "Write-Output \"" + marker +
           "$(if ($LASTEXITCODE -ne $null) { $LASTEXITCODE } elseif ($?) { 0 } else { 1 })\"";
  }
  if (lowered == "cmd") return "echo " + marker + "%ERRORLEVEL%";
  // The carriage return puts the completion text at the start of what the line shows even when the
  // shell printed its prompt first (a command typed ahead is echoed before that prompt).
  return "printf '\\r" + marker + "%s\\n' \"$?\"";
}

// An empty result means that no start line will come; the scanner then relies on recognising the
// echo of the typed command instead.
std::string command_start_text(std::uint64_t seq, std::string_view token, std::string_view shell) {
  const std::string lowered = unicode_to_lower(shell);
  if (lowered == "powershell" || lowered == "pwsh" || lowered == "cmd") return "";
  // On the command's own line, so no prompt can come between it and the command's first output
  // (a shell that reads typed-ahead lines shows its prompt before each one it reads).
  return "printf '\\r" + start_marker(seq, token) + "\\n'; ";
}

std::string start_marker(std::uint64_t seq, std::string_view token) {
  return "__QX_START_" + std::to_string(seq) + "_" + std::string(token);
}

std::string visible_line_text(std::string_view line) {
  const std::string text = strip_ansi_sequences(line);
  // Trimming comes before the search for a carriage return because terminal lines usually end in
  // one; otherwise the text after the last return would be empty. A prompt, a return,
  // __QX_DONE_7_ab_0 and a final return thus yield just the marker text.
  std::string_view visible = trim_unicode(text);
  // A line editor or bracketed paste returns the cursor before the real text: what a person sees
  // is what follows the last carriage return.
  if (const auto cr = visible.rfind('\r'); cr != std::string_view::npos) visible.remove_prefix(cr + 1);
  return std::string(trim_unicode(visible));
}

// Waits for a fresh shell to print something and fall silent, for at most about three seconds. A
// shell that has already produced output is not waited for, so later commands start at once.
void await_first_prompt(ConsoleManager& manager, const std::string& id) {
  auto session = manager.find(id);
  if (!session || session->transcript_bytes.load() != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::uint64_t seen = 0;
  int quiet_rounds = 0;
  while (std::chrono::steady_clock::now() < deadline && quiet_rounds < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const std::uint64_t now = session->transcript_bytes.load();
    // Silence counts only after the first byte. Byte counts of 0, 50, 50, 50, 50 give quiet rounds
    // of 0, 0, 1, 2, 3, which ends the wait.
    quiet_rounds = now != 0 && now == seen ? quiet_rounds + 1 : 0;
    seen = now;
  }
}

Result<Json> start_persistent_console_session(app::App& app, const std::string& board_id,
                                              const std::optional<std::string>& cwd,
                                              const std::optional<std::string>& shell, const std::string& worker_id) {
  auto& manager = app.state().get<ConsoleManager>();
  // A shell that is still running is reused as it stands; the board, directory and shell asked for
  // are then ignored.
  if (auto running = manager.running_persistent_session(worker_id)) return console_session_value(*running);
  std::optional<std::string_view> shell_view;
  if (shell) shell_view = *shell;
  TRY(auto argv, console_shell_argv(shell_view));
  TRY(auto launched, launch_console_session(manager, board_id, argv, cwd, false, worker_id));
  auto& session = launched.session;
  const std::string id = session->id;
  const int reader_fd = launched.reader_fd;
  // Title and owner are set before registration, since a registered session's identity fields are
  // read without a lock.
  session->title = "Worker Terminal";
  session->owner_agent_id = worker_id;
  // Taken before the threads start, so the answer describes the session as launched even if the
  // shell exits at once.
  Json value = console_session_value(*session);
  manager.add_session(session);
  manager.set_persistent_session(worker_id, id);
  start_persistent_threads(app, manager, id, reader_fd, launched.pid);
  emit_console_session(app, manager, id);
  return value;
}

// Types one command and blocks until the scanner reports its completion, the shell ends, or the
// limit passes. The capture is shared with the reader thread, so its contents must be read under
// capture_mu.
Result<PersistentCommandRun> run_in_persistent_shell(app::App& app, const std::string& id, const std::string& shell,
                                                     const std::string& command, std::chrono::milliseconds limit) {
  auto& manager = app.state().get<ConsoleManager>();
  await_first_prompt(manager, id);
  std::optional<std::uint32_t> pid;
  // Copied now because the session may have left the registry by the time the limit passes.
  if (auto session = manager.find(id)) pid = session->pid;
  PersistentCommandRun run;
  run.capture_mu = std::make_shared<std::mutex>();
  run.capture = std::make_shared<BoundedProcessOutput>();
  auto [tx, rx] = make_channel<CommandCompletion>();
  PendingCommand pending;
  pending.command = command;
  pending.seq = manager.next_seq();
  pending.token = sentinel_token();
  pending.sentinel = command_sentinel_line(pending.seq, pending.token, shell);
  pending.output_mu = run.capture_mu;
  pending.output = run.capture;
  pending.sender = std::move(tx);
  const std::string typed =
      command_start_text(pending.seq, pending.token, shell) + command + "\n" + pending.sentinel + "\n";
  // Registered before anything is typed; a fast command could otherwise finish while the scanner
  // has no entry for it, and its output would be discarded. The typed text is built earlier
  // because this call moves the entry away.
  manager.set_pending_command(id, std::move(pending));
  TRY_VOID(write_console_session(manager, id, typed));

  if (auto message = rx.recv_for(limit)) {
    run.exit_code = message->second.value_or(-1);
    return run;
  }
  run.timed_out = true;
  SessionCancel time_out;
  time_out.kind = CancelKind::kTimeOut;
  if (pid && *pid != 0) time_out.pid = pid;
  cancel_console_session(app, id, time_out);
  // Waits briefly for the cancelled command to be completed, so that late output can still reach
  // the capture. The message itself is ignored, as the run is already marked as timed out.
  rx.recv_for(std::chrono::milliseconds(1000));
  return run;
}

// Splits a chunk into lines and sorts each into completion, start, echo or output. The caller
// keeps line_buffer between calls, so a line cut across chunks is judged whole: "he" followed by
// "llo" and a newline is seen as "hello". The pending-command lock is held throughout, so the
// entry cannot be removed or replaced midway.
std::optional<ScanCompletion> scan_persistent_reader_chunk(ConsoleManager& manager, const std::string& id,
                                                           std::string_view chunk, BoundedProcessOutput& line_buffer) {
  std::lock_guard lock(manager.pending_mu_);
  const auto it = manager.pending_commands_.find(id);
  if (it == manager.pending_commands_.end()) {
    // Drops a partial line left from idle time, so it does not run into the next command's first
    // line.
    line_buffer = BoundedProcessOutput{};
    return std::nullopt;
  }
  PendingCommand& pending = it->second;
  const std::string marker = "__QX_DONE_" + std::to_string(pending.seq) + "_" + pending.token;
  const std::string prefix = marker + "_";
  const std::string start = start_marker(pending.seq, pending.token);
  const std::string command(trim_unicode(pending.command));
  const std::string sentinel(trim_unicode(pending.sentinel));

  std::string captured;
  captured.reserve(chunk.size());
  std::optional<std::int32_t> completion;
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    append_bounded_process_output(line_buffer, rest.substr(0, newline));
    // The unfinished line stays in line_buffer until its newline arrives.
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
    // A line longer than the capture bound keeps its head and its tail around the omission
    // marker; the tail holds whatever the line ends with, such as a completion text printed
    // after a long unterminated line.
    std::string line = line_buffer.render();
    line_buffer = BoundedProcessOutput{};
    const std::string t = visible_line_text(line);
    if (t.rfind(prefix, 0) == 0) {
      // Text after the prefix that is not a valid code does not complete the command; the line is
      // then dropped below because it contains the marker.
      if (auto code = parse_exit_code(trim_unicode(std::string_view(t).substr(prefix.size())))) {
        completion = code;
        continue;
      }
    }
    if (!pending.start_seen && t == start) {
      // Everything before it was echo and prompts.
      pending.start_seen = pending.output_started = true;
      // Clears what this chunk has collected so far; the shared capture is reset as well because
      // earlier chunks may already have put echo there.
      captured.clear();
      std::lock_guard capture(*pending.output_mu);
      *pending.output = BoundedProcessOutput{};
      continue;
    }
    if (!t.empty()) {
      // Catches echoes of the completion line that show the marker behind a prompt or within the
      // typed text.
      if (t.find(marker) != std::string::npos) continue;
      if (!sentinel.empty() && (t == sentinel || ends_with(t, sentinel))) continue;
      // The typed command comes back as echo, possibly twice (the terminal's echo of type-ahead,
      // then the line editor's redraw behind its prompt), always before the command's first line
      // of output; from that line on, text that looks like the command is its output.
      if (!pending.output_started && !command.empty() && ends_with(t, command)) continue;
      pending.output_started = true;
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    captured += line;
    captured += '\n';
  }
  if (!captured.empty()) {
    // The output is stored before the completion is handed back, so a caller woken by the result
    // finds it in the capture.
    std::lock_guard capture(*pending.output_mu);
    append_bounded_process_output(*pending.output, captured);
  }
  if (!completion) return std::nullopt;
  ScanCompletion out;
  // The sender and sequence number are taken out before the erase, which destroys the entry that
  // pending refers to. The caller sends the result once this function has released the lock.
  out.sender = std::move(pending.sender);
  out.seq = pending.seq;
  out.exit_code = *completion;
  manager.pending_commands_.erase(it);
  return out;
}

}  // namespace velkor::console
