// The desktop services the front end reaches directly: the window list, a screen capture, the
// Screen Control cursor and the administrator relaunch.
// Thread-safety: any thread unless noted; list and capture block their caller for the system
// calls (and a capture for any permission wait).
#pragma once

#include <cstdint>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::desktop {

// {"windows": [...]} with one legacy window object per desktop window of the runtime's platform;
// the listing's error text on failure.
Result<Json> desktop_list_windows(app::App& app);

// Writes "[Desktop] Capturing screen monitor {index}" to standard error, then captures that
// monitor: {"screenshotBase64": PNG in standard padded base64}, or capture_screen_to_base64's text.
Result<Json> desktop_capture_screen(app::App& app, std::uint32_t monitor_index);

// Anchors the Screen Control cursor at the pointer and starts following it ({"active": true, "x",
// "y"}), or stops following and shows the system pointer again ({"active": false}); the errors
// are set_screen_control_cursor_active's. Main thread.
Result<Json> screen_control_cursor_set_active(app::App& app, bool active);

// Never succeeds outside Windows: "Administrator relaunch is only available on Windows."
Result<Json> desktop_restart_as_administrator(app::App& app);

}  // namespace velkor::desktop
