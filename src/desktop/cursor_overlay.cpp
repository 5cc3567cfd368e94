#include "desktop/cursor_overlay.h"

namespace velkor::desktop {

std::atomic<bool>& screen_control_pointer_synthesizing() {
  static std::atomic<bool> flag{false};
  return flag;
}

void update_screen_control_cursor(platform::App&, std::string_view, std::int32_t, std::int32_t) {}

void stop_screen_control_cursor(platform::App&) {}

}  // namespace velkor::desktop
