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

// "x11:0x{number in lower-case hex, no leading zeros}": the id and hwnd of a window.
std::string window_id_text(std::uint64_t number);

// The platform's windows front to back, without those whose title and owner are both blank. The
// error text says the listing failed and why.
Result<std::vector<DesktopWindow>> desktop_windows(DesktopPlatform& platform);

// The legacy window objects of the same list.
Result<std::vector<Json>> list_windows_json(DesktopPlatform& platform);

// The legacy object of one window: its keys as the front end reads them, every coordinate a
// floating-point number.
Json legacy_window_json(const DesktopWindow& window);

// The process name of the first foreground window in the list; empty when there is none, its name
// is null, or the list fails (no display).
std::string foreground_process_name(DesktopPlatform& platform);

}  // namespace velkor::desktop
