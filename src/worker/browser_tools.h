// The worker tools that reach the worker's browser runtime: "browser_mcp_list_tools" (the 26
// browser tools), "browser_mcp_call" (one browser tool on the worker's runtime, started when it is
// not live) and "browser_mcp_cancel" (the worker's runtime stopped). A call's file arguments are
// held to the worker's roots first, as the file tools hold theirs, so a worker cannot read, upload
// or write any file through the browser.
// Thread-safety: stateless; runs on the executor's thread and blocks it for a whole start or call.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// {"data": {"tools": [...]}, "ok": true, "output": "Discovered 26 tool(s)"}.
Result<Json> browser_list_tools_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                     const Json& args, const Json& session);

// "toolName" (else "tool_name"), a JSON string taken as sent ("Missing toolName") and one of the
// browser tools ("Browser tool {name} is not available to workers."); the call
// arguments are delegated_tool_arguments, held to the roots, then the worker's runtime is started
// when needed and the runtime's reply answered unchanged.
Result<Json> browser_call_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                               const Json& args, const Json& session);

// Stops both kinds of runtime of the worker's browser session id and answers {"cancelled": true,
// "ok": true, "output", "requestId": the argument or null, "sessionId"}.
Result<Json> browser_cancel_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                 const Json& args, const Json& session);

// The call arguments with their file arguments held to the session's roots: each string of
// "paths" (or "paths" itself when a string), "path", "filePath" and "filename" must name an
// existing path inside the roots, as "fs.read" requires (for "browser.screenshot", a file that may
// be written, as "fs.write" requires) and is replaced by its real path; a "url" with the file
// scheme, also behind "view-source:", in any case, must name an existing path inside the roots.
// The first refusal is the containment's text.
Result<Json> contain_browser_tool_arguments(const Json& session, std::string_view tool_name, Json args);

}  // namespace velkor::worker
