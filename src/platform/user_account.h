// The current user's home folder as the environment names it, and the user's entry in the password
// database (login shell, home folder) for when the environment does not say. Thread-safe (reentrant
// lookups; the environment is only read).
#pragma once

#include <optional>
#include <string>

namespace velkor::platform {

// The user's home folder from HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH. A
// variable counts when its text, trimmed, is not empty; the value is answered untrimmed.
std::optional<std::string> resolve_home_dir();

// The login shell of the current user; nullopt when there is no entry or it names none.
std::optional<std::string> account_login_shell();

// The home folder of the current user; nullopt when there is no entry or it names none.
std::optional<std::string> account_home_dir();

}  // namespace velkor::platform
