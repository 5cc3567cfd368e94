/*
 * Simulates a desktop in memory for tests. An input session turns each call into a line of text
 * and hands it to the platform's input(), which either fails it or moves the fake pointer, records
 * the line and runs the test's callback. One mutex guards the platform's state; callbacks are
 * copied under it and run after it is released, so they may call back into the fake. The separate
 * fake backend counts each operation and forwards it to the function the test set.
 */
#include "desktop/fake_desktop.h"

#include "common/text.h"

#ifdef VELKOR_TEST_HOOKS

#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

namespace velkor::desktop {
namespace {

const char* button_name(PointerButton button) {
  switch (button) {
    case PointerButton::kLeft:
      return "left";
    case PointerButton::kRight:
      return "right";
    case PointerButton::kMiddle:
      return "middle";
  }
  // Reached only for a value that no case names, so that every path returns a string.
  return "left";
}

const char* direction_name(PressDirection direction) {
  switch (direction) {
    case PressDirection::kPress:
      return "press";
    case PressDirection::kRelease:
      return "release";
    case PressDirection::kClick:
      return "click";
  }
  return "click";
}

// "Return" for a named key (its enumerator without the k), "F13", or the character itself.
std::string key_name(const DesktopKey& key) {
  static constexpr const char* kNames[] = {
      "Alt",      "Backspace",  "CapsLock",   "Command", "Control",   "Delete",         "Down",
      "End",      "Escape",     "Home",       "Left",    "MediaNext", "MediaPlayPause", "MediaPrevious",
      "PageDown", "PageUp",     "Return",     "Right",   "Shift",     "Space",          "Tab",
      "Up",       "VolumeDown", "VolumeMute", "VolumeUp"};
  // One name per key, in the enumeration's order: a key added there must be named here.
  static_assert(std::size(kNames) == static_cast<std::size_t>(NamedKey::kVolumeUp) + 1);
  // The enumerator's value is the index into the table. The assertion above checks only the number
  // of names, so reordering the enumeration without reordering the table would still compile and
  // log wrong names.
  if (const auto* named = std::get_if<NamedKey>(&key)) return kNames[static_cast<int>(*named)];
  std::string out;
  if (const auto* function = std::get_if<FunctionKey>(&key)) {
    // Appended piece by piece: "F" + to_string(n) draws a false overflow warning from g++ 12's
    // optimiser.
    out += 'F';
    out += std::to_string(function->number);
    return out;
  }
  // What is left is a plain character, written as UTF-8. std::get throws if the key holds another
  // alternative, so a new kind of key needs its own branch above.
  append_utf8(out, std::get<char32_t>(key));
  return out;
}

// Keeps no state of its own: every call becomes one line passed to the platform. Sessions opened
// on the same platform therefore share its log, pointer and pending fault, and the platform must
// outlive them.
class FakeInputSession final : public InputSession {
 public:
  explicit FakeInputSession(FakeDesktopPlatform& platform) : platform_(platform) {}
  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    // input() reads this line back to move the pointer, so the verb, the spaces and the order of
    // the numbers must stay in step with its parsing.
    return log("move " + std::to_string(x) + " " + std::to_string(y));
  }
  Result<void> move_pointer_relative(std::int32_t dx, std::int32_t dy) override {
    return log("move-by " + std::to_string(dx) + " " + std::to_string(dy));
  }
  Result<void> button(PointerButton button, PressDirection direction) override {
    return log(std::string("button ") + button_name(button) + " " + direction_name(direction));
  }
  Result<void> scroll(ScrollAxis axis, std::int32_t lines) override {
    // The sign of the count is kept, as in "scroll vertical -3".
    return log(std::string("scroll ") + (axis == ScrollAxis::kVertical ? "vertical " : "horizontal ") +
               std::to_string(lines));
  }
  // The text is logged unescaped. The leading "type" keeps it from being taken for a motion:
  // typing "move 1 2" logs "type move 1 2" and leaves the pointer alone.
  Result<void> type_text(const std::string& text) override { return log("type " + text); }
  Result<void> warp_pointer(std::int32_t x, std::int32_t y) override {
    return log("warp " + std::to_string(x) + " " + std::to_string(y));
  }
  Result<void> key(const DesktopKey& key, PressDirection direction) override {
    return log("key " + key_name(key) + " " + direction_name(direction));
  }

