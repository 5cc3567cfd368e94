/*
 * Finds the user's home folder, login shell and data folder from two sources, the environment and
 * the password database. The database getters share one lookup and differ only in the field they
 * pick. The home lookup stays within the environment, while the data folder turns to the database
 * when HOME is unset or empty.
 */
#include "os/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace velkor::os {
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
    // Doubling stops once the buffer holds 1 MiB: from 16384 bytes that takes six rounds, and a
    // further ERANGE ends as nullopt below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    const char* value = field(*found);
    if (value == nullptr || *value == '\0') return std::nullopt;
    // Copied because the entry's strings point into `buf`, which is freed on return.
    return std::string(value);
  }
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Environment texts are judged on their lossy UTF-8 form, so a value that is only white space
// around undecodable bytes still counts as present.
bool has_content(const std::string& raw) { return !is_blank(utf8_lossy(raw)); }

}  // namespace

std::optional<std::string> resolve_home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = env_var(name); v && has_content(*v)) return v;
  }
  const auto drive = env_var("HOMEDRIVE");
  const auto path = env_var("HOMEPATH");
  // Both must be set, but one may be empty as long as the joined text is not blank.
  if (drive && path) {
    std::string joined = utf8_lossy(*drive) + utf8_lossy(*path);
    if (!is_blank(joined)) return joined;
  }
  return std::nullopt;
}

std::optional<std::string> account_login_shell() {
  return account_field([](const passwd& p) { return p.pw_shell; });
}

std::optional<std::string> account_home_dir() {
  return account_field([](const passwd& p) { return p.pw_dir; });
}

Result<std::filesystem::path> resolve_app_data_dir(const std::string& identifier) {
  namespace fs = std::filesystem;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is passed over like an empty one, so the folder does not hang on the working
  // directory.
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
  const char* env_home = std::getenv("HOME");
  std::string home = env_home != nullptr ? env_home : "";
  if (home.empty()) home = account_home_dir().value_or("");
  if (home.empty()) return err("no home folder to hold the application data");
  return fs::path(home) / ".local" / "share" / identifier;
}

}  // namespace velkor::os
