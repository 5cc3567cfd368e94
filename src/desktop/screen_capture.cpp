#include "desktop/screen_capture.h"

#include "store/file_id.h"

namespace velkor::desktop {

bool is_desktop_capture_backend(std::string_view value) {
  return value == kCaptureBackendAuto || value == kCaptureBackendDxgi || value == kCaptureBackendPortable;
}

Result<std::string> capture_screen(const platform::App&, std::string_view worker_id) {
  TRY_VOID(store::check_file_id(worker_id, "workerId"));
  return err("Screen capture is not available in this build.");
}

}  // namespace velkor::desktop
