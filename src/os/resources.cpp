/*
 * Derives the folder from the environment or the running executable's location; only the shared
 * folder is tested for existence.
 */
#include "os/resources.h"

#include <cstdlib>
#include <system_error>

namespace velkor::os {

std::optional<std::filesystem::path> resource_dir() {
  if (const char* env = std::getenv("VELKOR_RESOURCE_DIR"); env != nullptr && *env != '\0') {
    return std::filesystem::path(env);
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto folder = exe.parent_path();
  auto shared = folder / ".." / "share" / "velkor-desktop";
  // For /usr/bin/app this gives /usr/share/velkor-desktop, with the ".." folded away.
  if (std::filesystem::is_directory(shared, ec)) return shared.lexically_normal();
  return folder / "resources";
}

}  // namespace velkor::os
