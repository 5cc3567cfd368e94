// The current user's home folder as the environment names it, the user's entry in the password
// database (login shell, home folder) for when the environment does not say, and the application's
// data folder under them. Thread-safe (reentrant lookups; the environment is only read).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace velkor::os {

// The user's home folder from HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH. A
// variable counts when its text, trimmed, is not empty; the value is answered untrimmed.
std::optional<std::string> resolve_home_dir();

// The login shell of the current user; nullopt when there is no entry or it names none.
std::optional<std::string> account_login_shell();

// The home folder of the current user; nullopt when there is no entry or it names none.
std::optional<std::string> account_home_dir();

// The application's data folder: $XDG_DATA_HOME/{identifier}, else ~/.local/share/{identifier}.
Result<std::filesystem::path> resolve_app_data_dir(const std::string& identifier);

}  // namespace velkor::os
