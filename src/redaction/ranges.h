// What every pass of the worker log's redaction shares: the ranges a pass hides, collected
// ascending and apart and then replaced by markers in one walk, and the characters that bound a
// word or a value.
// Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/placeholders.h"
#include "redaction/redaction.h"

namespace velkor::redaction {

// The text with each range (ascending, apart) replaced by the marker.
std::string replace_ranges(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges,
                           std::string_view marker = kRedactionMarker);

// Whether a marker an earlier pass left starts at `pos`.
bool is_marker_at(std::string_view text, size_t pos);

// The ranges one pass hides, ascending and apart: an empty range, one that starts on a marker,
// one that starts inside the last and one that is never a secret (is_never_secret) are passed over.
class HiddenRanges {
 public:
  void add(std::string_view text, size_t from, size_t to) {
    if (to <= from || is_marker_at(text, from) || is_never_secret(text, from, to)) return;
    if (!ranges_.empty() && from < ranges_.back().second) return;
    ranges_.emplace_back(from, to);
  }
  // Adds a range that may cover ranges added before it, which it takes the place of.
  void cover(std::string_view text, size_t from, size_t to) {
    while (!ranges_.empty() && ranges_.back().first >= from) ranges_.pop_back();
    if (!ranges_.empty() && from < ranges_.back().second) from = ranges_.back().second;
    add(text, from, to);
  }
  // Adds a range that starts on a marker an earlier pass left for part of the same value
  // ("[REDACTED] horse battery"), which the range takes in.
  void take_in(size_t from, size_t to) {
    if (to <= from || (!ranges_.empty() && from < ranges_.back().second)) return;
    ranges_.emplace_back(from, to);
  }
  std::string applied(std::string_view text) const { return replace_ranges(text, ranges_); }
  bool empty() const { return ranges_.empty(); }
  const std::vector<std::pair<size_t, size_t>>& ranges() const { return ranges_; }

 private:
  std::vector<std::pair<size_t, size_t>> ranges_;
};

// How many parts the text has when split at `separator`, if every part satisfies `part_ok`; 0 when
// one does not ("7f3a9-c21be" has two groups, "token:user:48213" three segments).
template <class PartOk>
size_t count_parts_if_all(std::string_view text, char separator, PartOk&& part_ok) {
  size_t parts = 0;
  size_t from = 0;
  while (from <= text.size()) {
    size_t to = text.find(separator, from);
    if (to == std::string_view::npos) to = text.size();
    if (!part_ok(text.substr(from, to - from))) return 0;
    ++parts;
    from = to + 1;
  }
  return parts;
}

// Whether the word is one of the listed words, exactly.
inline bool one_of(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

inline bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }
inline bool is_quote(char c) { return c == '"' || c == '\''; }

// A character of a word, for where a label, a name or a credential starts and ends.
inline bool is_word_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }
// The base64url alphabet, the bodies of most generated credentials: the same characters.
inline bool is_base64url_char(char c) { return is_word_char(c); }

// A set of characters, looked up by a character's byte.
using CharSet = std::array<bool, 256>;
constexpr CharSet char_set(std::string_view chars) {
  CharSet set{};
  for (const char c : chars) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr bool in_set(const CharSet& set, char c) { return set[static_cast<unsigned char>(c)]; }

// The characters that end an unquoted value: white space, quotes, closing brackets, and the
// separators of query parameters, lists and shell commands.
inline constexpr CharSet kValueDelimiters = char_set("\t\n\r \"&'),;<>]|}");
constexpr bool is_value_delimiter(char c) { return in_set(kValueDelimiters, c); }

// Whether the text at `pos` starts with `lower_word` (lower case), in any case.
bool starts_with_ascii_ci(std::string_view text, size_t pos, std::string_view lower_word);

}  // namespace velkor::redaction
