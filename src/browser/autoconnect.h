// Personal Chrome: the user's own Chrome, driven through the outside MCP server chrome-devtools-mcp
// started with "--autoConnect". One child per browser session id (trimmed; blank is "default"),
// kept between tool calls and spoken to over its standard input and output in newline-delimited
// JSON-RPC. Each child runs in a process group of its own; stopping it ends the group and what the
// child started, never the browser it connected to.
// Thread-safety: any thread; every operation blocks its caller. Starts and stops of one id are
// serialised by that id's lifecycle lock. The session table's lock is held only for map
// operations; each session's own lock guards its pipes for one whole tool call, so sessions run in
// parallel and a status never waits for a call. A stop ends the child at once, also during a call,
// which then fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "mcp/registry.h"

namespace velkor::browser {

inline constexpr const char* kAutoconnectServerId = "chrome-devtools-auto-connect";
inline constexpr const char* kAutoconnectServerName = "Chrome DevTools MCP auto-connect";
inline constexpr const char* kAutoconnectPackage = "chrome-devtools-mcp@1.4.0";

// The answer of a start that reached the id's lifecycle lock only after a stop of the id had come
// and gone (see `still_wanted`): nothing was started.
inline constexpr std::string_view kAutoconnectStartWithdrawnText =
    "Personal Chrome startup was withdrawn because the browser was stopped.";

// The server as an MCP server record, built anew on every start and never stored: Node.js and the
// package's script from the resource folder when all three are found (working folder: the
// script's fifth ancestor), else "npx -y chrome-devtools-mcp@1.4.0 --autoConnect". Without a
// resource folder the fallback is used and PATH is not searched. Environment: "NO_COLOR"="1".
mcp::McpServerConfig browser_autoconnect_config(const std::optional<std::filesystem::path>& resource_dir);

// `name` when it is an absolute path to an existing file; else the first folder of PATH that holds
// an existing file of that name; none when PATH is not set or nothing is found.
std::optional<std::filesystem::path> find_executable_in_path(const std::string& name);

// Makes sure a live, initialised child serves the id and answers its process id: a live child is
// kept (nothing written to it), an ended one replaced. Initialize waits at most 30 s. Errors:
//   "{spawn error}. Open Google Chrome first and enable chrome://inspect/#remote-debugging before
//    selecting Personal Chrome."
//   "Chrome DevTools MCP did not expose stdin." / "... stdout."
//   "{transport error}. Open Google Chrome first, enable chrome://inspect/#remote-debugging, and
//    allow the Chrome DevTools MCP connection prompt." (the child killed and reaped first)
//   "Failed to inspect Personal Chrome MCP session: {system error}"
// `still_wanted`, when given, is asked once the id's lifecycle lock is held; false answers
// kAutoconnectStartWithdrawnText (of kind kCancelled) and starts nothing. A failed start leaves an earlier live session
// of the id untouched.
Result<std::uint32_t> browser_autoconnect_start(std::string_view session_id,
                                                const std::function<bool()>& still_wanted = {});

// The process id of the id's child while it runs; none without a session. A session whose child
// has ended by itself stays registered as exited until the next start or stop of the id (what the
// child started is killed and the child reaped), so calls on the id still answer as Personal
// Chrome.
std::optional<std::uint32_t> browser_autoconnect_status(std::string_view session_id);

// Removes the id's session and ends it: "shutdown" and "exit" written (errors ignored), the child's
// group and tree killed, the child reaped. Waits for a start of the id in progress. Never fails.
void browser_autoconnect_stop(std::string_view session_id);

// Every session removed at once, then each ended as a stop ends it.
void browser_autoconnect_stop_all();

// browser_autoconnect_stop_all in two halves, for a cleanup bounded in time: this call takes every
// session out of the table; the step it answers ends them (an empty function when none was there).
std::function<void()> take_all_autoconnect_sessions();

// Whether a session is registered under the normalised id, an exited one included; no probe.
bool autoconnect_session_registered(std::string_view session_id);

// The Personal Chrome path of one browser tool call on the id's session: the tool translated to
// chrome-devtools-mcp calls, each sent as "tools/call" with the id "browser-call-{n}" (one counter
// for the process), and {"data": last result, "ok": no result had "isError", "output": the result
// texts joined with "\n"}. Each call waits at most 120 s; then the session is stopped and the
// answer is "Chrome DevTools MCP did not answer tools/call within 120 s; Personal Chrome session
// {id} was stopped.". Other errors: "Personal Chrome auto-connect session {id} is not started.",
// "... {id} exited. Open Google Chrome, enable chrome://inspect/#remote-debugging, then restart
// browser automation." (for every call until the next start or stop of the id, also when the child
// died during the call), the translation's refusal, a transport error.
Result<Json> call_autoconnect_tool(std::string_view session_id, std::string_view tool_name, const Json& args);

#ifdef VELKOR_TEST_HOOKS
// Shortens the 30 s bound of initialize and the 120 s bound of a tool call; zero restores them.
void set_autoconnect_limits_for_testing(std::chrono::seconds initialize, std::chrono::seconds call);
// Registers a stand-in session without a process under the normalised id, reported live with
// `pid`: stopping it runs `on_stop` (an exception from it is passed over). False when the id is
// taken.
bool register_autoconnect_session_for_testing(std::string_view session_id, std::function<void()> on_stop,
                                              std::uint32_t pid = 0);
#endif

}  // namespace velkor::browser
