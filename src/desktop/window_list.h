// The desktop's top-level windows in two shapes: DesktopWindow records for observations, the input
// policy and window control, and the legacy window objects the older tools and the front end read
// ({"windows": [...]} of "desktop_list_windows" and "desktop.listWindows").
// Thread-safety: any thread; no state, each call asks the platform afresh.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/desktop_platform.h"
#include "desktop/zizudi_types.h"

namespace velkor::desktop {

// "x11:0x{number in lower-case hex}".
std::string window_id_text(std::uint64_t number);

// The platform's windows front to back, without those whose title and owner are both blank. The
// error text says the listing failed and why.
Result<std::vector<DesktopWindow>> desktop_windows(DesktopPlatform& platform);

// The legacy window objects of the same list.
Result<std::vector<Json>> list_windows_json(DesktopPlatform& platform);

}  // namespace velkor::desktop
