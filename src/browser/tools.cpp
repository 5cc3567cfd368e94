#include "browser/tools.h"

#include <stdexcept>
#include <string>

#include "browser/autoconnect.h"
#include "browser/camoufox_bridge.h"
#include "browser/session_ids.h"

namespace velkor::browser {

// clang-format off
const std::array<BrowserToolSpec, 26> kBrowserToolSpecs = {{
    {"browser.navigate", "Navigate to URL"},
    {"browser.click", "Click element by ref or selector"},
    {"browser.type", "Type text into an element"},
    {"browser.snapshot", "Snapshot page text and interactive refs"},
    {"browser.screenshot", "Capture page screenshot"},
    {"browser.evaluate", "Evaluate JavaScript in the page"},
    {"browser.wait_for", "Wait for selector, text, textGone, or time"},
    {"browser.go_back", "Navigate back"},
    {"browser.go_forward", "Navigate forward"},
    {"browser.scroll", "Scroll the page"},
    {"browser.hover", "Hover an element"},
    {"browser.press_key", "Press a keyboard key"},
    {"browser.close", "Close the current page"},
    {"browser.tab_list", "List open tabs"},
    {"browser.tab_new", "Open a new tab"},
    {"browser.tab_select", "Select an open tab"},
    {"browser.tab_close", "Close a tab"},
    {"browser.file_upload", "Upload files into a file input"},
    {"browser.fill_form", "Fill multiple form fields"},
    {"browser.select_option", "Select dropdown options"},
    {"browser.resize",
     "Resize the browser viewport: either explicit width/height or a device preset (mobile, mobile-small, "
     "mobile-large, tablet, tablet-small, laptop, desktop) with an optional orientation"},
    {"browser.drag", "Dispatch a drag/drop gesture between elements"},
    {"browser.console_messages", "Read console messages captured by Velkor"},
    {"browser.network_requests", "List resource/network requests"},
    {"browser.handle_dialog", "Accept or dismiss a JavaScript dialog"},
    {"browser.run_code", "Run JavaScript code in the page"},
}};
// clang-format on

Json native_browser_tool_specs() {
  Json tools = Json::array();
  for (const auto& tool : kBrowserToolSpecs) {
    tools.push_back(Json{{"description", tool.description}, {"name", tool.name}});
  }
  return tools;
}

bool worker_browser_tool_allowed(std::string_view tool_name) {
  if (tool_name == "browser.typeText") return true;
  for (const auto& tool : kBrowserToolSpecs) {
    if (tool.name == tool_name) return true;
  }
  return false;
}

namespace {

Result<Json> dispatch(std::string_view chrome_id, std::string_view bridge_id, std::string_view tool_name,
                      const Json& args) {
#ifdef VELKOR_TEST_HOOKS
  if (tool_name == kPanickingTestTool) throw std::runtime_error("browser tool panic requested");
  if (tool_name == kEchoTestTool) return args;
#endif
  // Personal Chrome wins over a bridge of the same id.
  if (browser_autoconnect_status(chrome_id)) return call_autoconnect_tool(chrome_id, tool_name, args);
  if (camoufox_bridge::get_status(bridge_id).running) return camoufox_bridge::call_tool(bridge_id, tool_name, args);
  // A Personal Chrome session whose process ended answers as one, with how to reconnect.
  if (autoconnect_session_registered(chrome_id)) return call_autoconnect_tool(chrome_id, tool_name, args);
  return err("Camoufox browser session " + normalize_browser_session_id(std::string(bridge_id)) + " is not started.");
}

}  // namespace

Result<Json> execute_browser_tool(std::string_view session_id, std::string_view tool_name, const Json& args) {
  return dispatch(session_id, session_id, tool_name, args);
}

Result<Json> execute_front_end_browser_tool(const std::optional<std::string>& session_id, std::string_view tool_name,
                                            const Json& args) {
  return dispatch(normalize_browser_session_id(session_id),
                  browser_session_id_for_mode(session_id, kModeStealthHeadless), tool_name, args);
}

}  // namespace velkor::browser
