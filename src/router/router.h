// The desktop command router: one synchronous entry that runs a dotted command by exact name and
// answers a JSON value or an error text. Runs on a blocking-pool thread, one call per thread; the
// router itself keeps no state between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::router {

// The argument "request" of `desktop_invoke`: {command, payload?} or [command] / [command, payload].
struct DesktopInvokeRequest {
  std::string command;
  Json payload;  // null when absent
};

// Reads the request form; the error is the JSON reader's reason (the IPC layer wraps it).
Result<DesktopInvokeRequest> read_desktop_invoke_request(Json value);

// Finds the command's handler and runs it on the calling thread.
Result<Json> desktop_invoke_sync(app::App& app, DesktopInvokeRequest request);

using Handler = Result<Json> (*)(app::App& app, const Json& payload);
// A handler that takes the payload over: it passes the whole request on to where it waits.
using TakingHandler = Result<Json> (*)(app::App& app, Json payload);

// Every command name the router knows, in table order (the 92 names of the product).
std::vector<std::string_view> command_names();

// True when the name is known and its handler is built into this binary.
bool command_available(std::string_view name);

}  // namespace velkor::router
