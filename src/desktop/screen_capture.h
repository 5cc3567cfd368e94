// Plain screen captures outside the ZizuDI backend: one frame of the first monitor saved for a
// worker, the primary monitor as base64 PNG for the worker tool "capture_screen", and a monitor
// chosen by position for the front end. Each asks the platform afresh (monitors in the display's
// order), keeps no state, leaves the frame clock alone and answers plain error texts. Without a
// display a capture fails at once: nothing can grant one meanwhile, so there is no wait.
// Thread-safety: any thread; a capture blocks its caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/result.h"
#include "desktop/desktop_platform.h"

namespace velkor::desktop {

// The values of "desktopCaptureBackend": automatic choice, the Windows duplication API, and the
// cross-platform capture facility of the desktop runtime.
inline constexpr std::string_view kCaptureBackendAuto = "auto";
inline constexpr std::string_view kCaptureBackendDxgi = "dxgi";
inline constexpr std::string_view kCaptureBackendPortable = "portable";

// True for exactly one of the three values above.
bool is_desktop_capture_backend(std::string_view value);

// Captures the first monitor into "worker-screens/{workerId}-{Unix seconds}.png" in the runtime
// folder and answers the file's path; a second capture in the same second replaces the file. The
// worker id must be usable as a file name ("Invalid workerId."). Errors: the runtime folder's
// text, "Failed to enumerate monitors: {}", "No monitor found", "Screen capture failed: {}",
// "Failed to save screenshot: {}". The platform is the desktop runtime's.
Result<std::string> capture_screen(const app::App& app, std::string_view worker_id);
Result<std::string> capture_screen(const app::App& app, DesktopPlatform& platform, std::string_view worker_id);

struct Base64Screenshot {
  std::string base64;  // PNG, standard padded base64
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The first monitor that calls itself primary, else the first. Errors: "Failed to enumerate
// monitors: {}", "No monitor found", "Screen capture failed: {}", "PNG encoding failed: {}".
Result<Base64Screenshot> capture_screen_base64(DesktopPlatform& platform);

// The monitor at `position` in the display's order, as base64 PNG. Errors: "Failed to enumerate
// monitors: {}", "Monitor {position} not found", "Failed to capture screen: {}", "PNG encoder
// error: {}".
Result<std::string> capture_screen_to_base64(DesktopPlatform& platform, std::uint32_t position);

}  // namespace velkor::desktop
