// The desktop runtime: the one object through which ZizuDI commands reach a desktop backend,
// managed state for the life of the process. It holds the legacy and the ZizuDI backend, a
// running flag with the time of the first start, and the count of crops keeping the Screen
// Control overlays hidden. Built stopped: until the setup step starts it, the seven desktop
// operations answer "runtime_stopped"; health and capabilities answer either way.
// Thread-safety: any thread; the flag and the start time are atomics, the backends allow
// concurrent calls, and the runtime takes no lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/capture_overlays.h"
#include "desktop/desktop_backend.h"
#include "desktop/desktop_error.h"
#include "desktop/desktop_platform.h"
#include "desktop/zizudi_types.h"

namespace velkor::desktop {

enum class DesktopBackendKind { kLegacy, kZizuDi };

class DesktopRuntime {
 public:
  // The legacy backend and a ZizuDI backend over the X11 platform of this build.
  static std::shared_ptr<DesktopRuntime> create();
  // Over the given backends and platform (tests hand in fakes).
  static std::shared_ptr<DesktopRuntime> create(
      std::shared_ptr<DesktopBackend> legacy, std::shared_ptr<DesktopBackend> zizudi,
      std::shared_ptr<DesktopPlatform> platform = make_unavailable_platform());

  DesktopRuntime(std::shared_ptr<DesktopBackend> legacy, std::shared_ptr<DesktopBackend> zizudi,
                 std::shared_ptr<DesktopPlatform> platform);

  // Marks the runtime running; only the first start stores its time (Unix milliseconds of the
  // system clock, or the given time). Nothing stops it again.
  void start();
  void start(std::uint64_t now_ms);

  bool running() const { return running_.load(); }
  // 0 while never started.
  std::uint64_t started_at_ms() const { return started_at_ms_.load(); }

  DesktopBackend& backend(DesktopBackendKind kind) const;
  // The desktop the ZizuDI backend sees, for the plain captures, the window list and the display
  // permissions that go around the backends.
  DesktopPlatform& platform() const { return *platform_; }

  // The running flag, the backend's name, the start time (null while none) and a note on the
  // backend. Never fails and never asks the backend.
  DesktopRuntimeHealth health(DesktopBackendKind kind) const;

  // Before the start each answers "Desktop runtime is not started." (runtime_stopped,
  // retryable) without calling the backend; afterwards the backend's answer, unchanged.
  DesktopResult<DesktopObservation> observe(DesktopBackendKind kind, ObserveRequest request) const;
  DesktopResult<std::vector<DesktopNode>> query(DesktopBackendKind kind, QueryRequest request) const;
  DesktopResult<std::optional<DesktopNode>> inspect(DesktopBackendKind kind, InspectRequest request) const;
  DesktopResult<VisualCrop> crop(DesktopBackendKind kind, CropRequest request) const;
  DesktopResult<ActionResult> execute(DesktopBackendKind kind, ActionRequest request) const;
  DesktopResult<TransactionResult> transaction(DesktopBackendKind kind, DesktopTransaction transaction) const;
  DesktopResult<WatchResult> watch(DesktopBackendKind kind, WatchRequest request) const;

  CaptureOverlays& overlays() { return overlays_; }

 private:
  std::shared_ptr<DesktopBackend> legacy_;
  std::shared_ptr<DesktopBackend> zizudi_;
  std::shared_ptr<DesktopPlatform> platform_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> started_at_ms_{0};
  CaptureOverlays overlays_;
};

// The error of every gated operation before the start.
DesktopError runtime_stopped_error();

}  // namespace velkor::desktop
