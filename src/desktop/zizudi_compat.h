// The compatibility adapter: the older screenshot and input worker tools on the ZizuDI runtime.
// "desktop.capture" (PNG) and "computer.vision" (JPEG) become a crop taken with the overlays
// hidden, answered with the keys the older screenshot tools answered, the pointer position and,
// unless switched off, a fresh observation. "desktop.input" routes its "action": pointer and
// keyboard actions re-enter the worker tool executor with the legacy tool of that name, window
// actions go to window control, "scroll" becomes a ZizuDI scroll action.
// Thread-safety: any thread; no state and no lock of its own. Overlays are hidden per call as the
// command bridge does; a scroll runs under the backend's input lease.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::desktop {

// Runs a legacy worker tool by name through the executor, with the calling worker and the
// unchanged arguments of the "desktop.input" call, and answers what it answers. The executor
// passes it in: desktop control cannot reach the executor itself.
using ReenterWorkerTool = std::function<Result<Json>(std::string_view tool_name)>;

// Serves "desktop.capture", "computer.vision" and "desktop.input" on the managed runtime's ZizuDI
// backend; any other name goes to desktop_runtime_worker_tool. The arguments are only read.
Result<Json> zizudi_compat_worker_tool(app::App& app, const std::string& worker_id, std::string_view tool_name,
                                       const Json& args, const ReenterWorkerTool& reenter);

// The first of the keys whose value is a string, trimmed of white space at both ends; none when
// that text is empty, no key holds a string, or there is no object.
std::optional<std::string> capture_string_field(const Json* object, std::initializer_list<std::string_view> keys);

// Gives a capture answer object (a crop or a failure) the keys the older screenshot tools
// answered: "captureWindowSupported" (replaced), and, each only when absent, "screenshotBase64",
// "base64", "contentType", "screenWidth", "screenshotWidth", "screenHeight", "screenshotHeight"
// and "physicalSize".
void normalize_zizudi_capture_response(Json& answer, bool capture_window_supported);

}  // namespace velkor::desktop
