// The browser tools in chrome-devtools-mcp's own vocabulary: one browser tool call ("browser.click",
// ...) becomes the ordered chrome-devtools-mcp tool calls that perform it on a Personal Chrome
// session, or a refusal. Element references, the JavaScript that waits for text or a selector and
// the viewport presets live here too.
// Thread-safety: pure functions; no state, no input or output.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velkor::browser {

// One chrome-devtools-mcp tool call: its name and its arguments object (keys in ascending order).
struct ChromeToolCall {
  std::string name;
  Json arguments;
};

// The calls for the browser tool (exact, case-sensitive name; "browser.typeText" is "browser.type"),
// never empty; a name outside the table gives one call of that name with a copy of the arguments.
// Refusals: "browser.fill_form", and "browser.resize" with a preset outside the table. An optional
// argument that has no value is left out rather than sent as null, which chrome-devtools-mcp
// refuses.
Result<std::vector<ChromeToolCall>> chrome_devtools_tool_calls(std::string_view tool_name, const Json& args);

// The element reference under the first of `keys` holding a non-blank string: brackets, a "ref="
// prefix, quotes and blanks around it removed ("[ref=e12]" and " 'e12' " give "e12"). May be
// empty; none when no key holds one.
std::optional<std::string> chrome_uid_arg(const Json& args, std::initializer_list<std::string_view> keys);

// The body of an asynchronous page function that waits for "selector", "text" or the vanishing of
// "textGone"/"text_gone" (checked in that order every 100 ms), or only sleeps when none is given,
// for "timeout_ms"/"timeout" milliseconds (at least 1, 5000 by default).
std::string chrome_wait_script(const Json& args);

// Width and height in CSS pixels of a device preset ("mobile" ... "desktop", with the aliases
// "phone", "iphone", "android" and "ipad"); trimmed, ASCII case ignored, "_" read as "-".
std::optional<std::pair<std::int64_t, std::int64_t>> browser_device_preset(std::string_view name);

}  // namespace velkor::browser
