/*
 * Extracts the path from an absolute URL, turning a parse failure into nullopt.
 */
#include "mcp/url_path.h"

#include "common/url.h"

namespace velkor::mcp {

std::optional<std::string> absolute_url_path(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed.ok()) return std::nullopt;
  return parsed->pathname();
}

}  // namespace velkor::mcp
