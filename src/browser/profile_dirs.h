// Where saved Camoufox browser profiles live: "camoufox-profiles" in the runtime folder, one
// folder per browser session id under a name safe for the file system.
// Thread-safety: pure functions apart from creating the "camoufox-profiles" folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/result.h"

namespace velkor::browser {

// Keeps ASCII letters, digits, "-", "." and "_"; every other character (each code point) becomes
// "_"; leading and trailing "." and "_" are removed; an empty result becomes "default".
std::string safe_browser_profile_dir_name(std::string_view id);

// "camoufox-profiles" (created) joined with the session id's safe name (not created).
Result<std::filesystem::path> camoufox_profile_dir_for_session(const app::App& app, std::string_view session_id);

// The profile folder of the managed Camoufox session, which the settings' profile migration looks
// for (registered with the settings at start-up).
Result<std::filesystem::path> managed_camoufox_profile_dir(const app::App& app);

}  // namespace velkor::browser
