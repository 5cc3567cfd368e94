/*
 * Connects front-end requests to the desktop code: each function takes the app handle, passes the
 * work on and wraps the outcome as JSON or an error text. Listing and capturing both use the
 * platform of the DesktopRuntime held in the app's state. Nothing is cached between calls.
 */
#include "desktop/desktop_control.h"

#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "desktop/cursor_overlay.h"
#include "desktop/desktop_runtime.h"
#include "desktop/desktop_texts.h"
#include "desktop/screen_capture.h"
#include "desktop/window_list.h"

namespace velkor::desktop {

Result<Json> desktop_list_windows(app::App& app) {
  TRY(std::vector<Json> windows, list_windows_json(app.state().get<DesktopRuntime>().platform()));
  return Json{{"windows", std::move(windows)}};
}

Result<Json> desktop_capture_screen(app::App& app, std::uint32_t monitor_index) {
  // Logged before the capture starts, so a failed attempt leaves its line too.
  log_line(std::string(texts::kCaptureLogPrefix) + std::to_string(monitor_index));
  TRY(std::string base64, capture_screen_to_base64(app.state().get<DesktopRuntime>().platform(), monitor_index));
  return Json{{"screenshotBase64", std::move(base64)}};
}

Result<Json> screen_control_cursor_set_active(app::App& app, bool active) {
  return set_screen_control_cursor_active(app, active);
}

Result<Json> desktop_restart_as_administrator(app::App&) { return err(std::string(texts::kAdministratorRelaunch)); }

}  // namespace velkor::desktop
