// The desktop of this build: the DesktopPlatform over the X11 display layer (DISPLAY, RandR
// monitors, root captures, the EWMH window list, the pointer, window control) and input sessions
// over XTEST, each with an X connection of its own; desktop keys become X keysyms here.
// Thread-safety: any thread; each call borrows a connection of its own from the layer's pool. An
// input session is used by one thread at a time.
#pragma once

#include <memory>

#include "desktop/desktop_platform.h"

namespace velkor::desktop {

std::shared_ptr<DesktopPlatform> make_x11_platform();

}  // namespace velkor::desktop
