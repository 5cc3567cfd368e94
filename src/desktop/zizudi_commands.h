// The ZizuDI commands of the desktop runtime, which the router hands over by name with the
// front end's payload as the request.
// Thread-safety: any thread; a command blocks its caller while it runs.
#pragma once

#include <array>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/app.h"

namespace velkor::desktop {

inline constexpr std::array<std::string_view, 9> kZizuDiCommands = {
    "desktop.act",     "desktop.capabilities", "desktop.crop",        "desktop.inspect", "desktop.live.health",
    "desktop.observe", "desktop.query",        "desktop.transaction", "desktop.watch",
};

// Runs one of the nine commands on the runtime's ZizuDI backend and answers its result object; a
// name outside the nine fails with "Unsupported ZizuDI command: {name}".
Result<Json> desktop_runtime_command(platform::App& app, std::string_view name, const Json& payload);

}  // namespace velkor::desktop
