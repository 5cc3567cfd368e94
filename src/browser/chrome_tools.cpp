#include "browser/chrome_tools.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/text.h"
#include "store/host_helpers.h"

namespace velkor::browser {
namespace {

using store::bool_arg;
using store::i64_arg;
using store::string_arg;

// Element references come under any of these keys, the first holding a non-blank string winning.
// "selector" is among them, so a CSS selector reaches chrome-devtools-mcp as a uid text.
const std::initializer_list<std::string_view> kRefKeys = {"ref", "uid", "element", "selector"};

constexpr std::string_view kFillFormRefusal =
    "Personal Chrome does not support browser.fill_form; use browser.type or browser.select_option with refs from "
    "browser.snapshot.";
constexpr std::string_view kPresetNames = "mobile, mobile-small, mobile-large, tablet, tablet-small, laptop, desktop";

constexpr std::int64_t kDefaultWaitMs = 5000;
constexpr std::int64_t kDefaultScrollAmount = 600;
constexpr std::int64_t kDefaultWidth = 1280;
constexpr std::int64_t kDefaultHeight = 720;
constexpr std::int64_t kDefaultPageSize = 200;

struct DevicePreset {
  std::string_view name;
  std::int64_t width;
  std::int64_t height;
};

constexpr std::array<DevicePreset, 7> kDevicePresets = {{
    {"mobile", 390, 844},
    {"mobile-small", 360, 800},
    {"mobile-large", 430, 932},
    {"tablet", 820, 1180},
    {"tablet-small", 768, 1024},
    {"laptop", 1280, 800},
    {"desktop", 1440, 900},
}};

// The page function behind "browser.wait_for". The four @NAME@ markers are filled in with
// JavaScript literals. It checks the selector, then the text, then the vanishing text, then sleeps
// 100 ms, until the deadline; it always looks at least once. Without anything to wait for it only
// sleeps.
constexpr std::string_view kWaitFunction = R"JS(async () => {
  const timeoutMs = @TIMEOUT_MS@;
  const text = @TEXT@;
  const textGone = @TEXT_GONE@;
  const selector = @SELECTOR@;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  if (!selector && !text && !textGone) {
    await sleep(timeoutMs);
    return `Waited ${timeoutMs}ms`;
  }
  const deadline = Date.now() + timeoutMs;
  do {
    const body = document.body;
    const pageText = body ? body.innerText : '';
    if (selector && document.querySelector(selector)) return `Found selector ${selector}`;
    if (text && pageText.includes(text)) return `Found text ${text}`;
    if (textGone && !pageText.includes(textGone)) return `Text disappeared: ${textGone}`;
    await sleep(100);
  } while (Date.now() < deadline);
  throw new Error('Timed out waiting for selector/text.');
})JS";

struct Placeholder {
  std::string_view marker;
  std::string value;
};

// The template with each marker replaced by its value, in one pass over the template only, so a
// value that happens to contain a marker is left as it is.
std::string fill_template(std::string_view text, const std::vector<Placeholder>& placeholders) {
  std::string out;
  while (!text.empty()) {
    size_t at = std::string_view::npos;
    const Placeholder* first = nullptr;
    for (const auto& p : placeholders) {
      const size_t found = text.find(p.marker);
      if (found < at) {
        at = found;
        first = &p;
      }
    }
    if (first == nullptr) break;
    out.append(text.substr(0, at));
    out.append(first->value);
    text.remove_prefix(at + first->marker.size());
  }
  out.append(text);
  return out;
}

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Removes the characters of `set` from both ends.
std::string_view trim_chars(std::string_view text, std::string_view set) {
  while (!text.empty() && is_one_of(text.front(), set)) text.remove_prefix(1);
  while (!text.empty() && is_one_of(text.back(), set)) text.remove_suffix(1);
  return text;
}

// The first path of "paths" (or value of "values") when that is a non-empty array starting with a
// string, taken as sent; otherwise the trimmed string under one of `fallback_keys`; else empty.
std::string first_listed(const Json& args, std::string_view list_key,
                         std::initializer_list<std::string_view> fallback_keys) {
  const Json* list = json_member(args, list_key);
  if (list != nullptr && list->is_array() && !list->empty() && list->front().is_string()) {
    return list->front().get<std::string>();
  }
  return string_arg(args, fallback_keys).value_or("");
}

std::string uid_or_empty(const Json& args, std::initializer_list<std::string_view> keys) {
  return chrome_uid_arg(args, keys).value_or("");
}

// The decimal text of `magnitude` with a minus sign when `negative`. Working on the magnitude keeps
// the negation of the smallest 64-bit integer exact instead of overflowing.
std::string signed_decimal(bool negative, std::uint64_t magnitude) {
  if (magnitude == 0) return "0";
  return (negative ? "-" : "") + std::to_string(magnitude);
}

