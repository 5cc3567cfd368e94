/*
 * Walks UTF-8 text by code point and builds validation, trimming, line splitting and repair on
 * that walk. decode_utf8 is the shared judge of what is well-formed: it answers a length to
 * advance by, and on 0 the caller decides whether to refuse, replace or stop. Utf8Check is the one
 * piece that keeps state between calls, holding the bytes of a cut character until the next piece
 * arrives. The number and ASCII helpers at the end work on bytes alone.
 */
#include "common/text.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velkor {
namespace {

// The position of the first byte at or after `pos` that is not ASCII, or the end; eight bytes at a
// time, since most text is ASCII.
size_t skip_ascii(std::string_view s, size_t pos) {
  // The top bit of each of the eight bytes: one set bit means a byte past ASCII. The word does not
  // say which byte, so the loop below finds it, and byte order does not matter.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (pos + 8 <= s.size()) {
    std::uint64_t word = 0;
    // Copied rather than read through a cast pointer, since `pos` need not be aligned for a 64-bit
    // load.
    std::memcpy(&word, s.data() + pos, 8);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

size_t decode_utf8(std::string_view s, size_t pos, char32_t& out) {
  if (pos >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length. It catches overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 to FF cannot start a character.
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // ED A0 80, for example, decodes to the surrogate 0xD800. `out` is written after this test, so a
  // failed call leaves the caller's value untouched.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool utf8_valid(std::string_view bytes) {
  size_t pos = 0;
  char32_t cp = 0;
  while ((pos = skip_ascii(bytes, pos)) < bytes.size()) {
    const size_t n = decode_utf8(bytes, pos, cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

void Utf8Check::feed(std::string_view piece) {
  if (!ok_) return;
  char32_t cp = 0;
  size_t pos = 0;
  if (pending_size_ > 0) {
    // Complete the cut character with the first bytes of this piece.
    const size_t had = pending_size_;
    while (pending_size_ < sizeof pending_ && pos < piece.size()) pending_[pending_size_++] = piece[pos++];
    const size_t n = decode_utf8(std::string_view(pending_, pending_size_), 0, cp);
    if (n == 0) {
      // Four bytes are the longest character: with fewer, the piece ran out before it ended.
      if (pending_size_ == sizeof pending_) ok_ = false;
      return;
    }
    pending_size_ = 0;
    // Bytes of this piece the character used. With E2 82 held and AC 41 42 arriving, the buffer
    // holds E2 82 AC 41, n is 3 and pos becomes 1, so 41 is read again below.
    pos = n - had;
  }
  while ((pos = skip_ascii(piece, pos)) < piece.size()) {
    const size_t n = decode_utf8(piece, pos, cp);
    if (n == 0) {
      const size_t rest = piece.size() - pos;
      // With four or more bytes left, the failure cannot come from a character cut short.
      if (rest >= sizeof pending_) {
        ok_ = false;
        return;
      }
      // Possibly a character the next piece completes; judged then, or found unfinished at the end.
      std::memcpy(pending_, piece.data() + pos, rest);
      pending_size_ = rest;
      return;
    }
    pos += n;
  }
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<std::string_view> next_trimmed_line(std::string_view text, size_t& pos) {
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For the last line this is one past the size, which ends this loop and makes a later call
    // answer none.
    pos = end + 1;
    line = trim_unicode(line);  // a CRLF line's "\r" goes with the other white space
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (const auto line = next_trimmed_line(text, pos)) lines.push_back(*line);
  return lines;
}

std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  char32_t cp = 0;
  while (start < end) {
    const size_t n = decode_utf8(text, start, cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    start += n;
  }
  while (end > start) {
    // Step back to the start of the last code point.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80 && end - back < 4) --back;
    const size_t n = decode_utf8(text, back, cp);
    // The decoded length must cover all the bytes stepped over. For a space followed by a stray
    // 80, n is 1 but two bytes were passed, so the tail stays.
    if (n != end - back || !is_unicode_whitespace(cp)) break;
    end = back;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < bytes.size()) {
    const size_t n = decode_utf8(bytes, pos, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves one byte, so a truncated E2 82 becomes two replacements.
      ++pos;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::optional<long long> positive_decimal(std::string_view text) {
  long long value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first foreign character, so "12a" fails on `end`; "-5" is read and
  // then refused by its value.
  if (fault != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<long long> positive_decimal_from_environment(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? positive_decimal(text) : std::nullopt;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Does not check its input, so surrogates and values past U+10FFFF are the caller's to exclude.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace velkor
