// The worker tools over terminal sessions: "terminal.run" (a command in the worker's persistent
// shell, a one-shot session, or a managed session for long-running commands), "terminal.cancel"
// and the console tools ("console.start", "console.write", "console.stop", "console.list",
// "console.resize").
// Thread-safety: stateless handlers on the executor's thread; the console manager guards sessions.
#pragma once

#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// Handlers with the executor's signature.
Result<Json> terminal_run_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                               const Json& args, const Json& session);
Result<Json> terminal_cancel_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                  const Json& args, const Json& session);
Result<Json> console_start_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                const Json& args, const Json& session);
Result<Json> console_write_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                const Json& args, const Json& session);
Result<Json> console_stop_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                               const Json& args, const Json& session);
Result<Json> console_list_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                               const Json& args, const Json& session);
Result<Json> console_resize_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                 const Json& args, const Json& session);

// "Do not retry the same command unchanged: ..." appended to every time-out report.
extern const char* const TERMINAL_TIMEOUT_HINT;

}  // namespace velkor::worker
