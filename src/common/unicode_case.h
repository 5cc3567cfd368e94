// Unicode lower-casing for sort keys, without pulling a full Unicode library into the host.
// Covers the scripts users actually name things in here; see unicode_to_lower for the exact set.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// Unicode default lower-casing (full mappings, including the context rule for a word-final
// capital sigma) for these blocks:
//   - Basic Latin (A-Z), Latin-1 Supplement, Latin Extended-A (U+0000-U+017F),
//     with U+0130 (capital I with dot above) becoming "i" + U+0307 as the default mapping says;
//   - Greek and Coptic (U+0370-U+03FF); the Greek Extended block (polytonic accents) is not covered;
//   - Cyrillic and Cyrillic Supplement (U+0400-U+052F).
// Every other code point is kept as it is, and so are bytes that are not valid UTF-8, so a name
// in an uncovered script still sorts consistently, just by its original case.
std::string unicode_to_lower(std::string_view text);

// The lower-case mapping of one code point within the covered blocks (U+0130 and the final-sigma
// context aside); the code point itself when it has none or lies outside them.
char32_t unicode_simple_lower(char32_t c);

}  // namespace velkor
