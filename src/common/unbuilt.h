// The answers of the services whose subsystems are not part of this build yet, kept in one place
// so the work that builds each subsystem replaces its text here and finds every user at once.
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace velkor::unbuilt {}  // namespace velkor::unbuilt
