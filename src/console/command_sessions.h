// One-shot command sessions (one command line run in a fresh terminal through a shell that exits
// after it, its output streamed and captured, its end reported once), the long-running command
// classifier and the default time-out of a terminal command.
// Thread-safety: any thread; each session's reader and waiter are detached threads that the
// console manager counts.
#pragma once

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
#include "console/process_runner.h"

namespace velkor::console {

// The child's final status text ("exited" or "failed") and its exit code when it was collected.
using SessionCompletion = std::pair<std::string, std::optional<std::int32_t>>;

struct CommandSession {
  Json value;
  Receiver<SessionCompletion> completion;
  std::shared_ptr<std::mutex> capture_mu;
  std::shared_ptr<BoundedProcessOutput> capture;
};

Result<CommandSession> start_console_command_session(app::App& app, const std::string& board_id,
                                                     const std::optional<std::string>& cwd,
                                                     const std::optional<std::string>& shell,
                                                     const std::string& command,
                                                     const std::optional<std::string>& owner_agent_id,
                                                     const std::optional<std::string>& banner);

// Dev servers, watchers and followed logs, which never end on their own.
bool is_long_running_terminal_command(std::string_view command);
// Package installs, builds and heavy git reads.
bool command_is_naturally_slow(std::string_view command);
// 600000 ms for naturally slow commands, else 120000 ms.
std::uint64_t default_terminal_timeout_ms(std::string_view command);

}  // namespace velkor::console
