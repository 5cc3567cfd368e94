// Starting, stopping and probing the browser runtime of a session: the front end's
// `browser_mcp_start`, `browser_mcp_status` and `browser_mcp_stop`, and the synchronous start a
// worker's browser tool call makes before it runs.
// Thread-safety: any thread. Start, stop and status block their caller for seconds (loopback
// probes, a stopping browser process, a stop waiting for a start of the same id), so the shell
// runs them on the blocking pool. A front-end start returns once its synchronous steps are done
// and runs the slow start on a thread of its own, recorded in the start-up table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "browser/automation_gate.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::browser {

inline constexpr const char* kBackendCamoufox = "camoufox";
inline constexpr const char* kBackendPersonalChrome = "chrome-devtools-mcp-auto-connect";
// The version marker a saved profile's folder gets when the front end stops it.
inline constexpr const char* kProfileVersionMarker = ".velkor-profile-version";

// What the front end asks a runtime to be started with. The CDP endpoint, user data folder and
// profile folder are accepted and not used.
struct BrowserStartRequest {
  std::optional<std::string> session_id;
  std::string mode;
  std::optional<std::string> cdp_endpoint;
  std::optional<std::string> user_data_dir;
  std::optional<std::string> profile_directory;
  std::optional<bool> auto_connect;
  std::optional<bool> visible;
};

// Runs the gate (its text is the only error), then answers one of:
//   Personal Chrome (autoConnect true or mode "user-chrome", id by its rule): live -> "active",
//   else a start begins on its own thread -> "starting";
//   Camoufox (id "velkor-managed" for none or "default"): a start in progress -> "starting" with
//   that start's mode; a live bridge -> "active" with its mode and pid; else a start begins on its
//   own thread -> "starting" with the requested mode.
// A failed start shows only in the start-up table, as "failed" with its text; an unexpected
// failure of a start thread as "Panicked: {message}".
Result<Json> browser_mcp_start(app::App& app, const BrowserAutomationGate& gate, const BrowserStartRequest& request);

// The status of the id (Camoufox rule for both runtimes): a live Personal Chrome session, a live
// bridge (both clear the id's start-up record), the start-up record, or "stopped". Never fails.
Result<Json> browser_mcp_status(const std::optional<std::string>& session_id);

// How many start threads of browser_mcp_start have not yet ended (their last record written), so
// that what a withdrawn start leaves behind is read once it has ended.
std::size_t browser_starts_running();

// Stops the id's runtimes (Camoufox rule; waits for a start of the same id in progress) and
// forgets its start-up record. An id without "::" is a saved profile: its folder gets the version
// marker (Unix milliseconds; a missing folder is left alone) and its worker copies are stopped and
// counted. {"invalidatedWorkerSessions", "ok": true, "profileUpdated"}.
Result<Json> browser_mcp_stop(app::App& app, const std::optional<std::string>& session_id);

// The worker's runtime, started on the caller's thread when it is not live: the worker's browser
// session id from its settings (the `WorkerSession` document), Personal Chrome when its
// "browserMode" says so, else a Camoufox bridge whose template is the worker's saved profile
// ("velkor-managed" for none or "default"). The backend name, or the start's error text. Records
// nothing in the start-up table.
Result<std::string> ensure_worker_browser_session_started(app::App& app, std::string_view worker_session_id,
                                                          const Json& settings);

}  // namespace velkor::browser
