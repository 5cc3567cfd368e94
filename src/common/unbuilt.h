// The answers of the services whose subsystems are not part of this build yet, kept in one place
// so the work that builds each subsystem replaces its text here and finds every user at once.
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace velkor::unbuilt {

// Desktop control.
inline constexpr std::string_view kScreenControlCursor = "The Screen Control cursor is not available in this build.";

}  // namespace velkor::unbuilt
