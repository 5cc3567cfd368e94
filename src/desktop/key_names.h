// Key names as agents write them ("ctrl", "PageUp", "F13", "a", "!"), turned into keys of the
// input session: named keys, function keys and the keys that type one character.
// Thread-safety: pure function; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/desktop_platform.h"

namespace velkor::desktop {

// The key a name stands for, or none when the name is unknown. The name is lower-cased by the full
// Unicode mapping (nothing is trimmed) and looked up among the known names; a name of exactly one
// character that is no known name is the key of that character as written, so "!" and " " type
// themselves and a capital accented letter keeps its case, while "A" is the key that types "a".
std::optional<DesktopKey> parse_key_name(std::string_view name);

}  // namespace velkor::desktop
