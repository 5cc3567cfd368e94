/*
 * Finds an embedded file by exact path, scanning the table up to its null entry, and returns a
 * view without copying.
 */
#include "shell/embedded_assets.h"

namespace velkor::shell {

std::optional<std::string_view> find_embedded_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const EmbeddedAsset* a = embedded_assets(); a->path != nullptr; ++a) {
    if (path == a->path) return std::string_view(reinterpret_cast<const char*>(a->data), a->size);
  }
  return std::nullopt;
}

}  // namespace velkor::shell
