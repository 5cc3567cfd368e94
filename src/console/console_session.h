// The record of one pseudo-terminal session (interactive terminal, one-shot command session or
// a worker's persistent shell), a command waiting in a persistent shell, and a session's JSON value.
// Thread-safety: a record's identity fields never change once it is registered; its state fields
// are guarded by its own locks (see ConsoleSession), which are taken after any registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/channel.h"
#include "common/json.h"
#include "console/process_runner.h"
#include "os/unique_fd.h"

namespace velkor::console {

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
  os::UniqueFd master;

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
  // Set by the line the start text prints: what came before it is dropped.
  bool start_seen = false;
};

// The JSON value of a session (14 keys, null for absent values).
Json console_session_value(const ConsoleSession& session);

}  // namespace velkor::console
