#include "mcp/bounded_text.h"

#include <algorithm>

#include "common/text.h"

namespace velkor::mcp {

std::string mcp_bounded_text(std::string_view text, std::size_t max_bytes) {
  // One byte past the bound is enough to know the text does not fit as it is.
  const std::size_t look = std::min(text.size(), max_bytes + 1);
  std::string out = utf8_lossy(text.substr(0, look));
  if (text.size() <= max_bytes && out.size() <= max_bytes) return out;
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  const std::size_t room = max_bytes >= kEllipsis.size() ? max_bytes - kEllipsis.size() : max_bytes;
  std::size_t cut = std::min(room, out.size());
  // Back to the start of the character the cut falls in (continuation bytes are 10xxxxxx).
  while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  if (max_bytes >= kEllipsis.size()) out += kEllipsis;
  return out;
}

}  // namespace velkor::mcp
