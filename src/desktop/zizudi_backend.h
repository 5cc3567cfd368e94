// The ZizuDI backend: the desktop backend of Screen Control, seeing the desktop through one
// platform interface (monitors, captures, windows, pointer, input session, clock). It has no
// accessibility tree, so semantic queries and inspections are refused. The capture and input
// operations are not built yet: each asks the platform for what it would need first and
// answers backend_unavailable with the platform's reason (without a display, why there is none).
// Thread-safety: any thread; the backend holds no state of its own beyond the platform handle.
#pragma once

#include <memory>

#include "desktop/desktop_backend.h"
#include "desktop/desktop_platform.h"

namespace velkor::desktop {

class ZizuDiBackend final : public DesktopBackend {
 public:
  explicit ZizuDiBackend(std::shared_ptr<DesktopPlatform> platform) : platform_(std::move(platform)) {}

  DesktopCapabilitySet capabilities() override;
  DesktopResult<DesktopObservation> observe(ObserveRequest request) override;
  DesktopResult<std::vector<DesktopNode>> query(QueryRequest request) override;
  DesktopResult<std::optional<DesktopNode>> inspect(InspectRequest request) override;
  DesktopResult<VisualCrop> crop(CropRequest request) override;
  DesktopResult<ActionResult> execute(ActionRequest request) override;
  DesktopResult<TransactionResult> transaction(DesktopTransaction transaction) override;
  DesktopResult<WatchResult> watch(WatchRequest request) override;

  DesktopPlatform& platform() { return *platform_; }

 private:
  DesktopError capture_unavailable();
  DesktopError input_unavailable();

  std::shared_ptr<DesktopPlatform> platform_;
};

// backend_unavailable, retryable: "Linux screen capture failed: {cause}. Desktop control needs an
// X11 display: ..."
DesktopError capture_error(const std::string& cause);
// backend_unavailable, retryable: "Could not initialize Linux input simulation: {cause}. ..."
DesktopError input_session_error(const std::string& cause);

}  // namespace velkor::desktop
