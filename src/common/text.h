// UTF-8 and white-space helpers shared by the documents, argument readers and PATH rebuild.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Unicode White_Space property, the set that trimming in the front end also uses.
bool is_unicode_whitespace(char32_t c);

// Trims Unicode white space from both ends. Invalid sequences count as non-space.
std::string_view trim_unicode(std::string_view text);

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point that starts at byte `pos` into `out` and answers its length in bytes, or
// 0 (leaving `out` unspecified) when the bytes there are not a well-formed sequence.
std::size_t utf8_decode_at(std::string_view bytes, std::size_t pos, char32_t& out);

}  // namespace velkor
