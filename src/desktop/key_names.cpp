/*
 * Turns a written key name into a key for the input session by trying readings from the most
 * specific to the loosest. The lower-cased name goes through a fixed table, then the function-key
 * rule, then the rule for one ASCII letter or digit. Only when all three miss is the name read
 * again as written, as a single UTF-8 character. The order matters, because the last reading takes
 * any lone character and would keep the capital in "A". There is no shared mutable state.
 */
#include "desktop/key_names.h"

#include <string>
#include <utility>

#include "common/text.h"
#include "common/unicode_case.h"

namespace velkor::desktop {
namespace {

// The key holds either a NamedKey or the character it types, so "ctrl" and "plus" can sit in one
// table.
struct NamedEntry {
  std::string_view name;
  DesktopKey key;
};

// Every accepted name but the single letters and digits and f1 to f20, which are read by rule.
const NamedEntry kNames[] = {
    {"alt", NamedKey::kAlt},
    {"option", NamedKey::kAlt},
    {"backspace", NamedKey::kBackspace},
    {"caps", NamedKey::kCapsLock},
    {"capslock", NamedKey::kCapsLock},
    {"cmd", NamedKey::kCommand},
    {"command", NamedKey::kCommand},
    {"meta", NamedKey::kCommand},
    {"super", NamedKey::kCommand},
    {"win", NamedKey::kCommand},
    {"windows", NamedKey::kCommand},
    {"ctrl", NamedKey::kControl},
    {"control", NamedKey::kControl},
    {"del", NamedKey::kDelete},
    {"delete", NamedKey::kDelete},
    {"down", NamedKey::kDown},
    {"arrowdown", NamedKey::kDown},
    {"end", NamedKey::kEnd},
    {"esc", NamedKey::kEscape},
    {"escape", NamedKey::kEscape},
    {"home", NamedKey::kHome},
    {"left", NamedKey::kLeft},
    {"arrowleft", NamedKey::kLeft},
    {"medianext", NamedKey::kMediaNext},
    {"nexttrack", NamedKey::kMediaNext},
    {"playpause", NamedKey::kMediaPlayPause},
    {"mediaplaypause", NamedKey::kMediaPlayPause},
    {"mediaprev", NamedKey::kMediaPrevious},
    {"mediaprevious", NamedKey::kMediaPrevious},
    {"prevtrack", NamedKey::kMediaPrevious},
    {"pagedown", NamedKey::kPageDown},
    {"pgdown", NamedKey::kPageDown},
    {"pageup", NamedKey::kPageUp},
    {"pgup", NamedKey::kPageUp},
    {"enter", NamedKey::kReturn},
    {"return", NamedKey::kReturn},
    {"right", NamedKey::kRight},
    {"arrowright", NamedKey::kRight},
    {"shift", NamedKey::kShift},
    {"space", NamedKey::kSpace},
    {"spacebar", NamedKey::kSpace},
    {"tab", NamedKey::kTab},
    {"tabulate", NamedKey::kTab},
    {"up", NamedKey::kUp},
    {"arrowup", NamedKey::kUp},
    {"voldown", NamedKey::kVolumeDown},
    {"volumedown", NamedKey::kVolumeDown},
    {"mute", NamedKey::kVolumeMute},
    {"volumemute", NamedKey::kVolumeMute},
    {"volup", NamedKey::kVolumeUp},
    {"volumeup", NamedKey::kVolumeUp},
    {"plus", U'+'},
    {"minus", U'-'},
    {"dash", U'-'},
    {"hyphen", U'-'},
    {"equal", U'='},
    {"equals", U'='},
    {"comma", U','},
    {"period", U'.'},
    {"dot", U'.'},
    {"slash", U'/'},
    {"forwardslash", U'/'},
    {"backslash", U'\\'},
    {"semicolon", U';'},
    {"quote", U'\''},
    {"apostrophe", U'\''},
    {"grave", U'`'},
    {"backquote", U'`'},
    {"backtick", U'`'},
    {"bracketleft", U'['},
    {"leftbracket", U'['},
    {"bracketright", U']'},
    {"rightbracket", U']'},
};

constexpr int kLastFunctionKey = 20;

// "f1" to "f20": digits without a leading zero.
std::optional<FunctionKey> function_key(std::string_view name) {
  // The length limit leaves at most two digits, so the number below cannot overflow. A bare "f" is
  // turned away here and becomes the letter key later; "f0" and "f05" fail on the zero. Only a
  // lower-case 'f' matches, so the caller lowers the name first.
  if (name.size() < 2 || name.size() > 3 || name.front() != 'f' || name[1] == '0') return std::nullopt;
  int number = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "f13" the number goes 0, 1, 13.
    number = number * 10 + (c - '0');
  }
  // "f21" is refused here, and being longer than one character it ends up as an unknown name.
  if (number > kLastFunctionKey) return std::nullopt;
  return FunctionKey{number};
}

}  // namespace

std::optional<DesktopKey> parse_key_name(std::string_view name) {
  const std::string lowered = unicode_to_lower(name);
  for (const auto& entry : kNames) {
    if (entry.name == lowered) return entry.key;
  }
  if (auto function = function_key(lowered)) return DesktopKey(*function);
  // Tests the lowered text, so "A" and "a" give the same key.
  if (lowered.size() == 1 && ((lowered[0] >= 'a' && lowered[0] <= 'z') || (lowered[0] >= '0' && lowered[0] <= '9'))) {
    return DesktopKey(static_cast<char32_t>(lowered[0]));
  }
  // One character as written: one well-formed scalar value filling the whole name.
  char32_t c = 0;
  // Decodes the original name, not the lowered one, so a capital "É" stays a capital. The decoded
  // length must equal the whole name: "ab" decodes one byte of two and is unknown.
  if (!name.empty() && decode_utf8(name, 0, c) == name.size()) return DesktopKey(c);
  return std::nullopt;
}

}  // namespace velkor::desktop
