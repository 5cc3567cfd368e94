/*
 * Turns one frame of one monitor into a PNG, either as a file for a worker or as base64 text. The
 * three captures run the same chain: list the monitors, choose one, capture it, encode the image,
 * deliver the bytes; the first step that fails ends it with an error text. They differ in how the
 * monitor is chosen and where the bytes go. The platform is handed in, and one overload fetches it
 * from the application's state.
 */
#include "desktop/screen_capture.h"

#include <string_view>
#include <vector>

#include "common/base64.h"
#include "desktop/desktop_image.h"
#include "desktop/desktop_runtime.h"
#include "desktop/desktop_texts.h"
#include "store/documents.h"
#include "store/file_id.h"
#include "store/host_helpers.h"

namespace velkor::desktop {
namespace {

std::string with_cause(std::string_view prefix, const std::string& cause) { return std::string(prefix) + cause; }

Result<std::vector<PlatformMonitor>> list_monitors(DesktopPlatform& platform) {
  auto monitors = platform.monitors();
  if (!monitors.ok()) return err(with_cause(texts::kEnumerateMonitorsPrefix, monitors.error()));
  return std::move(monitors).value();
}

// Borrows the vector's bytes without copying, so the view is good only while the vector lives
// unchanged.
std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool is_desktop_capture_backend(std::string_view value) {
  return value == kCaptureBackendAuto || value == kCaptureBackendDxgi || value == kCaptureBackendPortable;
}

Result<std::string> capture_screen(const app::App& app, std::string_view worker_id) {
  return capture_screen(app, app.state().get<DesktopRuntime>().platform(), worker_id);
}

Result<std::string> capture_screen(const app::App& app, DesktopPlatform& platform, std::string_view worker_id) {
  // The id becomes part of a file name below, so it is checked before the folder is looked up or a
  // screen is captured.
  TRY_VOID(store::check_file_id(worker_id, "workerId"));
  TRY(std::filesystem::path folder, store::nested_dir(app, texts::kWorkerScreensFolder));
  const std::filesystem::path path = folder / (std::string(worker_id) + "-" + store::unix_timestamp() + ".png");
  TRY(std::vector<PlatformMonitor> monitors, list_monitors(platform));
  if (monitors.empty()) return err(std::string(texts::kNoMonitorFound));
  auto image = platform.capture_monitor(monitors.front());
  if (!image.ok()) return err(with_cause(texts::kScreenCaptureFailedPrefix, image.error()));
  auto png = encode_png(*image);
  if (!png.ok()) return err(with_cause(texts::kSaveScreenshotPrefix, png.error()));
  if (auto written = store::write_atomic(path, bytes_view(*png)); !written.ok()) {
    return err(with_cause(texts::kSaveScreenshotPrefix, written.error()));
  }
  return path.string();
}

Result<Base64Screenshot> capture_screen_base64(DesktopPlatform& platform) {
  TRY(std::vector<PlatformMonitor> monitors, list_monitors(platform));
  if (monitors.empty()) return err(std::string(texts::kNoMonitorFound));
  // Falls back to the first monitor when none is primary. The pointer refers into the monitors
  // vector, which must stay unchanged until the capture is done.
  const PlatformMonitor* chosen = &monitors.front();
  for (const PlatformMonitor& monitor : monitors) {
    if (monitor.primary) {
      chosen = &monitor;
      break;
    }
  }
  auto image = platform.capture_monitor(*chosen);
  if (!image.ok()) return err(with_cause(texts::kScreenCaptureFailedPrefix, image.error()));
  auto png = encode_png(*image);
  if (!png.ok()) return err(with_cause(texts::kPngEncodingFailedPrefix, png.error()));
  // The size is taken from the captured image, not from the monitor's record.
  return Base64Screenshot{base64_encode(bytes_view(*png)), image->width, image->height};
}

Result<std::string> capture_screen_to_base64(DesktopPlatform& platform, std::uint32_t position) {
  TRY(std::vector<PlatformMonitor> monitors, list_monitors(platform));
  // Positions count from 0: with two monitors, 0 and 1 pass and 2 is refused. An empty list
  // refuses position 0 here too, so it needs no test of its own.
  if (position >= monitors.size()) {
    return err(std::string(texts::kMonitorPrefix) + std::to_string(position) +
               std::string(texts::kMonitorNotFoundSuffix));
  }
  auto image = platform.capture_monitor(monitors[position]);
  if (!image.ok()) return err(with_cause(texts::kFailedToCapturePrefix, image.error()));
  auto png = encode_png(*image);
  if (!png.ok()) return err(with_cause(texts::kPngEncoderErrorPrefix, png.error()));
  return base64_encode(bytes_view(*png));
}

}  // namespace velkor::desktop
