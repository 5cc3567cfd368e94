#include "browser/autoconnect.h"

#include "common/unbuilt.h"

namespace velkor::browser {

mcp::McpServerConfig browser_autoconnect_config(const std::optional<std::filesystem::path>&) { return {}; }

std::optional<std::filesystem::path> find_executable_in_path(const std::string&) { return std::nullopt; }

Result<std::uint32_t> browser_autoconnect_start(std::string_view, const std::function<bool()>&) {
  return err(std::string(unbuilt::kPersonalChrome));
}

void browser_autoconnect_stop_all() {}

std::function<void()> take_all_autoconnect_sessions() { return {}; }

bool autoconnect_session_registered(std::string_view) { return false; }

Result<Json> call_autoconnect_tool(std::string_view, std::string_view, const Json&) {
  return err(std::string(unbuilt::kPersonalChrome));
}

#ifdef VELKOR_TEST_HOOKS
void set_autoconnect_limits_for_testing(std::chrono::seconds, std::chrono::seconds) {}
bool register_autoconnect_session_for_testing(std::string_view, std::function<void()>, std::uint32_t) { return false; }
#endif

}  // namespace velkor::browser
