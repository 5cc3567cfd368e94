/*
 * Implements a backend whose operations all drop their request and return a not-supported error
 * with a fixed text of their own. Only the capability report carries data, and it comes from a
 * builder that other backends can call too. No state is kept, so concurrent calls cannot disturb
 * each other.
 */
#include "desktop/desktop_backend.h"

#include <string>

#include "desktop/desktop_texts.h"

namespace velkor::desktop {
namespace {

// Returns a bare DesktopError, which converts implicitly to DesktopResult of any record type, so
// one helper serves every operation. The text is copied because the error owns its message.
DesktopError refuse(std::string_view message) { return not_supported(std::string(message)); }

}  // namespace

// Window capture is the one flag that varies; the semantic flags stay false whatever the caller
// passes.
DesktopCapabilitySet physical_capability_set(bool capture_window) {
  DesktopCapabilitySet set;
  set.platform = std::string(texts::kPlatform);
  set.capture_monitor = true;
  set.capture_window = capture_window;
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

DesktopCapabilitySet LegacyDesktopBackend::capabilities() { return physical_capability_set(false); }

DesktopResult<DesktopObservation> LegacyDesktopBackend::observe(ObserveRequest) {
  return refuse(texts::kLegacyObserve);
}
DesktopResult<std::vector<DesktopNode>> LegacyDesktopBackend::query(QueryRequest) {
  return refuse(texts::kLegacyQuery);
}
// The refusal is an error, not an empty optional: ok() is false, so a caller can tell it from a
// successful answer without a node.
DesktopResult<std::optional<DesktopNode>> LegacyDesktopBackend::inspect(InspectRequest) {
  return refuse(texts::kLegacyInspect);
}
DesktopResult<VisualCrop> LegacyDesktopBackend::crop(CropRequest) { return refuse(texts::kLegacyCrop); }
DesktopResult<ActionResult> LegacyDesktopBackend::execute(ActionRequest) { return refuse(texts::kLegacyExecute); }
DesktopResult<TransactionResult> LegacyDesktopBackend::transaction(DesktopTransaction) {
  return refuse(texts::kLegacyTransaction);
}
DesktopResult<WatchResult> LegacyDesktopBackend::watch(WatchRequest) { return refuse(texts::kLegacyWatch); }

}  // namespace velkor::desktop
