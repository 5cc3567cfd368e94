#include "browser/chrome_tools.h"

namespace velkor::browser {

Result<std::vector<ChromeToolCall>> chrome_devtools_tool_calls(std::string_view, const Json&) {
  return err(std::string("Personal Chrome tools are not built yet."));
}

std::optional<std::string> chrome_uid_arg(const Json&, std::initializer_list<std::string_view>) { return std::nullopt; }

std::string chrome_wait_script(const Json&) { return {}; }

std::optional<std::pair<std::int64_t, std::int64_t>> browser_device_preset(std::string_view) { return std::nullopt; }

}  // namespace velkor::browser