// The scroll snippet. The direction enters as a JSON string literal, so a quote or a backslash in
// it stays text and cannot end the literal early.
std::string scroll_function(const Json& args) {
  const std::string direction = string_arg(args, {"direction"}).value_or("down");
  std::uint64_t amount = kDefaultScrollAmount;
  if (const auto given = i64_arg(args, {"amount"})) {
    // The absolute value, computed unsigned so that -2^63 has one.
    amount = *given < 0 ? 0 - static_cast<std::uint64_t>(*given) : static_cast<std::uint64_t>(*given);
  }
  std::string dx = "0";
  std::string dy = signed_decimal(false, amount);
  if (direction == "up") {
    dy = signed_decimal(true, amount);
  } else if (direction == "right") {
    dx = signed_decimal(false, amount);
    dy = "0";
  } else if (direction == "left") {
    dx = signed_decimal(true, amount);
    dy = "0";
  }
  return "() => { window.scrollBy(" + dx + ", " + dy + "); return " + dump_lossy(Json("Scrolled " + direction)) + "; }";
}

Result<Json> resize_arguments(const Json& args) {
  std::int64_t width = i64_arg(args, {"width"}).value_or(kDefaultWidth);
  std::int64_t height = i64_arg(args, {"height"}).value_or(kDefaultHeight);
  if (const auto preset_name = string_arg(args, {"preset", "device"})) {
    const auto preset = browser_device_preset(*preset_name);
    if (!preset) {
      return err("Unknown device preset '" + *preset_name + "'. Use one of: " + std::string(kPresetNames) + ".");
    }
    width = preset->first;
    height = preset->second;
    const std::string orientation = ascii_lower(string_arg(args, {"orientation"}).value_or(""));
    if ((orientation == "portrait" && height < width) || (orientation == "landscape" && width < height)) {
      std::swap(width, height);
    }
  }
  return Json{{"height", height}, {"width", width}};
}

std::vector<ChromeToolCall> type_calls(const Json& args) {
  const std::string text = string_arg(args, {"text"}).value_or("");
  const bool submit = bool_arg(args, {"submit"}).value_or(false);
  const auto uid = chrome_uid_arg(args, kRefKeys);
  if (!uid) {
    Json arguments{{"text", text}};
    if (submit) arguments["submitKey"] = "Enter";
    return {{"type_text", std::move(arguments)}};
  }
  std::vector<ChromeToolCall> calls{{"fill", Json{{"uid", *uid}, {"value", text}}}};
  if (submit) calls.push_back({"press_key", Json{{"key", "Enter"}}});
  return calls;
}

Json screenshot_arguments(const Json& args) {
  Json arguments{{"format", string_arg(args, {"type", "format"}).value_or("png")},
                 {"fullPage", bool_arg(args, {"fullPage", "full_page"}).value_or(true)}};
  if (const auto path = string_arg(args, {"filePath", "filename"})) arguments["filePath"] = *path;
  if (const auto uid = chrome_uid_arg(args, {"ref", "uid"})) arguments["uid"] = *uid;
  return arguments;
}

Json evaluate_arguments(const Json& args) {
  // A null "args" counts as none: chrome-devtools-mcp refuses null where it expects a list.
  const Json* given = json_member(args, "args");
  return Json{{"args", given != nullptr && !given->is_null() ? *given : Json::array()},
              {"function", string_arg(args, {"function", "script", "code"}).value_or("")}};
}

Json page_size_arguments(const Json& args) {
  return Json{{"pageSize", i64_arg(args, {"pageSize", "limit"}).value_or(kDefaultPageSize)}};
}

std::vector<ChromeToolCall> one(std::string name, Json arguments) { return {{std::move(name), std::move(arguments)}}; }

}  // namespace

