// The desktop as the front end sees it through the router: the system permissions that desktop
// control needs, the frontmost window, the window list, a screen capture, and the nine ZizuDI
// commands, which go to the desktop runtime unchanged.
#include <cstdint>
#include <string>

#include "common/unbuilt.h"
#include "desktop/desktop_control.h"
#include "desktop/zizudi_commands.h"
#include "router/handlers.h"

namespace velkor::router {
namespace {

Result<Json> permission_checks_unavailable() { return err(std::string(unbuilt::kDesktopPermissionChecks)); }

// A non-negative JSON integer names the monitor, keeping its low 32 bits; anything else is the first.
std::uint32_t monitor_index(const Json& payload) {
  const Json* value = json_member(payload, "monitorIndex");
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  const std::int64_t signed_value = value->get<std::int64_t>();
  return signed_value < 0 ? 0 : static_cast<std::uint32_t>(signed_value);
}

}  // namespace

Result<Json> permissions_system_status(platform::App&, const Json&) { return permission_checks_unavailable(); }

Result<Json> permissions_system_request_accessibility(platform::App&, const Json&) {
  return permission_checks_unavailable();
}

Result<Json> permissions_system_request_screen_recording(platform::App&, const Json&) {
  return permission_checks_unavailable();
}

Result<Json> permissions_system_open_accessibility_settings(platform::App&, const Json&) {
  return permission_checks_unavailable();
}

Result<Json> permissions_system_open_screen_recording_settings(platform::App&, const Json&) {
  return permission_checks_unavailable();
}

Result<Json> desktop_get_focus_window(platform::App&, const Json&) {
  return err(std::string(unbuilt::kFrontmostWindow));
}

Result<Json> desktop_list_windows(platform::App&, const Json&) { return desktop::desktop_list_windows(); }

Result<Json> desktop_capture_screen(platform::App&, const Json& payload) {
  return desktop::desktop_capture_screen(monitor_index(payload));
}

Result<Json> desktop_runtime_command(platform::App& app, std::string_view name, const Json& payload) {
  return desktop::desktop_runtime_command(app, name, payload);
}

}  // namespace velkor::router