 private:
  Result<void> log(std::string line) { return platform_.input(std::move(line)); }
  FakeDesktopPlatform& platform_;
};

DesktopError unanswered(const char* operation) { return not_supported(std::string("fake backend: ") + operation); }

}  // namespace

void FakeDesktopPlatform::set_monitors(std::vector<PlatformMonitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}
void FakeDesktopPlatform::set_windows(std::vector<PlatformWindow> windows) {
  std::lock_guard lock(mu_);
  windows_ = std::move(windows);
}
void FakeDesktopPlatform::set_image(RgbaImage image) {
  std::lock_guard lock(mu_);
  image_ = std::move(image);
}
// An empty text clears the fault, because the checks test the string for emptiness. The other
// stored fault texts for captures, pointer reads and cursor hides work the same way.
void FakeDesktopPlatform::fail_with(std::string error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}
std::vector<std::string> FakeDesktopPlatform::input_log() const {
  std::lock_guard lock(mu_);
  return input_log_;
}
// Replaces any fault still pending. With n = 2 the next call lowers the count to 1 and succeeds,
// and the one after lowers it to 0 and fails. Zero or a negative n leaves no fault pending.
void FakeDesktopPlatform::fail_input_call(int n, std::string error) {
  std::lock_guard lock(mu_);
  input_calls_until_fault_ = n;
  input_fault_ = std::move(error);
}
void FakeDesktopPlatform::fail_captures_with(std::string error) {
  std::lock_guard lock(mu_);
  capture_error_ = std::move(error);
}
void FakeDesktopPlatform::set_pointer(Point point) {
  std::lock_guard lock(mu_);
  pointer_ = point;
}
void FakeDesktopPlatform::fail_pointer_with(std::string error) {
  std::lock_guard lock(mu_);
  pointer_error_ = std::move(error);
}
void FakeDesktopPlatform::set_on_input(std::function<void(const std::string& line)> on_input) {
  std::lock_guard lock(mu_);
  on_input_ = std::move(on_input);
}
Result<void> FakeDesktopPlatform::input(std::string line) {
  std::function<void(const std::string&)> on_input;
  {
    std::lock_guard lock(mu_);
    // The count is lowered only while positive, so it rests at 0 after firing and the fault
    // strikes once. Returning here skips the motion, the log and the callback.
    if (input_calls_until_fault_ > 0 && --input_calls_until_fault_ == 0) return err(input_fault_);
    std::istringstream words(line);
    std::string verb;
    double a = 0, b = 0;
    words >> verb;
    // The pointer changes only when both numbers parse. From (10, 20), "move 5 7" gives (5, 7),
    // while "move-by 5 -3" gives (15, 17).
    if ((verb == "move" || verb == "warp") && (words >> a >> b)) pointer_ = Point{a, b};
    if (verb == "move-by" && (words >> a >> b)) pointer_ = Point{pointer_.x + a, pointer_.y + b};
    input_log_.push_back(line);
    // Copied so that it can run after the lock is released. The mutex is not recursive, so a
    // callback that called set_windows() or input_log() under it would deadlock.
    on_input = on_input_;
  }
  // Runs on the calling thread before the input call returns, with the line already logged and the
  // pointer already moved.
  if (on_input) on_input(line);
  return ok();
}

