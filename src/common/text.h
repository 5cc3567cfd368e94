// UTF-8 and white-space helpers shared by the documents, argument readers and PATH rebuild.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// Length of the well-formed UTF-8 sequence at `pos` (1 to 4) with its code point in `out`, or 0
// when the bytes there do not form one (or `pos` is past the end).
size_t decode_utf8(std::string_view bytes, size_t pos, char32_t& out);

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool utf8_valid(std::string_view bytes);

// The same judgement for text handed over in pieces, as a file is read: a character split between
// two pieces is judged once both halves are in. After the last piece, valid() is what utf8_valid
// answers for the pieces joined.
class Utf8Check {
 public:
  void feed(std::string_view piece);
  bool valid() const { return ok_ && pending_size_ == 0; }

 private:
  char pending_[4] = {};  // the start of a character the last piece cut
  size_t pending_size_ = 0;
  bool ok_ = true;
};

// Unicode White_Space property, the set that trimming in the front end also uses.
bool is_unicode_whitespace(char32_t c);

// Trims Unicode white space from both ends. Invalid sequences count as non-space.
std::string_view trim_unicode(std::string_view text);

// The lines of a text split at line feeds, each without a carriage return before its line feed
// and trimmed of Unicode white space, blank ones left out; the views point into `text`.
std::vector<std::string_view> trimmed_lines(std::string_view text);
// The same lines one at a time: the next one from `pos` on, moving `pos` past it; none once the
// text is used up (start with `pos` 0).
std::optional<std::string_view> next_trimmed_line(std::string_view text, size_t& pos);

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The whole of `text` read as a decimal number above zero; nullopt for anything else (a sign,
// spaces, other characters, zero, or a number too large).
std::optional<long long> positive_decimal(std::string_view text);
// The environment variable `name` read as positive_decimal reads it; nullopt when it is unset.
std::optional<long long> positive_decimal_from_environment(const char* name);

// ASCII letters to lower case; every other byte, UTF-8 included, kept as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Equal once ASCII letters are folded to lower case.
bool ascii_iequals(std::string_view a, std::string_view b);

// ASCII character classes, for a byte or a code point alike: a byte past ASCII (a negative char
// included) and a code point past it are in none of them.
constexpr bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char32_t c) { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hex digit, either case; only for a character is_ascii_hex_digit accepts.
constexpr int hex_digit_value(char32_t c) {
  return is_ascii_digit(c) ? static_cast<int>(c - '0') : static_cast<int>((c | 0x20) - 'a') + 10;
}

}  // namespace velkor
