#include "desktop/x11_desktop_platform.h"

#include <string>
#include <utility>

#include "desktop/desktop_texts.h"
#include "platform/x11_display.h"

namespace velkor::desktop {
namespace {

RgbaImage to_rgba_image(platform::X11Image image) {
  return RgbaImage{image.width, image.height, std::move(image.pixels)};
}

class X11DesktopPlatform final : public DesktopPlatform {
 public:
  Result<std::vector<PlatformMonitor>> monitors() override {
    TRY(auto listed, pool_.monitors());
    std::vector<PlatformMonitor> out;
    out.reserve(listed.size());
    for (const auto& m : listed) {
      out.push_back(PlatformMonitor{m.id, m.rect.x, m.rect.y, m.rect.width, m.rect.height, m.primary});
    }
    return out;
  }

  Result<RgbaImage> capture_monitor(const PlatformMonitor& monitor) override {
    TRY(auto image, pool_.capture(platform::X11Rect{monitor.x, monitor.y, monitor.width, monitor.height}));
    return to_rgba_image(std::move(image));
  }

  Result<std::vector<PlatformWindow>> windows() override {
    TRY(auto listed, pool_.windows());
    std::vector<PlatformWindow> out;
    out.reserve(listed.size());
    for (auto& w : listed) {
      PlatformWindow window;
      window.number = w.id;
      window.title = std::move(w.title);
      window.owner_name = std::move(w.owner_name);
      window.owner_pid = w.pid;
      window.x = w.frame.x;
      window.y = w.frame.y;
      window.width = w.frame.width;
      window.height = w.frame.height;
      window.minimized = w.minimized;
      window.focused = w.focused;
      window.monitor_id = w.monitor_id;
      out.push_back(std::move(window));
    }
    return out;
  }

  Result<PlacedImage> capture_window(std::uint64_t number) override {
    TRY(auto placed, pool_.capture_window(number));
    return PlacedImage{placed.rect.x, placed.rect.y, to_rgba_image(std::move(placed.image))};
  }

  Result<Point> pointer_position() override {
    TRY(const auto position, pool_.pointer());
    return Point{static_cast<double>(position.first), static_cast<double>(position.second)};
  }

  Result<std::unique_ptr<InputSession>> open_input_session() override {
    TRY_VOID(pool_.check_open());
    return err(std::string(texts::kInputNotDrivenYet));
  }

  DisplayAccess access() override {
    const auto access = pool_.access();
    return DisplayAccess{access.open, access.open && access.xtest};
  }

 private:
  platform::X11Pool pool_;
};

}  // namespace

std::shared_ptr<DesktopPlatform> make_x11_platform() { return std::make_shared<X11DesktopPlatform>(); }

}  // namespace velkor::desktop
