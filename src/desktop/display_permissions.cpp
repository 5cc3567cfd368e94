/*
 * Reports whether input and capture are possible on the display, and answers requests for either
 * with the same flags. Each request reads one flag and, when it is false, starts the desktop's
 * settings program before replying; the reply does not wait on that program or depend on it.
 */
#include "desktop/display_permissions.h"

#include <optional>
#include <string>

#include "desktop/desktop_texts.h"
#include "os/process.h"

namespace velkor::desktop {

Json display_permission_status(DesktopPlatform& platform) {
  // Read once, so the combined flag is computed from the same two values it is reported beside.
  const DisplayAccess access = platform.access();
  return Json{{"accessibility", access.input},
              {"allGranted", access.input && access.capture},
              {"platform", texts::kPlatform},
              {"screenRecording", access.capture}};
}

Json request_accessibility_permission(DesktopPlatform& platform) {
  const bool granted = platform.access().input;
  if (!granted) open_privacy_settings();
  return Json{{"granted", granted}, {"prompted", granted}};
}

Json request_screen_recording_permission(DesktopPlatform& platform) {
  const bool granted = platform.access().capture;
  if (!granted) open_privacy_settings();
  return Json{{"granted", granted}, {"requested", granted}};
}

void open_privacy_settings() {
  const std::optional<std::string> program = os::first_file_on_path(texts::kPrivacySettingsProgram);
  if (!program) return;
  // A settings window that fails to appear changes no answer: the caller reports the flags anyway.
  (void)os::spawn_detached({*program, std::string(texts::kPrivacySettingsPanel)});
}

}  // namespace velkor::desktop
