// Full Unicode lower- and upper-casing (root locale), for sort keys, slugs, name matching and
// HTTP methods.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// The default full lower-case mapping of every script, with its context rules ("İ" becomes
// "i" + U+0307, a word-final capital sigma becomes "ς"). Bytes that are not valid UTF-8 are kept.
std::string unicode_to_lower(std::string_view text);
// The default full upper-case mapping ("ß" becomes "SS", "ſ" becomes "S"); ill-formed bytes kept.
std::string unicode_to_upper(std::string_view text);
// The default full case folding ("Straße" and "STRASSE" both fold to "strasse"), for comparing
// names that must differ in more than letter case; ill-formed bytes kept.
std::string unicode_fold_case(std::string_view text);

}  // namespace velkor
