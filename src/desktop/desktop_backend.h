// The one interface through which every ZizuDI operation reaches a desktop, and the legacy
// backend, which refuses everything but its capability report.
// Thread-safety: an implementation is shared by every caller and allows concurrent calls;
// serialising desktop input is the ZizuDI backend's own task.
#pragma once

#include <optional>
#include <vector>

#include "desktop/desktop_error.h"
#include "desktop/zizudi_types.h"

namespace velkor::desktop {

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  // Requests are passed by value: the backend owns them.
  virtual DesktopCapabilitySet capabilities() = 0;
  virtual DesktopResult<DesktopObservation> observe(ObserveRequest request) = 0;
  virtual DesktopResult<std::vector<DesktopNode>> query(QueryRequest request) = 0;
  virtual DesktopResult<std::optional<DesktopNode>> inspect(InspectRequest request) = 0;
  virtual DesktopResult<VisualCrop> crop(CropRequest request) = 0;
  virtual DesktopResult<ActionResult> execute(ActionRequest request) = 0;
  virtual DesktopResult<TransactionResult> transaction(DesktopTransaction transaction) = 0;
  virtual DesktopResult<WatchResult> watch(WatchRequest request) = 0;
};

// The capability set both backends report: this platform, monitor capture, the physical pointer
// and keyboard; window capture only where the backend can cut a window's frame.
DesktopCapabilitySet physical_capability_set(bool capture_window);

// Answers every operation at once without touching the desktop: its capability set, or a
// not-supported refusal naming the backend the operation needs.
class LegacyDesktopBackend final : public DesktopBackend {
 public:
  DesktopCapabilitySet capabilities() override;
  DesktopResult<DesktopObservation> observe(ObserveRequest request) override;
  DesktopResult<std::vector<DesktopNode>> query(QueryRequest request) override;
  DesktopResult<std::optional<DesktopNode>> inspect(InspectRequest request) override;
  DesktopResult<VisualCrop> crop(CropRequest request) override;
  DesktopResult<ActionResult> execute(ActionRequest request) override;
  DesktopResult<TransactionResult> transaction(DesktopTransaction transaction) override;
  DesktopResult<WatchResult> watch(WatchRequest request) override;
};

}  // namespace velkor::desktop
