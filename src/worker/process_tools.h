// The worker tools that start or end processes outside a terminal: "list_processes" (ps),
// "kill_process" (kill, TERM then KILL) and "run_command" / "run_terminal_command" (one command
// text run to completion by a named shell, with an optional time-out). A command's shell is
// registered for the worker while it runs, so stopping the worker ends it and what it started.
// Thread-safety: stateless; each call blocks its thread until its program ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// "ps -axo pid,pcpu,pmem,comm"; arguments are ignored.
Result<Json> list_processes_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                 const Json& args, const Json& session);

// "kill -TERM {pid}", and "kill -KILL {pid}" when that fails. Ids that do not name one ordinary
// process, and the host's own process and process group, are refused without any signal.
Result<Json> kill_process_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                               const Json& args, const Json& session);

// "run_command" and "run_terminal_command": {"data": {"cwd", "shell", "timeoutMs"}, "ok": true,
// "output": the command's output}.
Result<Json> run_command_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                              const Json& args, const Json& session);

// Why kill_process must not signal this id, or nullopt: ids of 1 and below (init, or a process
// group or every process for kill), ids beyond what a process id can hold, the host itself and
// any process (or thread) of the host's process group.
std::optional<std::string> kill_process_refusal(std::int64_t pid);

}  // namespace velkor::worker
