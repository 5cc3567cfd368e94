// One browser tool call against the live browser runtime of a session: the front end's
// `browser_mcp_call` and the workers' browser tools both come here.
// Thread-safety: any thread; a call blocks its caller for the tool's whole run.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velkor::browser {

// Runs the tool on the runtime registered under the session id (already normalised). Without one:
// "Camoufox browser session {id} is not started."
Result<Json> execute_browser_tool(std::string_view session_id, std::string_view tool_name, const Json& args);

#ifdef VELKOR_TEST_HOOKS
// Tools that exist only in test builds, on any session: the first throws from inside the call, so
// tests can drive a call whose job does not complete; the second answers its arguments unchanged
// as the tool result, so tests can see what a caller does with a result.
inline constexpr std::string_view kPanickingTestTool = "test.panic";
inline constexpr std::string_view kEchoTestTool = "test.echo";
#endif

}  // namespace velkor::browser
