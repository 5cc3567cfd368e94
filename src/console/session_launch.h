// What every session kind shares to start and end: the working folder of a start, the terminal
// and child, the fresh session record, the waiter's end of a session, the counted session threads
// and the read bounds of a session's reader.
// Thread-safety: any thread; the functions touch the registry only through ConsoleManager.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/result.h"
#include "console/console_manager.h"
#include "console/console_session.h"
#include "console/shells.h"
#include "os/unique_fd.h"

namespace velkor::console {

// The most a session's reader takes from its terminal at once.
inline constexpr std::size_t kReadChunkBytes = 4096;
// How long a session's waiter lets the reader drain the terminal after the child ended.
inline constexpr std::chrono::milliseconds kReaderGrace{250};

// What a session start needs beyond its record: the terminal and child already started.
struct StartedTerminal {
  os::UniqueFd master;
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
                                               bool non_interactive, const std::optional<std::string>& owner_agent_id);

// The waiter's end of a session: wait_for_session_child reaps the child and words its end;
// finish_ended_session records the end, emits the closing line and the final value, and removes
// the session and the board's entry naming it.
struct ChildEnd {
  std::string status;
  std::optional<std::int32_t> code;
  std::string closing_line;
};
ChildEnd wait_for_session_child(pid_t pid, const std::string& id);
void finish_ended_session(app::App& app, ConsoleManager& manager, const std::string& id, const ChildEnd& end);

// Runs `body` on a detached thread that the manager counts.
void spawn_session_thread(ConsoleManager& manager, std::function<void()> body);

}  // namespace velkor::console
