// Screen frames for workers: the capture backends a session may name and the capture that saves
// one frame of the first monitor for a worker.
// Thread-safety: any thread; a capture blocks its caller.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/app.h"

namespace velkor::desktop {

// The values of "desktopCaptureBackend": automatic choice, the Windows duplication API, and the
// cross-platform capture facility of the desktop runtime.
inline constexpr std::string_view kCaptureBackendAuto = "auto";
inline constexpr std::string_view kCaptureBackendDxgi = "dxgi";
inline constexpr std::string_view kCaptureBackendPortable = "portable";

// True for exactly one of the three values above.
bool is_desktop_capture_backend(std::string_view value);

// Captures the first monitor into "worker-screens/{workerId}-{Unix seconds}.png" in the runtime
// folder and answers the file's path. The worker id must be usable as a file name ("Invalid
// workerId."). Until desktop control is part of this build every capture fails with
// "Screen capture is not available in this build."
Result<std::string> capture_screen(const platform::App& app, std::string_view worker_id);

}  // namespace velkor::desktop
