// Handing a generated artifact to the desktop: open it with its default application, or show it
// in the file manager. Behind the filesystem permission, checked before anything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "os/unique_fd.h"
#include "policy/path_rules.h"
#include "router/handlers.h"
#include "store/host_helpers.h"
#include "store/opener.h"
#include "worker/permission_gate.h"

namespace velkor::router {
namespace {

namespace fs = std::filesystem;

// Extensions whose usual desktop association starts a program from the file: launchers, Java
// archives ("java -jar") and the Windows programs that Wine registers for.
constexpr std::string_view kLaunchingExtensions[] = {"desktop", "jar", "exe", "msi", "bat", "com", "cmd", "appimage"};

// How the shared MIME database recognises a launcher without its extension.
constexpr std::string_view kLauncherMagic[] = {"[Desktop Entry]", "[KDE Desktop Entry]"};

bool has_launching_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto launching : kLaunchingExtensions) {
    if (ext == launching) return true;
  }
  return false;
}

// Whether a regular file opens with a launcher's header. Never waits: the caller has checked it is
// a regular file, and the open does not block on one swapped for a pipe.
bool starts_like_launcher(const fs::path& path) {
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return false;
  std::array<char, 32> head{};
  const ssize_t n = ::read(fd.get(), head.data(), head.size());
  if (n <= 0) return false;
  const std::string_view text(head.data(), static_cast<std::size_t>(n));
  for (const auto magic : kLauncherMagic) {
    if (text.substr(0, magic.size()) == magic) return true;
  }
  return false;
}

// The desktop opener runs rather than shows a file the user may execute and a launcher: a click
// on a document must never start a program. A folder opens in the file manager and always passes.
Result<void> ensure_opener_would_show(const fs::path& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    return err("Failed to open " + utf8_lossy(real.native()) + ": " +
               std::error_code(errno, std::generic_category()).message());
  }
  if (S_ISDIR(st.st_mode)) return ok();
  // The mode bits, not access(): for root access() grants execution whenever any bit is set, and
  // any bit at all is enough for some file managers to offer running the file.
  const bool executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || ::access(real.c_str(), X_OK) == 0;
  if (executable || has_launching_extension(real) || (S_ISREG(st.st_mode) && starts_like_launcher(real))) {
    return err("Refusing to open " + utf8_lossy(real.native()) +
               ": it is a program or launcher that the system would run rather than show. Reveal it in the file "
               "manager instead.");
  }
  return ok();
}

Result<fs::path> artifact_path(app::App& app, const Json& payload) {
  TRY_VOID(worker::require_permission_not_denied(app, "filesystem", "Filesystem access"));
  const auto raw = store::value_as_string(payload, "path");
  if (!raw) return err("Missing artifact path.");
  return policy::canonicalize_existing_artifact_path(*raw);
}

}  // namespace

Result<Json> artifact_open(app::App& app, const Json& payload) {
  TRY(const fs::path real, artifact_path(app, payload));
  TRY_VOID(ensure_opener_would_show(real));
  TRY_VOID(store::open_path(real.native()));
  return Json{{"ok", true}};
}

Result<Json> artifact_reveal(app::App& app, const Json& payload) {
  TRY(const fs::path real, artifact_path(app, payload));
  TRY_VOID(store::reveal_path(real.native()));
  return Json{{"ok", true}};
}

}  // namespace velkor::router