Result<std::vector<PlatformMonitor>> FakeDesktopPlatform::monitors() {
  std::lock_guard lock(mu_);
  if (!error_.empty()) return err(error_);
  return monitors_;
}
Result<RgbaImage> FakeDesktopPlatform::capture_monitor(const PlatformMonitor&) {
  std::lock_guard lock(mu_);
  if (!error_.empty()) return err(error_);
  // The general fault is tested first, so its text wins when both are set.
  if (!capture_error_.empty()) return err(capture_error_);
  return image_;
}
Result<std::vector<PlatformWindow>> FakeDesktopPlatform::windows() {
  std::lock_guard lock(mu_);
  if (!error_.empty()) return err(error_);
  return windows_;
}
Result<PlacedImage> FakeDesktopPlatform::capture_window(std::uint64_t number) {
  std::lock_guard lock(mu_);
  if (!error_.empty()) return err(error_);
  if (!capture_error_.empty()) return err(capture_error_);
  // Starts at the origin, which stays the answer when no window has the number. With duplicate
  // numbers, the first window in the list gives the position.
  PlacedImage placed{0, 0, image_};
  for (const auto& window : windows_) {
    if (window.number != number) continue;
    placed.x = window.x;
    placed.y = window.y;
    break;
  }
  return placed;
}
DisplayAccess FakeDesktopPlatform::access() {
  std::lock_guard lock(mu_);
  return access_;
}
void FakeDesktopPlatform::set_access(DisplayAccess access) {
  std::lock_guard lock(mu_);
  access_ = access;
}
// The flag changes under the lock, so a read about to wait cannot miss the release. Several reads
// may be waiting, hence notify_all; after a call with true they wake, find the flag still set and
// wait again.
void FakeDesktopPlatform::hold_pointer_reads(bool held) {
  {
    std::lock_guard lock(mu_);
    pointer_held_ = held;
  }
  pointer_released_.notify_all();
}
int FakeDesktopPlatform::pointer_reads_waiting() const {
  std::lock_guard lock(mu_);
  return pointer_reads_waiting_;
}
int FakeDesktopPlatform::pointer_reads() const {
  std::lock_guard lock(mu_);
  return pointer_reads_;
}
Result<DesktopPlatform::Point> FakeDesktopPlatform::pointer_position() {
  // A unique_lock, because the wait must give up the mutex while it sleeps. Otherwise the call
  // that ends the hold could never get in.
  std::unique_lock lock(mu_);
  // Raised before the wait so a test can poll until a read is really blocked. A read that is not
  // held raises and lowers the count under one hold of the lock, so it is never seen as waiting.
  ++pointer_reads_waiting_;
  pointer_released_.wait(lock, [&] { return !pointer_held_; });
  --pointer_reads_waiting_;
  ++pointer_reads_;
  // Faults are looked at after the wait, so one set while the read was held decides its answer.
  if (!error_.empty()) return err(error_);
  if (!pointer_error_.empty()) return err(pointer_error_);
  return pointer_;
}
Result<std::unique_ptr<InputSession>> FakeDesktopPlatform::open_input_session() {
  std::lock_guard lock(mu_);
  if (!error_.empty()) return err(error_);
  // The session refers back to this object rather than owning it, so it must not be used after the
  // platform is gone.
  return std::unique_ptr<InputSession>(std::make_unique<FakeInputSession>(*this));
}
int FakeDesktopPlatform::cursor_hides() const {
  std::lock_guard lock(mu_);
  return cursor_hides_;
}
int FakeDesktopPlatform::cursor_shows() const {
  std::lock_guard lock(mu_);
  return cursor_shows_;
}
void FakeDesktopPlatform::fail_cursor_hide_with(std::string error) {
  std::lock_guard lock(mu_);
  cursor_hide_error_ = std::move(error);
}
void FakeDesktopPlatform::set_on_cursor_hide(std::function<void()> on_hide) {
  std::lock_guard lock(mu_);
  on_cursor_hide_ = std::move(on_hide);
}
Result<void> FakeDesktopPlatform::hide_system_cursor() {
  std::function<void()> on_hide;
  {
    std::lock_guard lock(mu_);
    if (!error_.empty()) return err(error_);
    if (!cursor_hide_error_.empty()) return err(cursor_hide_error_);
    // Counted after the fault checks and before the callback runs, so the callback already sees
    // its own hide in cursor_hides().
    ++cursor_hides_;
    on_hide = on_cursor_hide_;
  }
  if (on_hide) on_hide();
  return ok();
}
Result<void> FakeDesktopPlatform::show_system_cursor() {
  std::lock_guard lock(mu_);
  if (!error_.empty()) return err(error_);
  ++cursor_shows_;
  return ok();
}
std::chrono::steady_clock::time_point FakeDesktopPlatform::now() {
  std::lock_guard lock(mu_);
  return now_;
}
// Fake time moves first, so now() shows the later time at once. The real wait, when enabled,
// happens outside the lock so other threads can use the fake meanwhile.
void FakeDesktopPlatform::sleep_for(std::chrono::milliseconds duration) {
  bool real = false;
  {
    std::lock_guard lock(mu_);
    now_ += duration;
    real = real_sleep_;
  }
  if (real) std::this_thread::sleep_for(duration);
}
void FakeDesktopPlatform::set_real_sleep(bool real) {
  std::lock_guard lock(mu_);
  real_sleep_ = real;
}

