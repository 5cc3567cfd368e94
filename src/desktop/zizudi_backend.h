// The ZizuDI backend: the desktop backend of Screen Control, seeing the desktop through one
// platform interface (monitors, captures, windows, pointer, input session, clock). It sees the
// screen only as images: every change it reports is a window list or a changed frame, told by the
// frame clock, which counts the crops whose final pixels differ from the crop before. It has no
// accessibility tree, so semantic queries, inspections and crop targets are refused. Input (acts
// and transactions) goes through one input session made on first use, under the input lease and
// the per-application input policy.
// Thread-safety: any thread, concurrently. Locks, in this order: the input lease (held by an act
// or transaction from its policy check to its final observation), the input session slot (held
// while one action is injected), the capture state (one compare and update or one read). The slot
// and the capture state are never held together; captures, resizing and encoding run unlocked.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "desktop/desktop_arbiter.h"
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

  // Injects one action through the input session (made on first use; a failed making leaves the
  // slot empty, so the next action tries again) and answers the sentence of its output. On a
  // failure, keys and buttons the action pressed are released in reverse order first.
  DesktopResult<std::string> execute_physical(const DesktopAction& action);
  // Puts the pointer at a desktop position at once, reported as a device motion there. The error
  // reads "Failed to warp Linux mouse cursor to (x, y): {cause}".
  Result<void> warp_pointer(std::int32_t x, std::int32_t y);
  // The shape rules of a transaction (steps, its time limit, each wait's limit), checked before
  // the lease is taken: none, or an invalid_request.
  static std::optional<DesktopError> validate_transaction_shape(const DesktopTransaction& transaction);
  // Crops a visualChanged predicate's region afresh (PNG-bound, at most 640 by 640). A region
  // captured the same way at or before afterFrameId holds when its own picture changed after that
  // frame; one not seen by then holds when the frame clock has passed afterFrameId. Every other kind
  // of predicate, and a failed crop, is false.
  bool evaluate_visual_predicate(const DesktopPredicate& predicate);
  // A transaction stopped before its next input: ok false, the count of completed steps, the
  // clock and an empty delta at it, and the reason.
  static TransactionResult transaction_conflict(std::uint64_t completed_steps, std::string reason, DesktopClock clock);

  // Hashes the finished frame (outside the lock) and, when it differs from the last one recorded,
  // moves eventSeq and frameId on by one (saturating). Answers the clock after recording.
  DesktopClock record_frame(const RgbaImage& frame);
  // The clock as it stands: {0, 1, 0} before the first crop.
  DesktopClock current_clock();

  DesktopPlatform& platform() { return *platform_; }

  // How many capture keys the history keeps; past it the least recently captured are dropped.
  static constexpr std::size_t kCaptureHistoryLimit = 256;

#ifdef VELKOR_TEST_HOOKS
  // Sets both counters, so a test reaches the top without counting there.
  void set_clock_for_test(std::uint64_t value) {
    std::lock_guard lock(clock_mu_);
    event_seq_ = value;
    frame_id_ = value;
  }
#endif

 private:
  // The frame ids at which one capture key's picture was first seen and last changed.
  struct KeyHistory {
    std::uint64_t first_seen = 0;
    std::uint64_t last_changed = 0;
  };
  // A crop up to its recorded frame, before encoding: what observations need of it.
  struct Frame {
    std::string monitor_id;
    DesktopRect rect;
    RgbaImage image;
    DesktopClock clock;
    KeyHistory history;
  };
  struct KeyRecord {
    std::uint64_t hash = 0;
    KeyHistory history;
    std::list<std::string>::iterator recency;
  };
  // Records a frame's hash on the clock and in its capture key's history, in one step.
  DesktopClock record_hash(std::uint64_t hash, const std::string& key, KeyHistory* history);
  // Runs one action on the session; `held` collects what is pressed and not yet released.
  struct Held;
  DesktopResult<std::string> inject(InputSession& session, const DesktopAction& action, Held& held);
  // The session of the slot, made when the slot is empty. The slot's lock must be held.
  DesktopResult<InputSession*> session_locked();
  // Refuses input the policy forbids: at the point a click lands on, or under a scrolling pointer.
  std::optional<DesktopError> authorize(const DesktopAction& action);
  // Captures, resizes and records the frame; `alongside`, when given, runs on the finished pixels
  // while they are hashed (a crop encodes them meanwhile).
  DesktopResult<Frame> capture_frame(const CropRequest& request,
                                     const std::function<void(const RgbaImage&)>& alongside = nullptr);
  DesktopResult<Frame> capture_window(const std::string& window_id);
  DesktopResult<Frame> capture_monitor(const CropRequest& request);
  DesktopResult<DesktopObservation> observe_once(const ObserveRequest& request);
  // An observation of the picture only (no windows, no nodes) since the clock given.
  DesktopResult<DesktopObservation> observe_visual(const std::optional<DesktopClock>& since,
                                                   const std::optional<DesktopScope>& scope = std::nullopt);

  std::shared_ptr<DesktopPlatform> platform_;
  DesktopArbiter arbiter_;

  std::mutex session_mu_;
  std::unique_ptr<InputSession> session_;  // guarded by session_mu_

  std::mutex clock_mu_;
  std::optional<std::uint64_t> last_frame_hash_;  // guarded by clock_mu_
  std::uint64_t event_seq_ = 0;                   // guarded by clock_mu_
  std::uint64_t frame_id_ = 0;                    // guarded by clock_mu_
  // Per capture key (monitor or window, pixel region, output size), so a visual change is judged
  // against earlier pictures of the same region, not against whatever anyone cropped last.
  std::unordered_map<std::string, KeyRecord> capture_keys_;  // guarded by clock_mu_
  std::list<std::string> capture_recency_;                   // guarded by clock_mu_; most recent first
};

// Rounds halves away from zero into a signed 32-bit integer, saturating; NaN gives 0.
std::int32_t round_pixel(double v);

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
