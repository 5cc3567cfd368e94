// Starting, stopping and probing the browser runtime of a session, as the front end asks for it
// from the main thread.
// Thread-safety: any thread; start, stop and status may block their caller for seconds (loopback
// probes, a stopping browser process).
#pragma once

#include <optional>
#include <string>

#include "browser/automation_gate.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/app.h"

namespace velkor::browser {

// What the front end asks a runtime to be started with.
struct BrowserStartRequest {
  std::optional<std::string> session_id;
  std::string mode;
  std::optional<std::string> cdp_endpoint;
  std::optional<std::string> user_data_dir;
  std::optional<std::string> profile_directory;
  std::optional<bool> auto_connect;
  std::optional<bool> visible;
};

// Runs the gate, then starts (or reuses) the session's runtime and answers its status object.
Result<Json> browser_mcp_start(platform::App& app, const BrowserAutomationGate& gate,
                               const BrowserStartRequest& request);

// Stops the session's runtimes: {"ok": true, "profileUpdated", "invalidatedWorkerSessions"}.
Result<Json> browser_mcp_stop(platform::App& app, const std::optional<std::string>& session_id);

// The session's runtime status object.
Result<Json> browser_mcp_status(const std::optional<std::string>& session_id);

}  // namespace velkor::browser
