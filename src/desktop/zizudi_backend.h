// The ZizuDI backend: the desktop backend of Screen Control, seeing the desktop through one
// platform interface (monitors, captures, windows, pointer, input session, clock). It sees the
// screen only as images: every change it reports is a window list or a changed frame, told by the
// frame clock, which counts the crops whose final pixels differ from the crop before. It has no
// accessibility tree, so semantic queries, inspections and crop targets are refused. The input
// operations are not built yet: each asks the platform for an input session first and answers
// backend_unavailable with the platform's reason (without a display, why there is none).
// Thread-safety: any thread, concurrently. Only the frame clock is locked, for one compare and
// update or one read; captures, resizing and encoding run unlocked on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

  // Hashes the finished frame (outside the lock) and, when it differs from the last one recorded,
  // moves eventSeq and frameId on by one (saturating). Answers the clock after recording.
  DesktopClock record_frame(const RgbaImage& frame);
  // The clock as it stands: {0, 1, 0} before the first crop.
  DesktopClock current_clock();

  DesktopPlatform& platform() { return *platform_; }

#ifdef VELKOR_TEST_HOOKS
  // Sets both counters, so a test reaches the top without counting there.
  void set_clock_for_test(std::uint64_t value) {
    std::lock_guard lock(clock_mu_);
    event_seq_ = value;
    frame_id_ = value;
  }
#endif

 private:
  // A crop up to its recorded frame, before encoding: what observations need of it.
  struct Frame {
    std::string monitor_id;
    DesktopRect rect;
    RgbaImage image;
    DesktopClock clock;
  };
  DesktopResult<Frame> capture_frame(const CropRequest& request);
  DesktopResult<Frame> capture_window(const std::string& window_id);
  DesktopResult<Frame> capture_monitor(const CropRequest& request);
  DesktopResult<DesktopObservation> observe_once(const ObserveRequest& request);
  DesktopError input_unavailable();

  std::shared_ptr<DesktopPlatform> platform_;

  std::mutex clock_mu_;
  std::optional<std::uint64_t> last_frame_hash_;  // guarded by clock_mu_
  std::uint64_t event_seq_ = 0;                   // guarded by clock_mu_
  std::uint64_t frame_id_ = 0;                    // guarded by clock_mu_
};

// backend_unavailable, retryable: "Linux screen capture failed: {cause}. Desktop control needs an
// X11 display: ..."
DesktopError capture_error(const std::string& cause);
// backend_unavailable, retryable: "Could not initialize Linux input simulation: {cause}. ..."
DesktopError input_session_error(const std::string& cause);

// "png" or "jpeg": absent is "png"; otherwise trimmed and lower-cased, "jpeg" and "jpg" mean
// "jpeg" and every other text (the empty one too) "png".
std::string normalize_format(const std::optional<std::string>& format);

// The monitor a crop's monitorId names, from the list in the display server's order (not empty):
// a position in the list ("1" is the second monitor when there are two), else "monitor:{id}" or a
// bare id naming a monitor's id, else the first monitor. Absent means "0".
const PlatformMonitor& choose_monitor(const std::vector<PlatformMonitor>& monitors,
                                      const std::optional<std::string>& monitor_id);

}  // namespace velkor::desktop
