// The persistent shell of each worker: one long-lived "Worker Terminal" into which commands are
// typed one after another, each followed by a sentinel line whose printed form tells the host that
// the command ended and with which exit code. The reader watches the output line by line, captures
// the command's lines, hides the echo of what was typed and completes the waiting caller.
// Thread-safety: any thread; see console_manager.h for the lock order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "console/console_manager.h"

namespace velkor::console {

// The worker's running persistent shell, or a new one on the board.
Result<Json> start_persistent_console_session(app::App& app, const std::string& board_id,
                                              const std::optional<std::string>& cwd,
                                              const std::optional<std::string>& shell, const std::string& worker_id);

// 64 random bits as 16 hex digits, from the system's random source.
std::string sentinel_token();

// The line typed after a command: it prints "__QX_DONE_{seq}_{token}_{exit status}" (in POSIX
// shells after a carriage return).
std::string command_sentinel_line(std::uint64_t seq, std::string_view token, std::string_view shell);

// What is typed in front of a command, on its line: it prints "__QX_START_{seq}_{token}" after a
// carriage return, so the command's output is known to begin on the next line. Empty for the
// shells whose completion text has no carriage return (cmd, PowerShell).
std::string command_start_text(std::uint64_t seq, std::string_view token, std::string_view shell);
std::string start_marker(std::uint64_t seq, std::string_view token);

// The text of an output line as the completion test sees it: terminal control sequences removed,
// only what follows the last carriage return, white space trimmed.
std::string visible_line_text(std::string_view line);

// Waits (bounded) until a shell that has printed nothing yet has shown its prompt and gone quiet,
// so that the first command typed into it is echoed after the prompt rather than before it.
void await_first_prompt(ConsoleManager& manager, const std::string& id);

// What a command typed into a persistent shell came to. The capture holds its output lines
// without the echo of what was typed and without the completion line.
struct PersistentCommandRun {
  // The code the completion line reported; -1 when the command was cancelled or its shell ended.
  std::int32_t exit_code = -1;
  bool timed_out = false;
  std::shared_ptr<std::mutex> capture_mu;
  std::shared_ptr<BoundedProcessOutput> capture;
};

// Types the command and its completion line into the persistent shell `id` (once the shell has
// shown its first prompt) and waits up to `limit` for the completion. At the limit the session is
// cancelled as a time-out (cancel_console_session), which ends the shell; the next command gets
// a new one. Fails only when the terminal cannot be written to (write_console_session's errors).
Result<PersistentCommandRun> run_in_persistent_shell(app::App& app, const std::string& id, const std::string& shell,
                                                     const std::string& command, std::chrono::milliseconds limit);

struct ScanCompletion {
  std::optional<Sender<CommandCompletion>> sender;
  std::uint64_t seq = 0;
  std::int32_t exit_code = 0;
};

// Judges the complete lines of one chunk for the session's pending command; bytes after the last
// line feed stay in `line_buffer`, which keeps a line that never ends within the process runner's
// head and tail bounds (the line is then judged and captured as its head, the runner's omission
// marker and its tail).
std::optional<ScanCompletion> scan_persistent_reader_chunk(ConsoleManager& manager, const std::string& id,
                                                           std::string_view chunk, BoundedProcessOutput& line_buffer);

}  // namespace velkor::console
