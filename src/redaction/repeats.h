// A value the passes hid once, hidden wherever else it stands in the same text: a password given
// as the user's name too, a token pasted twice, the secret a later line hands on.
// Pure function; safe from any thread. Linear in the text's length for a bounded number of values.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// `redacted` is `original` with ranges replaced by the marker (and nothing else changed). Gives it
// back with every other copy of a hidden value of eight bytes or more hidden too; gives it back as
// it is when it cannot be read as such a copy of `original`.
std::string hide_repeated_values(std::string_view original, std::string redacted);

}  // namespace velkor::redaction
