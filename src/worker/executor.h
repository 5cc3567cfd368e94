// The worker tool executor: runs one tool call of one worker through the steps every tool shares
// (session read, permission gate, path pre-check, live-desktop-input check) and then the tool's
// handler, answering a WorkerToolResult or an error text.
// Thread-safety: stateless; runs on its caller's thread, takes no lock, and any number of calls
// (of one worker too) may run at once. Handlers may call execute_worker_tool again on the same
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// WorkerToolResult: {"ok": bool, "output": text, "data"?: object, ...tool-specific keys}.
Json worker_tool_result(bool ok, std::string output);
Json worker_tool_result(bool ok, std::string output, Json data);

// What a tool's handler gets: the application handle, the worker id, the tool name that matched,
// the arguments as sent and the session document read at the start of this call. By the time it
// runs, the gate, the path pre-check and the live-input check have passed; it resolves its paths
// again itself.
using WorkerToolHandler = Result<Json> (*)(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                           const Json& args, const Json& session);

// The path pre-check a tool asks for before its handler runs.
enum class PathPrecheck {
  kNone,
  kExistingPath,          // "path" must name an existing path inside the roots
  kListingPath,           // "path", where missing/blank/"null"/"undefined" stands for "."
  kNewFile,               // "path" names a file to create: a file name under an admitted parent
  kMove,                  // "from" must exist, "to" must be a usable target
  kWorkingFolder,         // the call's working folder ("cwd", else the workspace, else home)
  kWorkingFolderWhenCwd,  // as kWorkingFolder, but only when the arguments hold the key "cwd"
};

struct WorkerToolEntry {
  std::string_view name;
  PathPrecheck precheck;
  bool live_input;            // needs the session's "allowLiveDesktopInput" to be true
  WorkerToolHandler handler;  // nullptr while the tool is not part of this build
};

// The 54 tool names of the product, in table order.
std::vector<std::string_view> worker_tool_names();
// The table row of that exact name (case-sensitive, untrimmed), or nullptr.
const WorkerToolEntry* find_worker_tool(std::string_view name);
// True when the name is in the table and its handler is built into this binary.
bool worker_tool_available(std::string_view name);

// A call that passed every step before its handler: the tool's row (with a handler) and the
// session document read for it.
struct CheckedWorkerToolCall {
  const WorkerToolEntry* row;
  Json session;
};

// The steps before the handler: session, gate, path pre-check, live input, and that the tool
// exists in this build; the first failure is answered with its text. Nothing is run.
Result<CheckedWorkerToolCall> check_worker_tool_call(app::App& app, const std::string& worker_id,
                                                     const std::string& tool_name, const Json& args);

// One call: session, gate, path pre-check, live input, handler. The first failure ends the call
// with its text; an unknown or unbuilt tool answers "Unsupported worker tool: {name}".
Result<Json> execute_worker_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                 const Json& args);

// As execute_worker_tool, but an exception escaping the tool (nested calls included) becomes
// "Worker tool {name} crashed unexpectedly and was aborted to keep the desktop app stable." and
// the host goes on. The entry the router uses.
Result<Json> execute_worker_tool_safely(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                        const Json& args);

#ifdef VELKOR_TEST_HOOKS
// Tools that exist only in test builds ("test.*"), outside the product's table, so tests can drive
// the frame itself: they go through the same steps as any other tool.
const WorkerToolEntry* find_test_worker_tool(std::string_view name);
#endif

}  // namespace velkor::worker
