// The host's side of the IPC bridge: dispatch over the 28 command names, main-thread commands
// answered inside the handler, task commands started on the async run time's task pool, router
// calls handed straight to its blocking pool.
// The handler runs on any thread that reads the socket and holds no state between calls; a
// main-thread body read elsewhere is carried over to the main thread.
#pragma once

#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/window_shell.h"

namespace velkor::shell {

// Answers true when the command is one of the host's and is built into this binary; false lets
// the window shell reject the call as not found.
bool invoke_handler(app::App& app, app::IpcCall& call);

// Every IPC command name of the product, in table order (28 names).
std::vector<std::string_view> ipc_command_names();

}  // namespace velkor::shell
