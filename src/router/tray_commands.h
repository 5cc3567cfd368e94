// "tray.updateStatus": the front end's status lines for the tray menu. The tray and its status
// record belong to the shell, which sits above the router, so the shell registers at start-up how
// a payload is read and applied; until it does, the command answers as not built.
// Thread-safety: registration and the command may run on any thread.
#pragma once

#include <functional>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::router {

// Applies a status that was read successfully (replaces the tray menu); its error is the command's.
using TrayStatusUpdate = std::function<Result<void>(app::App& app)>;
// Reads the whole payload as the tray's status record; refuses with the reader's reason text.
using TrayStatusReader = std::function<Result<TrayStatusUpdate>(const Json& payload)>;

void set_tray_status_reader(TrayStatusReader reader);

}  // namespace velkor::router
