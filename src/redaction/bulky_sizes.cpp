// The logged size of a bulky text argument, measured in one linear pass.
#include "redaction/bulky_sizes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "redaction/ranges.h"
#include "redaction/redaction.h"
#include "redaction/vendors.h"

namespace velkor::redaction {
namespace {

constexpr size_t kNoPosition = std::string_view::npos;
constexpr std::string_view kBeginBoundary = "-----BEGIN";
constexpr std::string_view kEndBoundary = "-----END";
constexpr size_t kEndReach = 25;

// The next occurrence of `lower_word` (lower case, opening with a letter) at or after `from`, in
// any case.
size_t find_any_case(std::string_view text, std::string_view lower_word, size_t from) {
  const char first = lower_word.front();
  for (size_t i = from; i + lower_word.size() <= text.size(); ++i) {
    if ((text[i] | 0x20) == first && starts_with_ascii_ci(text, i, lower_word)) return i;
  }
  return kNoPosition;
}

// Which labels of kRedactionLabels occur in the text, in any case: a label pass changes only a
// text that holds its label, and no pass puts a label's characters in, so one look suffices.
uint64_t labels_held(std::string_view text) {
  static_assert(kRedactionLabels.size() <= 64);
  static const auto kByFirst = [] {
    std::array<uint64_t, 256> by_first{};
    for (size_t n = 0; n < kRedactionLabels.size(); ++n) {
      const auto first = static_cast<unsigned char>(kRedactionLabels[n].front());
      by_first[first] |= uint64_t{1} << n;
      by_first[first & ~0x20U] |= uint64_t{1} << n;  // its upper case
    }
    return by_first;
  }();
  uint64_t held = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint64_t candidates = kByFirst[static_cast<unsigned char>(text[i])] & ~held;
    while (candidates != 0) {
      const int n = __builtin_ctzll(candidates);
      candidates &= candidates - 1;
      if (starts_with_ascii_ci(text, i, kRedactionLabels[static_cast<size_t>(n)])) held |= uint64_t{1} << n;
    }
  }
  return held;
}

// One label's pass: appends the text with each value after the label replaced to `out`; false
// (and `out` untouched) when it replaces nothing.
bool label_pass(std::string_view text, std::string_view label, std::string& out) {
  size_t copied = 0;
  size_t search = 0;
  for (size_t found = find_any_case(text, label, search); found != kNoPosition;
       found = find_any_case(text, label, search)) {
    const size_t label_end = found + label.size();
    search = label_end;
    size_t i = label_end;
    if (i < text.size() && (is_ascii_alnum(text[i]) || text[i] == '-' || text[i] == '_')) continue;
    if (i < text.size() && is_quote(text[i])) ++i;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
      ++i;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    }
    if (i + 6 < text.size() && starts_with_ascii_ci(text, i, "bearer") && is_blank_or_tab(text[i + 6])) {
      i += 6;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    }
    size_t end = i;
    if (i < text.size() && is_quote(text[i])) {
      const size_t close = text.find(text[i], i + 1);
      end = close == kNoPosition ? text.size() : close + 1;
    } else {
      while (end < text.size() && !is_value_delimiter(text[end])) ++end;
    }
    if (end == i) continue;
    if (copied == 0) out.reserve(text.size());
    out.append(text.substr(copied, i - copied));
    out += kRedactionMarker;
    copied = end;
    search = end;
  }
  if (copied == 0) return false;
  out.append(text.substr(copied));
  return true;
}

// Calls `piece` with each piece of the word pass's output in order: each word (or the marker
// that replaces it) and the single blank between two words.
template <class Piece>
void for_each_word_piece(std::string_view text, Piece&& piece) {
  size_t word_start = kNoPosition;
  bool first = true;
  const auto flush = [&](size_t end) {
    if (word_start == kNoPosition) return;
    if (!first) piece(std::string_view(" "));
    first = false;
    const std::string_view word = text.substr(word_start, end - word_start);
    piece(is_credential_word(word) ? kRedactionMarker : word);
    word_start = kNoPosition;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    size_t n = 1;
    bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
    if (c >= 0x80) {
      char32_t code = 0;
      n = decode_utf8(text, pos, code);
      space = n != 0 && is_unicode_whitespace(code);
      n = std::max<size_t>(n, 1);
    }
    if (space) {
      flush(pos);
    } else if (word_start == kNoPosition) {
      word_start = pos;
    }
    pos += n;
  }
  flush(text.size());
}

// The word pass's output length, with the first begin boundary and the last end boundary in it.
struct WordPassSize {
  size_t size = 0;
  size_t first_begin = kNoPosition;
  size_t last_end = kNoPosition;
};

WordPassSize word_pass_size(std::string_view text) {
  WordPassSize out;
  for_each_word_piece(text, [&out](std::string_view piece) {
    if (piece.size() >= kEndBoundary.size() && piece.find("-----") != kNoPosition) {
      if (out.first_begin == kNoPosition) {
        if (const size_t at = piece.find(kBeginBoundary); at != kNoPosition) out.first_begin = out.size + at;
      }
      if (const size_t at = piece.rfind(kEndBoundary); at != kNoPosition) out.last_end = out.size + at;
    }
    out.size += piece.size();
  });
  return out;
}

// The byte at `pos` of the word pass's output.
unsigned char word_pass_byte(std::string_view text, size_t pos) {
  size_t at = 0;
  unsigned char byte = 0;
  for_each_word_piece(text, [&](std::string_view piece) {
    if (pos >= at && pos < at + piece.size()) byte = static_cast<unsigned char>(piece[pos - at]);
    at += piece.size();
  });
  return byte;
}

}  // namespace

size_t bulky_text_size(std::string_view text) {
  const uint64_t held = labels_held(text);
  std::string buffers[2];
  int filled = 0;
  std::string_view current = text;
  for (size_t n = 0; n < kRedactionLabels.size(); ++n) {
    if ((held & (uint64_t{1} << n)) == 0) continue;
    std::string& next = buffers[filled];
    next.clear();
    if (!label_pass(current, kRedactionLabels[n], next)) continue;
    current = next;
    filled = 1 - filled;
  }
  const WordPassSize words = word_pass_size(current);
  if (words.first_begin == kNoPosition) return words.size;
  size_t stop = words.size;
  if (words.last_end != kNoPosition && words.last_end > words.first_begin) {
    stop = std::min(words.last_end + kEndReach, words.size);
    // A cut inside a character moves back to its start.
    while (stop > words.last_end && stop < words.size && (word_pass_byte(current, stop) & 0xC0) == 0x80) --stop;
  }
  return words.first_begin + kPrivateKeyMarker.size() + (words.size - stop);
}

}  // namespace velkor::redaction
