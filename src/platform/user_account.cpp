/*
 * Reads single text fields of the current user's password database entry. Both public functions
 * pass a field selector to one shared lookup, which retries with a larger buffer when needed and
 * answers nullopt for a failed lookup, a missing entry or an empty field.
 */
#include "platform/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velkor::platform {
namespace {

// Looks the current user up and hands the entry to `field`; grows the buffer as the system asks.
template <class Field>
std::optional<std::string> account_field(Field field) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // Starting from 16384 bytes, six doublings reach the 1 MiB cap. A further ERANGE then falls
    // through to the nullopt below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    const char* value = field(*found);
    if (value == nullptr || *value == '\0') return std::nullopt;
    // The field points into `buf`, so its text must be copied before the buffer goes away.
    return std::string(value);
  }
}

}  // namespace

std::optional<std::string> account_login_shell() {
  return account_field([](const passwd& p) { return p.pw_shell; });
}

std::optional<std::string> account_home_dir() {
  return account_field([](const passwd& p) { return p.pw_dir; });
}

}  // namespace velkor::platform
