// The ranges collector's replacement walk and the delimiters every pass of the log's redaction shares.
#include "redaction/ranges.h"

#include <algorithm>

namespace velkor::redaction {

bool is_marker_at(std::string_view text, size_t pos) {
  // substr throws for a start past the end, so the clamp turns such a position into an empty rest.
  const std::string_view rest = text.substr(std::min(pos, text.size()));
  return rest.starts_with(kRedactionMarker) || rest.starts_with(kPrivateKeyMarker);
}

std::string replace_ranges(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges,
                           std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const auto& [from, to] : ranges) {
    // Ranges must be ascending and apart: a `from` below `pos` would wrap the unsigned length and
    // copy hidden text back out. With (2,4) and (4,6), this piece is empty and two markers stand
    // together.
    out.append(text.substr(pos, from - pos));
    out.append(marker);
    pos = to;
  }
  out.append(text.substr(pos));
  return out;
}

bool starts_with_ascii_ci(std::string_view text, size_t pos, std::string_view lower_word) {
  if (pos + lower_word.size() > text.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i) {
    // Only the text is folded, so a capital in `lower_word` never matches.
    if (ascii_lower(text[pos + i]) != lower_word[i]) return false;
  }
  return true;
}

}  // namespace velkor::redaction
