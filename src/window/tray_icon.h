// The tray icon's image (resources/velkor-tray.png), compiled into the executable so that a
// binary that was never installed can still show it. Read-only data; safe from any thread.
#pragma once

#include <string_view>

namespace velkor::window {

// The PNG file's bytes.
std::string_view tray_icon_png();

}  // namespace velkor::window
