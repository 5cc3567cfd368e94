// The answers of the services whose subsystems are not part of this build yet, kept in one place
// so the work that builds each subsystem replaces its text here and finds every user at once.
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace velkor::unbuilt {

// Desktop control.
inline constexpr std::string_view kDesktopWindowListing = "Desktop window listing is not available in this build.";
inline constexpr std::string_view kDesktopScreenCapture = "Desktop screen capture is not available in this build.";
inline constexpr std::string_view kScreenControlCursor = "The Screen Control cursor is not available in this build.";
inline constexpr std::string_view kDesktopPermissionChecks =
    "Desktop permission checks are not available in this build.";
inline constexpr std::string_view kFrontmostWindow = "The frontmost window lookup is not available in this build.";

}  // namespace velkor::unbuilt
