/*
 * Routes each desktop operation to one of two backends, chosen per call by its kind, once a
 * one-way running flag has been set. An operation checks the flag, then moves its request into the
 * backend and returns that answer as it is. Health is put together from the flag, the start time
 * and fixed texts, so it works before the start too.
 */
#include "desktop/desktop_runtime.h"

#include <chrono>
#include <string>

#include "desktop/desktop_platform.h"
#include "desktop/desktop_texts.h"
#include "desktop/x11_desktop_platform.h"
#include "desktop/zizudi_backend.h"

namespace velkor::desktop {
namespace {

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would wrap to a huge
  // time: -1 ms would become 18446744073709551615.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

DesktopError runtime_stopped_error() {
  return DesktopError{std::string(texts::kRuntimeNotStarted), true, false, DesktopErrorCode::kRuntimeStopped};
}

// The backend and the runtime share one platform object, so platform() reaches the same desktop
// the backend drives. The result is still stopped; the caller must start it.
std::shared_ptr<DesktopRuntime> DesktopRuntime::create() {
  auto platform = make_x11_platform();
  return create(std::make_shared<LegacyDesktopBackend>(), std::make_shared<ZizuDiBackend>(platform), platform);
}

std::shared_ptr<DesktopRuntime> DesktopRuntime::create(std::shared_ptr<DesktopBackend> legacy,
                                                       std::shared_ptr<DesktopBackend> zizudi,
                                                       std::shared_ptr<DesktopPlatform> platform) {
  return std::make_shared<DesktopRuntime>(std::move(legacy), std::move(zizudi), std::move(platform));
}

// All three pointers must be non-null: backend() and platform() dereference them unchecked.
DesktopRuntime::DesktopRuntime(std::shared_ptr<DesktopBackend> legacy, std::shared_ptr<DesktopBackend> zizudi,
                               std::shared_ptr<DesktopPlatform> platform)
    : legacy_(std::move(legacy)), zizudi_(std::move(zizudi)), platform_(std::move(platform)) {}

void DesktopRuntime::start() { start(unix_millis_now()); }

void DesktopRuntime::start(std::uint64_t now_ms) {
  // exchange returns the old flag, so of several racing starts exactly one stores its time.
  // start(5000) followed by start(9000) keeps 5000.
  if (!running_.exchange(true)) started_at_ms_.store(now_ms);
}

// Does not look at the running flag, so a caller using this directly bypasses the gate. The
// reference is valid only while something still owns the backend.
DesktopBackend& DesktopRuntime::backend(DesktopBackendKind kind) const {
  return kind == DesktopBackendKind::kLegacy ? *legacy_ : *zizudi_;
}

DesktopRuntimeHealth DesktopRuntime::health(DesktopBackendKind kind) const {
  DesktopRuntimeHealth health;
  health.running = running();
  const std::uint64_t started = started_at_ms();
  // 0 stands for no start time, so the field is left unset rather than reporting 1970.
  if (started != 0) health.started_at = started;
  const bool legacy = kind == DesktopBackendKind::kLegacy;
  health.active_backend = legacy ? "legacy" : "zizudi";
  health.message = std::string(legacy ? texts::kLegacyHealth : texts::kZizuDiHealth);
  return health;
}

DesktopResult<DesktopObservation> DesktopRuntime::observe(DesktopBackendKind kind, ObserveRequest request) const {
  if (!running()) return runtime_stopped_error();
  return backend(kind).observe(std::move(request));
}

DesktopResult<std::vector<DesktopNode>> DesktopRuntime::query(DesktopBackendKind kind, QueryRequest request) const {
  if (!running()) return runtime_stopped_error();
  return backend(kind).query(std::move(request));
}

DesktopResult<std::optional<DesktopNode>> DesktopRuntime::inspect(DesktopBackendKind kind,
                                                                  InspectRequest request) const {
  if (!running()) return runtime_stopped_error();
  return backend(kind).inspect(std::move(request));
}

DesktopResult<VisualCrop> DesktopRuntime::crop(DesktopBackendKind kind, CropRequest request) const {
  if (!running()) return runtime_stopped_error();
  return backend(kind).crop(std::move(request));
}

DesktopResult<ActionResult> DesktopRuntime::execute(DesktopBackendKind kind, ActionRequest request) const {
  if (!running()) return runtime_stopped_error();
  return backend(kind).execute(std::move(request));
}

DesktopResult<TransactionResult> DesktopRuntime::transaction(DesktopBackendKind kind,
                                                             DesktopTransaction transaction) const {
  // The flag is read once for the whole transaction, not per step; since nothing clears it, it
  // cannot change midway.
  if (!running()) return runtime_stopped_error();
  return backend(kind).transaction(std::move(transaction));
}

// Runs on the caller's thread for as long as the backend takes; no runtime lock is held, so other
// operations can enter meanwhile.
DesktopResult<WatchResult> DesktopRuntime::watch(DesktopBackendKind kind, WatchRequest request) const {
  if (!running()) return runtime_stopped_error();
  return backend(kind).watch(std::move(request));
}

}  // namespace velkor::desktop
