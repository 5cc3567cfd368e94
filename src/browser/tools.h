// The fixed vocabulary of 26 browser tools that workers see, and one browser tool call against the
// live browser runtime of a session: the front end's `browser_mcp_call` and the workers' browser
// tools both come here.
// Thread-safety: any thread; the table is constant; a call blocks its caller for the tool's whole
// run and takes no lock of its own (the bridge host does its own locking).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velkor::browser {

// One browser tool as agents see it: {"description", "name"}.
struct BrowserToolSpec {
  std::string_view name;
  std::string_view description;
};

// The 26 tools in the order agents see them. The table is not consulted when a tool is called:
// the name goes to the runtime unchanged, and the runtime refuses names it does not know.
extern const std::array<BrowserToolSpec, 26> kBrowserToolSpecs;

// The table as a JSON array of {"description", "name"} objects, in table order.
Json native_browser_tool_specs();

// Whether a worker may call the tool: a name of the table, or "browser.typeText", which both
// runtimes read as "browser.type". Other names would reach chrome-devtools-mcp unchanged, and
// some of its tools write files wherever their arguments say.
bool worker_browser_tool_allowed(std::string_view tool_name);

// Runs the tool on the runtime registered under the session id: a live Personal Chrome session
// first, else a running Camoufox bridge, whose reply object passes through unchanged ("ok" false
// included). Without either: "Camoufox browser session {id} is not started." with the id
// normalised (trimmed, blank is "default"). Never starts a runtime.
Result<Json> execute_browser_tool(std::string_view session_id, std::string_view tool_name, const Json& args);

// The front end's call: the same dispatch under the ids where the front end's start put the
// runtimes, a Personal Chrome session under the normalised id and a bridge under the Camoufox rule,
// so a call without an id reaches the bridge a start without an id began ("velkor-managed").
Result<Json> execute_front_end_browser_tool(const std::optional<std::string>& session_id, std::string_view tool_name,
                                            const Json& args);

#ifdef VELKOR_TEST_HOOKS
// Tools that exist only in test builds, on any session: the first throws from inside the call, so
// tests can drive a call whose job does not complete; the second answers its arguments unchanged
// as the tool result, so tests can see what a caller does with a result.
inline constexpr std::string_view kPanickingTestTool = "test.panic";
inline constexpr std::string_view kEchoTestTool = "test.echo";
#endif

}  // namespace velkor::browser
