// The key-name parser agents' key presses go through: every key it answers, written back by a
// name of its own, parses to the same key; its answers ignore ASCII case; a name of one character
// is always a key; and every key is one an input session can press (a function key F1 to F20, or
// a Unicode scalar value that no lower-casing would change into another accepted key).
//
// Input: names separated by NUL bytes, as the list of a key press.
#include "desktop/key_names.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/text.h"
#include "support/fuzz_support.h"

namespace {

using velkor::desktop::DesktopKey;
using velkor::desktop::FunctionKey;
using velkor::desktop::NamedKey;
using velkor::fuzz::check;

std::string_view named_key_name(NamedKey key) {
  switch (key) {
    case NamedKey::kAlt:
      return "Alt";
    case NamedKey::kBackspace:
      return "Backspace";
    case NamedKey::kCapsLock:
      return "CapsLock";
    case NamedKey::kCommand:
      return "Super";
    case NamedKey::kControl:
      return "Ctrl";
    case NamedKey::kDelete:
      return "Delete";
    case NamedKey::kDown:
      return "ArrowDown";
    case NamedKey::kEnd:
      return "End";
    case NamedKey::kEscape:
      return "Escape";
    case NamedKey::kHome:
      return "Home";
    case NamedKey::kLeft:
      return "ArrowLeft";
    case NamedKey::kMediaNext:
      return "MediaNext";
    case NamedKey::kMediaPlayPause:
      return "MediaPlayPause";
    case NamedKey::kMediaPrevious:
      return "MediaPrevious";
    case NamedKey::kPageDown:
      return "PageDown";
    case NamedKey::kPageUp:
      return "PageUp";
    case NamedKey::kReturn:
      return "Enter";
    case NamedKey::kRight:
      return "ArrowRight";
    case NamedKey::kShift:
      return "Shift";
    case NamedKey::kSpace:
      return "Space";
    case NamedKey::kTab:
      return "Tab";
    case NamedKey::kUp:
      return "ArrowUp";
    case NamedKey::kVolumeDown:
      return "VolumeDown";
    case NamedKey::kVolumeMute:
      return "VolumeMute";
    case NamedKey::kVolumeUp:
      return "VolumeUp";
  }
  velkor::fuzz::fail("a named key outside the list");
}

// A name that stands for the key: its own name, "F{n}", or the character itself.
std::string key_name(const DesktopKey& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return std::string(named_key_name(*named));
  if (const auto* function = std::get_if<FunctionKey>(&key)) return "F" + std::to_string(function->number);
  std::string out;
  velkor::append_utf8(out, std::get<char32_t>(key));
  return out;
}

std::string ascii_case_swapped(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

void check_name(std::string_view name) {
  const std::optional<DesktopKey> key = velkor::desktop::parse_key_name(name);
  char32_t single = 0;
  const bool one_character = !name.empty() && velkor::decode_utf8(name, 0, single) == name.size();
  if (one_character) check(key.has_value(), "a one-character name is no key", name);

  bool ascii = true;
  for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    check(velkor::desktop::parse_key_name(ascii_case_swapped(name)) == key, "a key name depends on ASCII case", name);
  }
  if (!key) return;

  if (const auto* function = std::get_if<FunctionKey>(&*key)) {
    check(function->number >= 1 && function->number <= 20, "a function key out of F1 to F20", name);
  }
  if (const auto* c = std::get_if<char32_t>(&*key)) {
    check(*c <= 0x10FFFF && (*c < 0xD800 || *c > 0xDFFF), "a character key that is no scalar value", name);
    check(*c < 'A' || *c > 'Z', "a capital ASCII letter as a key", name);
  }
  const std::string written = key_name(*key);
  check(velkor::desktop::parse_key_name(written) == key, "a key written back parses to another key", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input = velkor::fuzz::as_text(data, size);
  check_name(input);
  if (input.find('\0') == std::string_view::npos) return 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    check_name(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