std::vector<std::string> FakeDesktopPlatform::window_requests() const {
  std::lock_guard lock(mu_);
  return window_requests_;
}
void FakeDesktopPlatform::refuse_window_requests(const std::string& verb, std::string error) {
  std::lock_guard lock(mu_);
  // The entry must be erased, not stored empty: a verb is refused whenever the map holds it,
  // whatever the text.
  if (error.empty()) {
    window_refusals_.erase(verb);
  } else {
    window_refusals_[verb] = std::move(error);
  }
}
void FakeDesktopPlatform::set_active_window(std::optional<std::uint64_t> number) {
  std::lock_guard lock(mu_);
  active_window_ = number;
}
void FakeDesktopPlatform::set_activations_ignored(bool ignored) {
  std::lock_guard lock(mu_);
  activations_ignored_ = ignored;
}
// The caller must hold mu_; locking here again would deadlock. The request is logged before the
// fault checks, which is how refused ones appear in the log too.
Result<void> FakeDesktopPlatform::window_request(const std::string& verb, std::uint64_t number) {
  window_requests_.push_back(verb + " " + std::to_string(number));
  if (!error_.empty()) return err(error_);
  if (const auto it = window_refusals_.find(verb); it != window_refusals_.end()) return err(it->second);
  return ok();
}
Result<void> FakeDesktopPlatform::activate_window(std::uint64_t number) {
  std::lock_guard lock(mu_);
  TRY_VOID(window_request("activate", number));
  // The number is not checked against the window list, so a test can activate a window it never
  // listed.
  if (!activations_ignored_) active_window_ = number;
  return ok();
}
Result<std::optional<std::uint64_t>> FakeDesktopPlatform::active_window() {
  std::lock_guard lock(mu_);
  if (!error_.empty()) return err(error_);
  // Shares the refusal map with the requests but skips window_request(), so reading the active
  // window leaves no line in the log.
  if (const auto it = window_refusals_.find("active"); it != window_refusals_.end()) return err(it->second);
  return active_window_;
}
Result<void> FakeDesktopPlatform::close_window(std::uint64_t number) {
  std::lock_guard lock(mu_);
  return window_request("close", number);
}
Result<void> FakeDesktopPlatform::minimize_window(std::uint64_t number) {
  std::lock_guard lock(mu_);
  return window_request("minimize", number);
}

// The return type has no room for an error, so an unset function yields a default capability set.
DesktopCapabilitySet FakeDesktopBackend::capabilities() {
  ++calls_;
  return on_capabilities ? on_capabilities() : DesktopCapabilitySet{};
}
DesktopResult<DesktopObservation> FakeDesktopBackend::observe(ObserveRequest request) {
  // Counted before the test's function runs, so calls() read inside it includes the current call,
  // and unanswered operations count too.
  ++calls_;
  return on_observe ? on_observe(std::move(request)) : unanswered("observe");
}
DesktopResult<std::vector<DesktopNode>> FakeDesktopBackend::query(QueryRequest request) {
  ++calls_;
  return on_query ? on_query(std::move(request)) : unanswered("query");
}
DesktopResult<std::optional<DesktopNode>> FakeDesktopBackend::inspect(InspectRequest request) {
  ++calls_;
  return on_inspect ? on_inspect(std::move(request)) : unanswered("inspect");
}
DesktopResult<VisualCrop> FakeDesktopBackend::crop(CropRequest request) {
  ++calls_;
  return on_crop ? on_crop(std::move(request)) : unanswered("crop");
}
DesktopResult<ActionResult> FakeDesktopBackend::execute(ActionRequest request) {
  ++calls_;
  return on_execute ? on_execute(std::move(request)) : unanswered("execute");
}
DesktopResult<TransactionResult> FakeDesktopBackend::transaction(DesktopTransaction transaction) {
  ++calls_;
  return on_transaction ? on_transaction(std::move(transaction)) : unanswered("transaction");
}
DesktopResult<WatchResult> FakeDesktopBackend::watch(WatchRequest request) {
  ++calls_;
  return on_watch ? on_watch(std::move(request)) : unanswered("watch");
}

}  // namespace velkor::desktop

#endif  // VELKOR_TEST_HOOKS
