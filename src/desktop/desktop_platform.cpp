#include "desktop/desktop_platform.h"

#include <cstdlib>
#include <thread>

#include "desktop/desktop_texts.h"

namespace velkor::desktop {
namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

class UnavailablePlatform final : public DesktopPlatform {
 public:
  Result<std::vector<PlatformMonitor>> monitors() override { return err(no_display_cause()); }
  Result<RgbaImage> capture_monitor(const PlatformMonitor&) override { return err(no_display_cause()); }
  Result<std::vector<PlatformWindow>> windows() override { return err(no_display_cause()); }
  Result<PlacedImage> capture_window(std::uint64_t) override { return err(no_display_cause()); }
  Result<Point> pointer_position() override { return err(no_display_cause()); }
  Result<std::unique_ptr<InputSession>> open_input_session() override { return err(no_display_cause()); }
  DisplayAccess access() override { return {}; }
};

}  // namespace

void DesktopPlatform::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::string no_display_cause() {
  if (!set("DISPLAY")) {
    return std::string(set("WAYLAND_DISPLAY") ? texts::kWaylandWithoutDisplay : texts::kNoDisplaySet);
  }
  return std::string(texts::kCannotOpenDisplayPrefix) + std::getenv("DISPLAY");
}

std::shared_ptr<DesktopPlatform> make_unavailable_platform() { return std::make_shared<UnavailablePlatform>(); }

}  // namespace velkor::desktop
