// The permission check that browser functions acting for the user run first. The gate itself
// lives with the worker, above this room, so each caller hands it in.
// Thread-safety: the gate is called on the calling thread of the function that receives it.
#pragma once

#include <functional>

#include "common/result.h"

namespace velkor::browser {

// Passes, or refuses with the permission gate's text for "Browser automation".
using BrowserAutomationGate = std::function<Result<void>()>;

}  // namespace velkor::browser
