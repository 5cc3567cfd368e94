// The desktop as the front end sees it through the router: the system permissions that desktop
// control needs, the frontmost window, the window list, a screen capture, and the nine ZizuDI
// commands, which go to the desktop runtime unchanged.
#include <cstdint>
#include <string>
#include <utility>

#include "desktop/desktop_control.h"
#include "desktop/desktop_runtime.h"
#include "desktop/display_permissions.h"
#include "desktop/window_list.h"
#include "desktop/zizudi_commands.h"
#include "router/handlers.h"

namespace velkor::router {
namespace {

desktop::DesktopPlatform& desktop_platform(app::App& app) {
  return app.state().get<desktop::DesktopRuntime>().platform();
}

// A non-negative JSON integer names the monitor, keeping its low 32 bits; anything else is the first.
std::uint32_t monitor_index(const Json& payload) {
  const Json* value = json_member(payload, "monitorIndex");
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  const std::int64_t signed_value = value->get<std::int64_t>();
  return signed_value < 0 ? 0 : static_cast<std::uint32_t>(signed_value);
}

Json settings_opened() {
  desktop::open_privacy_settings();
  return Json{{"ok", true}};
}

}  // namespace

Result<Json> permissions_system_status(app::App& app, const Json&) {
  return desktop::display_permission_status(desktop_platform(app));
}

Result<Json> permissions_system_request_accessibility(app::App& app, const Json&) {
  return desktop::request_accessibility_permission(desktop_platform(app));
}

Result<Json> permissions_system_request_screen_recording(app::App& app, const Json&) {
  return desktop::request_screen_recording_permission(desktop_platform(app));
}

// Both panes are one place on this desktop: its privacy settings.
Result<Json> permissions_system_open_accessibility_settings(app::App&, const Json&) { return settings_opened(); }

Result<Json> permissions_system_open_screen_recording_settings(app::App&, const Json&) { return settings_opened(); }

// No window title is read: both keys name the foreground application, as the front end expects.
Result<Json> desktop_get_focus_window(app::App& app, const Json&) {
  const std::string name = desktop::foreground_process_name(desktop_platform(app));
  return Json{{"processName", name}, {"title", name}};
}

Result<Json> desktop_list_windows(app::App& app, const Json&) { return desktop::desktop_list_windows(app); }

Result<Json> desktop_capture_screen(app::App& app, const Json& payload) {
  return desktop::desktop_capture_screen(app, monitor_index(payload));
}

Result<Json> desktop_runtime_command(app::App& app, std::string_view name, Json payload) {
  return desktop::desktop_runtime_command(app, name, std::move(payload));
}

}  // namespace velkor::router
