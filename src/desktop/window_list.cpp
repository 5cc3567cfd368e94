#include "desktop/window_list.h"

#include <cstdio>
#include <utility>

#include "common/text.h"
#include "desktop/desktop_texts.h"

namespace velkor::desktop {
namespace {

// Every listed window counts as first seen: the records carry no change history.
constexpr std::uint64_t kWindowRevision = 1;
// The display reports no scale of its own; a window's coordinates are its pixels.
constexpr std::uint32_t kWindowDpi = 96;

DesktopWindow window_record(const PlatformWindow& window) {
  DesktopWindow record;
  record.id = window_id_text(window.number);
  record.revision = kWindowRevision;
  record.hwnd = record.id;
  record.process_id = window.owner_pid;
  if (!is_blank(window.owner_name)) record.process_name = window.owner_name;
  record.title = is_blank(window.title) ? window.owner_name : window.title;
  record.bounds_physical = DesktopRect{static_cast<double>(window.x), static_cast<double>(window.y),
                                       static_cast<double>(window.width), static_cast<double>(window.height)};
  record.dpi = kWindowDpi;
  record.visible = window.width != 0 && window.height != 0;
  record.minimized = window.minimized;
  record.foreground = window.focused;
  return record;
}

// Without a value the key still appears, as null.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string window_id_text(std::uint64_t number) {
  char hex[2 * sizeof(number) + 1];
  std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(number));
  return std::string("x11:0x") + hex;
}

Result<std::vector<DesktopWindow>> desktop_windows(DesktopPlatform& platform) {
  auto listed = platform.windows();
  if (!listed.ok()) {
    return err(std::string(texts::kWindowListFailedPrefix) + listed.error() +
               std::string(texts::kWindowListFailedSuffix));
  }
  std::vector<DesktopWindow> records;
  records.reserve(listed->size());
  for (const PlatformWindow& window : *listed) {
    // Nothing to name it by: neither a person nor an agent could tell it apart.
    if (is_blank(window.title) && is_blank(window.owner_name)) continue;
    records.push_back(window_record(window));
  }
  return records;
}

Json legacy_window_json(const DesktopWindow& window) {
  const DesktopRect& frame = window.bounds_physical;
  // Doubles throughout, so whole values are written with a fraction (100.0) as the front end expects.
  return Json{{"bounds", {{"left", frame.left}, {"top", frame.top}, {"width", frame.width}, {"height", frame.height}}},
              {"foreground", window.foreground},
              {"height", frame.height},
              {"hwnd", text_or_null(window.hwnd)},
              {"id", window.id},
              {"minimized", window.minimized},
              {"processId", window.process_id},
              {"processName", text_or_null(window.process_name)},
              {"title", window.title},
              {"visible", window.visible},
              {"width", frame.width},
              {"windowId", window.id},
              {"x", frame.left},
              {"y", frame.top}};
}

Result<std::vector<Json>> list_windows_json(DesktopPlatform& platform) {
  TRY(std::vector<DesktopWindow> windows, desktop_windows(platform));
  std::vector<Json> objects;
  objects.reserve(windows.size());
  for (const DesktopWindow& window : windows) objects.push_back(legacy_window_json(window));
  return objects;
}

std::string foreground_process_name(DesktopPlatform& platform) {
  auto windows = desktop_windows(platform);
  if (!windows.ok()) return "";
  for (const DesktopWindow& window : *windows) {
    if (window.foreground) return window.process_name.value_or("");
  }
  return "";
}

}  // namespace velkor::desktop
