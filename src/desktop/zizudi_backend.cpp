/*
 * Captures a monitor or a window as an image and tells a desktop change by comparing hashes of
 * finished frames. Both crop and observe_once go through capture_frame, which picks the source,
 * resizes the image, hashes it and hands the hash to record_hash. That step moves the shared
 * counters and the per-region history under clock_mu_, once the slow pixel work is done.
 * observe_once reports a change when the frame's id is past the caller's, and watch repeats that
 * look until a change or its deadline.
 */
#include "desktop/zizudi_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/base64.h"
#include "common/text.h"
#include "desktop/desktop_image.h"
#include "desktop/desktop_texts.h"
#include "desktop/window_list.h"

namespace velkor::desktop {
namespace {

constexpr std::string_view kMonitorPrefix = "monitor:";
// The monitor id of a window crop whose monitor the display server cannot tell.
constexpr std::string_view kWindowMonitorId = "monitor:window";
constexpr int kJpegQuality = 75;
// Observations capture a reduced PNG-bound frame: enough to tell a change, cheap to hash.
constexpr std::uint32_t kObserveBound = 640;
constexpr std::uint64_t kSemanticRevision = 1;
constexpr std::uint64_t kDefaultWatchMs = 1000;
constexpr std::uint64_t kMaxWatchMs = 30000;
constexpr std::chrono::milliseconds kWatchRound{100};

// Stops at the top instead of wrapping to 0: a counter that fell back would make newer frames look
// older than a clock a caller still holds.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Digits only with one optional leading "+", no sign alone, no more than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With a max of 255 and 25 read so far, a
    // 5 passes since (255 - 5) / 10 is 25, and a 6 fails since (255 - 6) / 10 is 24. The
    // subtraction needs a max of at least 9.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Rounds halves away from zero into a signed 64-bit integer, saturating; NaN gives 0.
std::int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // Casting a double out of range is undefined, so both ends are caught first. As a double the
  // upper literal is 2 to the 63rd, one more than the largest integer, hence >= and not >.
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

std::uint32_t to_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::string monitor_id_text(std::uint32_t id) { return std::string(kMonitorPrefix) + std::to_string(id); }

DesktopError window_error(const std::string& window_id, std::string_view suffix) {
  return invalid_request("Window " + window_id + std::string(suffix));
}

// Frames from this size on are hashed on a thread of their own while `alongside` runs: hashing a
// full screen takes about as long as a good part of its JPEG encoding, and both only read the
// pixels. Smaller ones are not worth a thread.
constexpr std::size_t kParallelHashBytes = std::size_t{1} << 20;

// Returns when both the work and the hash are done. The image must stay unchanged meanwhile, as
// two threads may read it at once.
std::uint64_t hash_alongside(const RgbaImage& image, const std::function<void(const RgbaImage&)>& alongside) {
  if (!alongside) return frame_hash(image);
  std::future<std::uint64_t> hashed;
  if (image.pixels.size() >= kParallelHashBytes) {
    try {
      // The task holds a reference to the caller's image. A future from std::async waits for its
      // task when destroyed, so the image outlives the task even when alongside throws.
      hashed = std::async(std::launch::async, [&image] { return frame_hash(image); });
    } catch (const std::system_error&) {
      // No thread to be had: hash here, after the other work.
    }
  }
  alongside(image);
  return hashed.valid() ? hashed.get() : frame_hash(image);
}

}  // namespace

DesktopError capture_error(const std::string& cause) {
  return backend_unavailable(std::string(texts::kCaptureFailedPrefix) + cause +
                             std::string(texts::kCaptureFailedSuffix));
}

DesktopError input_session_error(const std::string& cause) {
  return backend_unavailable(std::string(texts::kInputInitPrefix) + cause + std::string(texts::kInputInitSuffix));
}

std::string normalize_format(const std::optional<std::string>& format) {
  if (!format) return "png";
  const std::string name = ascii_lower(trim_unicode(*format));
  return name == "jpeg" || name == "jpg" ? "jpeg" : "png";
}

const PlatformMonitor& choose_monitor(const std::vector<PlatformMonitor>& monitors,
                                      const std::optional<std::string>& monitor_id) {
  std::string_view text = trim_unicode(monitor_id ? std::string_view(*monitor_id) : std::string_view("0"));
  // A position wins over an id. With monitors of ids 7 and 9, "1" is the second one (id 9), while
  // "7" is past the end of the list and falls through to the id search. "monitor:1" is no plain
  // number, so it is not taken as a position.
  if (const auto position = parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
      position && *position < monitors.size()) {
    return monitors[*position];
  }
  if (text.starts_with(kMonitorPrefix)) text.remove_prefix(kMonitorPrefix.size());
  if (const auto id = parse_decimal(text, std::numeric_limits<std::uint32_t>::max())) {
    for (const auto& monitor : monitors) {
      if (monitor.id == *id) return monitor;
    }
  }
  return monitors.front();
}

std::int32_t round_pixel(double v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      round_saturating(v), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

DesktopClock ZizuDiBackend::record_frame(const RgbaImage& frame) { return record_hash(frame_hash(frame), "", nullptr); }

DesktopClock ZizuDiBackend::record_hash(std::uint64_t hash, const std::string& key, KeyHistory* history) {
  std::lock_guard lock(clock_mu_);
  // The last hash is shared by all captures, whatever their region, and is empty before the first
  // one, so the first frame gets id 1. The same picture twice in a row keeps its id.
  if (last_frame_hash_ != hash) {
    last_frame_hash_ = hash;
    event_seq_ = saturating_increment(event_seq_);
    frame_id_ = saturating_increment(frame_id_);
  }
  // A key's history follows its own hash, not the shared counter. Region A with hash 10 gets frame
  // 1, region B with hash 20 frame 2, and A again with hash 10 frame 3; A's history still says
  // last changed at 1, since its own picture is the same.
  if (history != nullptr) {
    auto found = capture_keys_.find(key);
    if (found == capture_keys_.end()) {
      // The record stores an iterator to its key's node in the recency list, so the key goes into
      // the list first. Later captures relink that node with splice, which keeps the iterator
      // valid.
      capture_recency_.push_front(key);
      found = capture_keys_.emplace(key, KeyRecord{hash, {frame_id_, frame_id_}, capture_recency_.begin()}).first;
      // The new key sits at the front, so the 257th entry drops the one at the back, not itself.
      // The map entry is erased first because its key is read from the list node.
      if (capture_keys_.size() > kCaptureHistoryLimit) {
        capture_keys_.erase(capture_recency_.back());
        capture_recency_.pop_back();
      }
    } else {
      capture_recency_.splice(capture_recency_.begin(), capture_recency_, found->second.recency);
      if (found->second.hash != hash) {
        found->second.hash = hash;
        found->second.history.last_changed = frame_id_;
      }
    }
    *history = found->second.history;
  }
  return DesktopClock{event_seq_, kSemanticRevision, frame_id_};
}

DesktopClock ZizuDiBackend::current_clock() {
  std::lock_guard lock(clock_mu_);
  return DesktopClock{event_seq_, kSemanticRevision, frame_id_};
}

DesktopCapabilitySet ZizuDiBackend::capabilities() { return physical_capability_set(true); }

DesktopResult<ZizuDiBackend::Frame> ZizuDiBackend::capture_window(const std::string& window_id) {
  auto windows = platform_->windows();
  if (!windows.ok()) return capture_error(windows.error());
  const PlatformWindow* found = nullptr;
  for (const auto& window : *windows) {
    // The id as given, untrimmed: only ASCII letter case may differ.
    if (ascii_iequals(window_id_text(window.number), window_id)) {
      found = &window;
      break;
    }
  }
  if (found == nullptr) return window_error(window_id, texts::kWindowGoneSuffix);
  if (found->minimized) return window_error(window_id, texts::kWindowMinimizedSuffix);
  auto placed = platform_->capture_window(found->number);
  if (!placed.ok()) return capture_error(placed.error());
  Frame frame;
  frame.monitor_id = found->monitor_id ? monitor_id_text(*found->monitor_id) : std::string(kWindowMonitorId);
  // The rect is the part of the frame the image shows, so image pixels map onto it.
  frame.rect = DesktopRect{static_cast<double>(placed->x), static_cast<double>(placed->y),
                           static_cast<double>(placed->image.width), static_cast<double>(placed->image.height)};
  frame.image = std::move(placed->image);
  return frame;
}

DesktopResult<ZizuDiBackend::Frame> ZizuDiBackend::capture_monitor(const CropRequest& request) {
  auto monitors = platform_->monitors();
  if (!monitors.ok()) return capture_error(monitors.error());
  if (monitors->empty()) return backend_unavailable(std::string(texts::kNoMonitors));
  const PlatformMonitor monitor = choose_monitor(*monitors, request.monitor_id);
  auto image = platform_->capture_monitor(monitor);
  if (!image.ok()) return capture_error(image.error());
  Frame frame;
  frame.monitor_id = monitor_id_text(monitor.id);
  if (!request.rect) {
    frame.rect = DesktopRect{static_cast<double>(monitor.x), static_cast<double>(monitor.y),
                             static_cast<double>(monitor.width), static_cast<double>(monitor.height)};
    frame.image = std::move(*image);
    return frame;
  }
  // Offsets relative to the monitor, clamped onto it; the region is applied to the pixel grid as
  // it is and clipped to the image.
  const DesktopRect& rect = *request.rect;
  const std::int64_t width = monitor.width;
  const std::int64_t height = monitor.height;
  // For a monitor at x 1920 and 1920 wide, a region with left 3800 and width 200 gives an offset
  // of 1880 and a width of min(200, 40) = 40. The offset stops at width - 1 so that one column is
  // left to cut, and a zero, negative or NaN width counts as 1.
  const std::int64_t x0 =
      std::clamp<std::int64_t>(round_saturating(rect.left - monitor.x), 0, std::max<std::int64_t>(width - 1, 0));
  const std::int64_t y0 =
      std::clamp<std::int64_t>(round_saturating(rect.top - monitor.y), 0, std::max<std::int64_t>(height - 1, 0));
  const std::int64_t w = std::min(std::max<std::int64_t>(round_saturating(rect.width), 1), width - x0);
  const std::int64_t h = std::min(std::max<std::int64_t>(round_saturating(rect.height), 1), height - y0);
  frame.image = crop_image(*image, to_u32(x0), to_u32(y0), to_u32(w), to_u32(h));
  frame.rect = DesktopRect{static_cast<double>(monitor.x) + static_cast<double>(to_u32(x0)),
                           static_cast<double>(monitor.y) + static_cast<double>(to_u32(y0)),
                           static_cast<double>(to_u32(w)), static_cast<double>(to_u32(h))};
  return frame;
}

DesktopResult<ZizuDiBackend::Frame> ZizuDiBackend::capture_frame(
    const CropRequest& request, const std::function<void(const RgbaImage&)>& alongside) {
  DesktopResult<Frame> captured = DesktopError{};
  if (!request.target) {
    captured = capture_monitor(request);
  } else {
    // A target must be a selector that names a window. The key below relies on this check when it
    // takes the selector without testing it again.
    const auto* selector = std::get_if<DesktopTarget::Selector>(&request.target->form);
    if (selector == nullptr || !selector->selector.window_id) {
      return not_supported(std::string(texts::kSemanticCropTarget));
    }
    captured = capture_window(*selector->selector.window_id);
  }
  if (!captured.ok()) return std::move(captured).error();
  Frame frame = std::move(captured).value();
  // Resized before hashing, so the clock judges the pixels at output size. The rect keeps its
  // desktop size, which lets a caller map the resized image back to the screen.
  frame.image = resize_to_bounds(std::move(frame.image), request.max_width, request.max_height);
  // What was captured (a monitor or a window), which pixels of it, and at what output size.
  std::string key =
      request.target
          ? "window " + ascii_lower(*std::get<DesktopTarget::Selector>(request.target->form).selector.window_id)
          : "monitor " + frame.monitor_id;
  // A 1920 by 1080 monitor at the origin with id 7, brought to 640 by 360, gives "monitor
  // monitor:7 0 0 1920 1080 640x360". The position is part of the key, so a moved window starts a
  // new history.
  for (const double v : {frame.rect.left, frame.rect.top, frame.rect.width, frame.rect.height}) {
    key += ' ' + std::to_string(round_saturating(v));
  }
  key += ' ' + std::to_string(frame.image.width) + 'x' + std::to_string(frame.image.height);
  // The hash argument is evaluated before the call, so hashing and the alongside work are over
  // when record_hash takes the lock.
  frame.clock = record_hash(hash_alongside(frame.image, alongside), key, &frame.history);
  return frame;
}

DesktopResult<VisualCrop> ZizuDiBackend::crop(CropRequest request) {
  VisualCrop crop;
  crop.format = normalize_format(request.format);
  Result<std::vector<std::uint8_t>> encoded = err(std::string());
  // The callback writes its results through references and has returned by the time capture_frame
  // does. A failed capture does not run it, so captured has to be checked before encoded.
  auto captured = capture_frame(request, [&](const RgbaImage& image) {
    encoded = crop.format == "jpeg" ? encode_jpeg(image, kJpegQuality) : encode_png(image);
    if (encoded.ok()) {
      crop.data_base64 =
          base64_encode(std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()));
    }
  });
  if (!captured.ok()) return std::move(captured).error();
  Frame& frame = captured.value();
  // The frame is already on the clock here, so a failed encoding can still have moved the frame
  // id.
  if (!encoded.ok()) return backend_unavailable(std::string(texts::kEncodeFailedPrefix) + encoded.error());
  crop.monitor_id = std::move(frame.monitor_id);
  crop.rect = frame.rect;
  crop.width = frame.image.width;
  crop.height = frame.image.height;
  crop.frame_id = frame.clock.frame_id;
  return crop;
}

DesktopResult<DesktopObservation> ZizuDiBackend::observe_once(const ObserveRequest& request) {
  DesktopObservation observation;
  // A caller holding a clock asks what changed since; windows answer what is, so they are only
  // listed for a caller without one.
  if (!request.since_clock && request.include_windows.value_or(true)) {
    auto windows = desktop_windows(*platform_);
    if (!windows.ok()) return backend_unavailable(windows.error());
    observation.delta.changed_windows = std::move(*windows);
  }
  DesktopClock clock = current_clock();
  if (request.include_visual.value_or(true)) {
    CropRequest crop;
    if (request.scope) crop.monitor_id = request.scope->monitor_id;
    crop.max_width = kObserveBound;
    crop.max_height = kObserveBound;
    // The image itself is discarded: only its recorded frame matters here, so it is not encoded.
    auto captured = capture_frame(crop);
    if (!captured.ok()) return std::move(captured).error();
    const Frame& frame = captured.value();
    clock = current_clock();
    // Without a clock the bound is 0, and recorded frames count from 1, so the frame is reported.
    // A caller holding frame 5 gets a change at 6 and none at 5.
    const std::uint64_t since = request.since_clock ? request.since_clock->frame_id : 0;
    if (frame.clock.frame_id > since) {
      observation.delta.visual_changes.push_back(
          DesktopVisualChange{frame.monitor_id, frame.clock.frame_id, {frame.rect}, std::nullopt});
    }
  }
  observation.clock = clock;
  observation.delta.clock = clock;
  return observation;
}

DesktopResult<DesktopObservation> ZizuDiBackend::observe(ObserveRequest request) { return observe_once(request); }

DesktopResult<DesktopObservation> ZizuDiBackend::observe_visual(const std::optional<DesktopClock>& since,
                                                                const std::optional<DesktopScope>& scope) {
  ObserveRequest request;
  request.scope = scope;
  request.since_clock = since;
  request.include_windows = false;
  request.include_nodes = false;
  request.include_visual = true;
  return observe_once(request);
}

DesktopResult<std::vector<DesktopNode>> ZizuDiBackend::query(QueryRequest) {
  return not_supported(std::string(texts::kSemanticQuery));
}

DesktopResult<std::optional<DesktopNode>> ZizuDiBackend::inspect(InspectRequest) {
  return not_supported(std::string(texts::kSemanticInspect));
}

DesktopResult<WatchResult> ZizuDiBackend::watch(WatchRequest request) {
  // Absent means 1000, 0 becomes 1 and 60000 becomes 30000.
  const std::uint64_t timeout_ms =
      std::clamp<std::uint64_t>(request.timeout_ms.value_or(kDefaultWatchMs), 1, kMaxWatchMs);
  const auto deadline = platform_->now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto observed = observe_visual(request.since_clock, request.scope);
    if (!observed.ok()) return std::move(observed).error();
    DesktopObservation& observation = observed.value();
    if (!observation.delta.visual_changes.empty()) {
      return WatchResult{true, std::move(observation.delta), std::nullopt};
    }
    // Checked after a look, so even the shortest watch captures once. Running out of time is an
    // ordinary answer without a delta, not an error. The pause is not cut to the time left, so the
    // answer can come a round late.
    if (platform_->now() >= deadline) return WatchResult{true, std::nullopt, std::nullopt};
    platform_->sleep_for(kWatchRound);
  }
}

}  // namespace velkor::desktop
