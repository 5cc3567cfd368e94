// The current user's entry in the password database: the login shell and the home folder, for
// when the environment does not say. Thread-safe (reentrant lookups).
#pragma once

#include <optional>
#include <string>

namespace velkor::platform {

// The login shell of the current user; nullopt when there is no entry or it names none.
std::optional<std::string> account_login_shell();

// The home folder of the current user; nullopt when there is no entry or it names none.
std::optional<std::string> account_home_dir();

}  // namespace velkor::platform
