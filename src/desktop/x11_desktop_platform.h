// The desktop of this build: the DesktopPlatform over the X11 display layer (DISPLAY, RandR
// monitors, root captures, the EWMH window list, the pointer). Input sessions are refused after
// the display checks until the layer drives XTEST.
// Thread-safety: any thread; each call borrows a connection of its own from the layer's pool.
#pragma once

#include <memory>

#include "desktop/desktop_platform.h"

namespace velkor::desktop {

std::shared_ptr<DesktopPlatform> make_x11_platform();

}  // namespace velkor::desktop
