// Operations on the terminal sessions of the console manager that other subsystems call by owner
// or board. Thread-safety: any thread; the manager's own locks guard its tables.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace velkor::console {

// Stops every terminal session that the worker owns (exact owner agent id), each the way a
// console stop ends a session, after writing "\r\n[terminal:{id}] killed with worker stop\r\n"
// to it. Never fails.
void stop_console_sessions_for_owner(platform::App& app, std::string_view worker_id);

}  // namespace velkor::console
