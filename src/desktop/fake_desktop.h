// Test-build stand-ins for the desktop: a scripted platform (monitors, windows and images the test
// sets, input recorded as text, a clock that advances only when slept on) and a backend whose every
// operation runs a function the test sets, counting the calls. Only in builds with test hooks.
// Thread-safety: FakeDesktopPlatform locks its own state; set FakeDesktopBackend's functions before
// calls begin.
#pragma once

#ifdef VELKOR_TEST_HOOKS

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_backend.h"
#include "desktop/desktop_platform.h"

namespace velkor::desktop {

class FakeDesktopPlatform final : public DesktopPlatform {
 public:
  void set_monitors(std::vector<PlatformMonitor> monitors);
  void set_windows(std::vector<PlatformWindow> windows);
  // Every capture answers this image (a 1x1 black pixel until set).
  void set_image(RgbaImage image);
  // Every call but the clock fails with the text until cleared with an empty one.
  void fail_with(std::string error);
  // What the input sessions did, one line a call ("move 10 20", "key Return press", ...).
  std::vector<std::string> input_log() const;

  Result<std::vector<PlatformMonitor>> monitors() override;
  Result<RgbaImage> capture_monitor(const PlatformMonitor& monitor) override;
  Result<std::vector<PlatformWindow>> windows() override;
  // The image at the window's frame position (0, 0 for a window the list does not hold).
  Result<PlacedImage> capture_window(std::uint64_t number) override;
  Result<Point> pointer_position() override;
  Result<std::unique_ptr<InputSession>> open_input_session() override;
  // Both granted unless set otherwise.
  DisplayAccess access() override;
  void set_access(DisplayAccess access);
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  void record(std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<PlatformMonitor> monitors_{PlatformMonitor{0, 0, 0, 1920, 1080, true}};
  std::vector<PlatformWindow> windows_;
  RgbaImage image_{1, 1, {0, 0, 0, 255}};
  std::string error_;
  DisplayAccess access_{true, true};
  std::vector<std::string> input_log_;
  Point pointer_;
  std::chrono::steady_clock::time_point now_{};
};

class FakeDesktopBackend final : public DesktopBackend {
 public:
  // Unset functions answer not_supported "fake backend: {operation}".
  std::function<DesktopCapabilitySet()> on_capabilities;
  std::function<DesktopResult<DesktopObservation>(ObserveRequest)> on_observe;
  std::function<DesktopResult<std::vector<DesktopNode>>(QueryRequest)> on_query;
  std::function<DesktopResult<std::optional<DesktopNode>>(InspectRequest)> on_inspect;
  std::function<DesktopResult<VisualCrop>(CropRequest)> on_crop;
  std::function<DesktopResult<ActionResult>(ActionRequest)> on_execute;
  std::function<DesktopResult<TransactionResult>(DesktopTransaction)> on_transaction;
  std::function<DesktopResult<WatchResult>(WatchRequest)> on_watch;

  // Operations called so far, capabilities included.
  int calls() const { return calls_.load(); }

  DesktopCapabilitySet capabilities() override;
  DesktopResult<DesktopObservation> observe(ObserveRequest request) override;
  DesktopResult<std::vector<DesktopNode>> query(QueryRequest request) override;
  DesktopResult<std::optional<DesktopNode>> inspect(InspectRequest request) override;
  DesktopResult<VisualCrop> crop(CropRequest request) override;
  DesktopResult<ActionResult> execute(ActionRequest request) override;
  DesktopResult<TransactionResult> transaction(DesktopTransaction transaction) override;
  DesktopResult<WatchResult> watch(WatchRequest request) override;

 private:
  std::atomic<int> calls_{0};
};

}  // namespace velkor::desktop

#endif  // VELKOR_TEST_HOOKS
