#include "desktop/desktop_control.h"

#include <string>

#include "common/log.h"
#include "common/unbuilt.h"
#include "desktop/desktop_texts.h"

namespace velkor::desktop {

Result<Json> desktop_list_windows() { return err(std::string(unbuilt::kDesktopWindowListing)); }

Result<Json> desktop_capture_screen(std::uint32_t monitor_index) {
  log_line("[Desktop] Capturing screen monitor " + std::to_string(monitor_index));
  return err(std::string(unbuilt::kDesktopScreenCapture));
}

Result<Json> screen_control_cursor_set_active(platform::App&, bool) {
  return err(std::string(unbuilt::kScreenControlCursor));
}

Result<Json> desktop_restart_as_administrator(platform::App&) {
  return err(std::string(texts::kAdministratorRelaunch));
}

}  // namespace velkor::desktop
