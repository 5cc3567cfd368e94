/*
 * Turns requests that need a display into errors when there is none to use. The fallback platform
 * and the base-class defaults for window control and cursor hiding share one error text, fetched
 * from the X11 layer on each call and never cached here.
 */
#include "desktop/desktop_platform.h"

#include <thread>

#include "x11/x11_display.h"

namespace velkor::desktop {
namespace {

class UnavailablePlatform final : public DesktopPlatform {
 public:
  Result<std::vector<PlatformMonitor>> monitors() override { return err(no_display_cause()); }
  Result<RgbaImage> capture_monitor(const PlatformMonitor&) override { return err(no_display_cause()); }
  Result<std::vector<PlatformWindow>> windows() override { return err(no_display_cause()); }
  Result<PlacedImage> capture_window(std::uint64_t) override { return err(no_display_cause()); }
  Result<Point> pointer_position() override { return err(no_display_cause()); }
  Result<std::unique_ptr<InputSession>> open_input_session() override { return err(no_display_cause()); }
  // Both flags keep their false defaults, so a caller that checks access first sees nothing
  // granted rather than an error.
  DisplayAccess access() override { return {}; }
};

}  // namespace

Result<void> DesktopPlatform::activate_window(std::uint64_t) { return err(no_display_cause()); }
Result<std::optional<std::uint64_t>> DesktopPlatform::active_window() { return err(no_display_cause()); }
Result<void> DesktopPlatform::close_window(std::uint64_t) { return err(no_display_cause()); }
Result<void> DesktopPlatform::minimize_window(std::uint64_t) { return err(no_display_cause()); }
Result<void> DesktopPlatform::hide_system_cursor() { return err(no_display_cause()); }
Result<void> DesktopPlatform::show_system_cursor() { return err(no_display_cause()); }

// Blocks only the calling thread; a zero or negative duration returns at once. A fake that
// overrides this needs a matching now(), or its timeouts will not advance with its sleeps.
void DesktopPlatform::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::string no_display_cause() { return x11::x11_no_display_cause(); }

std::shared_ptr<DesktopPlatform> make_unavailable_platform() { return std::make_shared<UnavailablePlatform>(); }

}  // namespace velkor::desktop
