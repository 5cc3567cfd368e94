// Test-build stand-ins for the desktop: a scripted platform (monitors, windows and images the test
// sets, input recorded as text and moving a fake pointer, faults injected on request, a clock that
// advances only when slept on) and a backend whose every
// operation runs a function the test sets, counting the calls. Only in builds with test hooks.
// Thread-safety: FakeDesktopPlatform locks its own state; set FakeDesktopBackend's functions before
// calls begin.
#pragma once

#ifdef VELKOR_TEST_HOOKS

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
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
  // What the input sessions did, one line a call ("move 10 20", "key Return press", ...); a call
  // that failed is not logged.
  std::vector<std::string> input_log() const;
  // The n-th input call from now (1 is the next) fails with the text.
  void fail_input_call(int n, std::string error);
  // Captures alone fail with the text until cleared with an empty one.
  void fail_captures_with(std::string error);
  // Runs after every logged input call, outside the fake's lock (a test may change the windows or
  // the image there, as an application reacting to the input would).
  void set_on_input(std::function<void(const std::string& line)> on_input);
  // The pointer's position: moves and warps set it, relative moves add to it.
  void set_pointer(Point point);
  // Reading the pointer fails with the text until cleared with an empty one.
  void fail_pointer_with(std::string error);
  // While held, a pointer read waits until released, as one from a display server that stopped
  // answering does; the reads waiting now.
  void hold_pointer_reads(bool held);
  int pointer_reads_waiting() const;
  // Pointer reads that returned so far, failed ones included.
  int pointer_reads() const;
  // Hides and shows of the system pointer so far (failed ones not counted); hides fail with the
  // text until cleared with an empty one.
  int cursor_hides() const;
  int cursor_shows() const;
  void fail_cursor_hide_with(std::string error);
  // Runs at each hide of the system pointer that succeeds, outside the fake's lock, so a test can
  // see what had happened by then.
  void set_on_cursor_hide(std::function<void()> on_hide);

  // Window control: every request is logged as "{verb} {number}" ("activate 42", "close 42",
  // "minimize 42"), a refused one too. Activating a window makes it the active one (unless
  // activations are ignored); the active-window read reports it.
  std::vector<std::string> window_requests() const;
  // Requests of the verb ("activate", "close", "minimize", "active") fail with the text until
  // cleared with an empty one.
  void refuse_window_requests(const std::string& verb, std::string error);
  void set_active_window(std::optional<std::uint64_t> number);
  // A window manager that takes activations but never changes the active window.
  void set_activations_ignored(bool ignored);
  // Sleeping also waits for real, for tests whose outside programs need the time to end.
  void set_real_sleep(bool real);

  Result<void> activate_window(std::uint64_t number) override;
  Result<std::optional<std::uint64_t>> active_window() override;
  Result<void> close_window(std::uint64_t number) override;
  Result<void> minimize_window(std::uint64_t number) override;

  Result<std::vector<PlatformMonitor>> monitors() override;
  Result<RgbaImage> capture_monitor(const PlatformMonitor& monitor) override;
  Result<std::vector<PlatformWindow>> windows() override;
  // The image at the window's frame position (0, 0 for a window the list does not hold).
  Result<PlacedImage> capture_window(std::uint64_t number) override;
  Result<Point> pointer_position() override;
  Result<std::unique_ptr<InputSession>> open_input_session() override;
  Result<void> hide_system_cursor() override;
  Result<void> show_system_cursor() override;
  // Both granted unless set otherwise.
  DisplayAccess access() override;
  void set_access(DisplayAccess access);
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  // Logs one input call and applies its pointer motion, or fails it when it is the chosen one.
  Result<void> input(std::string line);

 private:
  mutable std::mutex mu_;
  std::condition_variable pointer_released_;
  bool pointer_held_ = false;
  int pointer_reads_waiting_ = 0;
  int pointer_reads_ = 0;
  std::vector<PlatformMonitor> monitors_{PlatformMonitor{0, 0, 0, 1920, 1080, true}};
  std::vector<PlatformWindow> windows_;
  RgbaImage image_{1, 1, {0, 0, 0, 255}};
  std::string error_;
  DisplayAccess access_{true, true};
  std::vector<std::string> input_log_;
  Point pointer_;
  int input_calls_until_fault_ = 0;  // 0: no fault pending
  std::string input_fault_;
  std::string capture_error_;
  std::string pointer_error_;
  std::string cursor_hide_error_;
  int cursor_hides_ = 0;
  int cursor_shows_ = 0;
  std::function<void(const std::string&)> on_input_;
  std::function<void()> on_cursor_hide_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> window_requests_;
  std::map<std::string, std::string> window_refusals_;
  std::optional<std::uint64_t> active_window_;
  bool activations_ignored_ = false;
  bool real_sleep_ = false;

  Result<void> window_request(const std::string& verb, std::uint64_t number);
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