Result<std::vector<ChromeToolCall>> chrome_devtools_tool_calls(std::string_view tool_name, const Json& args) {
  const std::string_view tool = tool_name;
  if (tool == "browser.navigate") {
    Json arguments{{"type", "url"}, {"url", string_arg(args, {"url"}).value_or("")}};
    if (const auto timeout = i64_arg(args, {"timeout_ms", "timeout"})) arguments["timeout"] = *timeout;
    return one("navigate_page", std::move(arguments));
  }
  if (tool == "browser.click") {
    return one("click", Json{{"dblClick", bool_arg(args, {"doubleClick", "dblClick"}).value_or(false)},
                             {"uid", uid_or_empty(args, kRefKeys)}});
  }
  if (tool == "browser.type" || tool == "browser.typeText") return type_calls(args);
  if (tool == "browser.snapshot") {
    return one("take_snapshot", Json{{"verbose", bool_arg(args, {"verbose"}).value_or(false)}});
  }
  if (tool == "browser.screenshot") return one("take_screenshot", screenshot_arguments(args));
  if (tool == "browser.evaluate" || tool == "browser.run_code") return one("evaluate_script", evaluate_arguments(args));
  if (tool == "browser.wait_for") return one("evaluate_script", Json{{"function", chrome_wait_script(args)}});
  if (tool == "browser.go_back") return one("navigate_page", Json{{"type", "back"}});
  if (tool == "browser.go_forward") return one("navigate_page", Json{{"type", "forward"}});
  if (tool == "browser.scroll") return one("evaluate_script", Json{{"function", scroll_function(args)}});
  if (tool == "browser.hover") return one("hover", Json{{"uid", uid_or_empty(args, kRefKeys)}});
  if (tool == "browser.press_key")
    return one("press_key", Json{{"key", string_arg(args, {"key", "keys"}).value_or("")}});
  if (tool == "browser.close") return one("close_page", Json{{"pageId", 0}});
  if (tool == "browser.tab_list") return one("list_pages", Json::object());
  if (tool == "browser.tab_new")
    return one("new_page", Json{{"url", string_arg(args, {"url"}).value_or("about:blank")}});
  if (tool == "browser.tab_select") {
    return one("select_page", Json{{"bringToFront", true}, {"pageId", i64_arg(args, {"index", "pageId"}).value_or(0)}});
  }
  if (tool == "browser.tab_close") {
    return one("close_page", Json{{"pageId", i64_arg(args, {"index", "pageId"}).value_or(0)}});
  }
  if (tool == "browser.file_upload") {
    return one("upload_file", Json{{"filePath", first_listed(args, "paths", {"path", "filePath"})},
                                   {"uid", uid_or_empty(args, kRefKeys)}});
  }
  if (tool == "browser.fill_form") return err(std::string(kFillFormRefusal));
  if (tool == "browser.select_option") {
    return one("fill", Json{{"uid", uid_or_empty(args, kRefKeys)}, {"value", first_listed(args, "values", {"value"})}});
  }
  if (tool == "browser.resize") {
    TRY(Json arguments, resize_arguments(args));
    return one("resize_page", std::move(arguments));
  }
  if (tool == "browser.drag") {
    return one("drag", Json{{"from_uid", uid_or_empty(args, {"startRef", "startSelector", "startElement", "from_uid"})},
                            {"to_uid", uid_or_empty(args, {"endRef", "endSelector", "endElement", "to_uid"})}});
  }
  if (tool == "browser.console_messages") return one("list_console_messages", page_size_arguments(args));
  if (tool == "browser.network_requests") return one("list_network_requests", page_size_arguments(args));
  if (tool == "browser.handle_dialog") {
    Json arguments{{"action", string_arg(args, {"action"}).value_or("accept")}};
    if (const auto prompt = string_arg(args, {"promptText", "prompt_text"})) arguments["promptText"] = *prompt;
    return one("handle_dialog", std::move(arguments));
  }
  // Outside the table: chrome-devtools-mcp's own tool of that name, with the arguments as given.
  return one(std::string(tool_name), args);
}

std::optional<std::string> chrome_uid_arg(const Json& args, std::initializer_list<std::string_view> keys) {
  const auto found = string_arg(args, keys);
  if (!found) return std::nullopt;
  std::string_view ref = trim_unicode(trim_chars(*found, "[]"));
  constexpr std::string_view kRefPrefix = "ref=";
  if (ref.size() >= kRefPrefix.size() && ref.substr(0, kRefPrefix.size()) == kRefPrefix) {
    ref.remove_prefix(kRefPrefix.size());
  }
  return std::string(trim_unicode(trim_chars(ref, "\"'")));
}

std::string chrome_wait_script(const Json& args) {
  const std::int64_t timeout_ms =
      std::max<std::int64_t>(1, i64_arg(args, {"timeout_ms", "timeout"}).value_or(kDefaultWaitMs));
  const Json* text = json_member(args, "text");
  const Json* gone = json_member(args, "textGone");
  if (gone == nullptr) gone = json_member(args, "text_gone");
  const Json* selector = json_member(args, "selector");
  const std::string selector_text = selector != nullptr && selector->is_string()
                                        ? std::string(trim_unicode(selector->get_ref<const std::string&>()))
                                        : std::string();
  return fill_template(kWaitFunction, {{"@TIMEOUT_MS@", std::to_string(timeout_ms)},
                                       {"@TEXT@", dump_lossy(text != nullptr ? *text : Json(nullptr))},
                                       {"@TEXT_GONE@", dump_lossy(gone != nullptr ? *gone : Json(nullptr))},
                                       {"@SELECTOR@", dump_lossy(Json(selector_text))}});
}

std::optional<std::pair<std::int64_t, std::int64_t>> browser_device_preset(std::string_view name) {
  std::string key = ascii_lower(trim_unicode(name));
  for (char& c : key) {
    if (c == '_') c = '-';
  }
  if (key == "phone" || key == "iphone" || key == "android") key = "mobile";
  if (key == "ipad") key = "tablet";
  for (const auto& preset : kDevicePresets) {
    if (preset.name == key) return std::make_pair(preset.width, preset.height);
  }
  return std::nullopt;
}

}  // namespace velkor::browser
