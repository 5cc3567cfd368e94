#include "desktop/zizudi_backend.h"

#include <string>

#include "desktop/desktop_texts.h"

namespace velkor::desktop {
namespace {

// What the platform answers once it works but the operation itself is not part of this build.
constexpr std::string_view kNotBuilt = "this build does not capture or drive the X11 desktop yet";

}  // namespace

DesktopError capture_error(const std::string& cause) {
  return backend_unavailable(std::string(texts::kCaptureFailedPrefix) + cause +
                             std::string(texts::kCaptureFailedSuffix));
}

DesktopError input_session_error(const std::string& cause) {
  return backend_unavailable(std::string(texts::kInputInitPrefix) + cause + std::string(texts::kInputInitSuffix));
}

DesktopError ZizuDiBackend::capture_unavailable() {
  auto monitors = platform_->monitors();
  return capture_error(monitors.ok() ? std::string(kNotBuilt) : monitors.error());
}

DesktopError ZizuDiBackend::input_unavailable() {
  auto session = platform_->open_input_session();
  return input_session_error(session.ok() ? std::string(kNotBuilt) : session.error());
}

DesktopCapabilitySet ZizuDiBackend::capabilities() {
  DesktopCapabilitySet set;
  set.platform = std::string(texts::kPlatform);
  set.capture_monitor = true;
  set.capture_window = true;
  set.capture_dirty_regions = false;
  set.semantic_tree = false;
  set.semantic_events = false;
  set.semantic_actions = false;
  set.physical_pointer = true;
  set.physical_keyboard = true;
  set.relative_pointer = true;
  set.secure_desktop = false;
  return set;
}

DesktopResult<DesktopObservation> ZizuDiBackend::observe(ObserveRequest) { return capture_unavailable(); }

DesktopResult<std::vector<DesktopNode>> ZizuDiBackend::query(QueryRequest) {
  return not_supported(std::string(texts::kSemanticQuery));
}

DesktopResult<std::optional<DesktopNode>> ZizuDiBackend::inspect(InspectRequest) {
  return not_supported(std::string(texts::kSemanticInspect));
}

DesktopResult<VisualCrop> ZizuDiBackend::crop(CropRequest) { return capture_unavailable(); }

DesktopResult<ActionResult> ZizuDiBackend::execute(ActionRequest) { return input_unavailable(); }

DesktopResult<TransactionResult> ZizuDiBackend::transaction(DesktopTransaction) { return input_unavailable(); }

DesktopResult<WatchResult> ZizuDiBackend::watch(WatchRequest) { return capture_unavailable(); }

}  // namespace velkor::desktop
