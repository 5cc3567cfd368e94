// What desktop control may do on this display, in the shape of the system permission commands:
// capturing is possible once the X11 display opens, input once it also offers XTEST. Nothing on
// Linux grants either on request, so the requests answer the same flags and, when something is
// missing, open the desktop's privacy settings, the nearest place a user can look.
// Thread-safety: any thread; no state. Each call asks the display afresh.
#pragma once

#include "common/json.h"
#include "desktop/desktop_platform.h"

namespace velkor::desktop {

// {"accessibility": input possible, "allGranted": both, "platform": "linux", "screenRecording":
// capture possible}. Opens nothing.
Json display_permission_status(DesktopPlatform& platform);

// {"granted": input possible, "prompted": the same}; opens the settings when not granted.
Json request_accessibility_permission(DesktopPlatform& platform);

// {"granted": capture possible, "requested": the same}; opens the settings when not granted.
Json request_screen_recording_permission(DesktopPlatform& platform);

// Starts "gnome-control-center privacy" (found through PATH; no shell) and returns at once; a
// background waiter reaps it. Without the program, or when it cannot start, nothing happens.
void open_privacy_settings();

}  // namespace velkor::desktop
