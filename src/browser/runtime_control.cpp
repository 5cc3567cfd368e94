#include "browser/runtime_control.h"

#include "common/unbuilt.h"

namespace velkor::browser {
namespace {

Result<Json> unavailable() { return err(std::string(unbuilt::kBrowserRuntimes)); }

}  // namespace

Result<Json> browser_mcp_start(platform::App&, const BrowserAutomationGate& gate, const BrowserStartRequest&) {
  TRY_VOID(gate());
  return unavailable();
}

Result<Json> browser_mcp_stop(platform::App&, const std::optional<std::string>&) { return unavailable(); }

// No runtime can be started in this build, yet a "stopped" answer would claim a service that is
// not there; the front end shows this text instead of an idle browser.
Result<Json> browser_mcp_status(const std::optional<std::string>&) { return unavailable(); }

}  // namespace velkor::browser
