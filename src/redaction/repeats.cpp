// Values hidden once, hidden wherever they repeat.
#include "redaction/repeats.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/redaction.h"

namespace velkor::redaction {
namespace {

// How many distinct values are looked for again, so that each costs one walk over the text.
constexpr size_t kMostValues = 16;
// Values shorter than this are words any text may hold again ("admin", "8080").
constexpr size_t kShortestValue = 8;
// How much of the text after a marker finds where the hidden value ended in the original.
constexpr size_t kAnchorLength = 24;

// The values `redacted` hid of `original`, in order; empty when the two do not line up as a text
// and the same text with ranges replaced by the marker.
std::vector<std::string_view> hidden_values(std::string_view original, std::string_view redacted) {
  std::vector<std::string_view> values;
  size_t i = 0;  // in the original
  size_t j = 0;  // in the redacted text
  while (j < redacted.size()) {
    const size_t marker = redacted.find(kRedactionMarker, j);
    const size_t kept = (marker == std::string_view::npos ? redacted.size() : marker) - j;
    if (original.substr(i, kept) != redacted.substr(j, kept)) return {};
    i += kept;
    j += kept;
    if (marker == std::string_view::npos) break;
    j += kRedactionMarker.size();
    // A marker the original already held hides nothing.
    if (original.substr(i, kRedactionMarker.size()) == kRedactionMarker) {
      i += kRedactionMarker.size();
      continue;
    }
    const size_t next = redacted.find(kRedactionMarker, j);
    const std::string_view anchor =
        redacted.substr(j, std::min(kAnchorLength, (next == std::string_view::npos ? redacted.size() : next) - j));
    const size_t end = anchor.empty() ? original.size() : original.find(anchor, i);
    if (end == std::string_view::npos) return {};
    values.push_back(original.substr(i, end - i));
    i = end;
  }
  return i == original.size() ? values : std::vector<std::string_view>{};
}

// Whether a value is worth looking for again: long enough, and more than one character repeated.
bool worth_finding(std::string_view value) {
  return value.size() >= kShortestValue && value.find('\n') == std::string_view::npos &&
         value.find_first_not_of(value.front()) != std::string_view::npos;
}

}  // namespace

std::string hide_repeated_values(std::string_view original, std::string redacted) {
  if (redacted.find(kRedactionMarker) == std::string::npos) return redacted;
  std::vector<std::string_view> values;
  for (const std::string_view value : hidden_values(original, redacted)) {
    if (values.size() == kMostValues) break;
    if (worth_finding(value) && std::find(values.begin(), values.end(), value) == values.end()) {
      values.push_back(value);
    }
  }
  for (const std::string_view value : values) {
    std::string out;
    size_t from = 0;
    for (size_t at = redacted.find(value); at != std::string::npos; at = redacted.find(value, from)) {
      out.append(redacted, from, at - from);
      out.append(kRedactionMarker);
      from = at + value.size();
    }
    if (from == 0) continue;
    out.append(redacted, from, std::string::npos);
    redacted = std::move(out);
  }
  return redacted;
}

}  // namespace velkor::redaction
