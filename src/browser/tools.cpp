#include "browser/tools.h"

#include <stdexcept>
#include <string>

#include "browser/runtime.h"
#include "common/unbuilt.h"

namespace velkor::browser {

Result<Json> execute_browser_tool(std::string_view session_id, std::string_view tool_name, const Json& args) {
#ifdef VELKOR_TEST_HOOKS
  if (tool_name == kPanickingTestTool) throw std::runtime_error("browser tool panic requested");
  if (tool_name == kEchoTestTool) return args;
#else
  (void)tool_name;
  (void)args;
#endif
  if (!autoconnect_runtime_registered(session_id) && !browser_bridge_registered(session_id)) {
    return err("Camoufox browser session " + std::string(session_id) + " is not started.");
  }
  return err(std::string(unbuilt::kBrowserTools));
}

}  // namespace velkor::browser
