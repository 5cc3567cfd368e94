#include "desktop/key_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor::desktop {
namespace {

std::string describe(const std::optional<DesktopKey>& key) {
  if (!key) return "none";
  if (const auto* named = std::get_if<NamedKey>(&*key)) return "named " + std::to_string(static_cast<int>(*named));
  if (const auto* function = std::get_if<FunctionKey>(&*key)) return "F" + std::to_string(function->number);
  return "char U+" + std::to_string(static_cast<std::uint32_t>(std::get<char32_t>(*key)));
}

TEST(KeyNames, NamesCaseAndSingleCharacters) {
  struct Case {
    std::string name;
    std::optional<DesktopKey> want;
  };
  const Case cases[] = {
      // Any letter case of a name; full Unicode lower-casing.
      {"cmd", NamedKey::kCommand},
      {"CMD", NamedKey::kCommand},
      {"Cmd", NamedKey::kCommand},
      {"windows", NamedKey::kCommand},
      {"SHIFT", NamedKey::kShift},
      {"option", NamedKey::kAlt},
      {"capslock", NamedKey::kCapsLock},
      {"ArrowDown", NamedKey::kDown},
      {"Enter", NamedKey::kReturn},
      {"tabulate", NamedKey::kTab},
      {"prevtrack", NamedKey::kMediaPrevious},
      {"volumeup", NamedKey::kVolumeUp},
      {"mute", NamedKey::kVolumeMute},
      // Function keys f1 to f20 only.
      {"F12", FunctionKey{12}},
      {"f1", FunctionKey{1}},
      {"f20", FunctionKey{20}},
      {"f13", FunctionKey{13}},
      {"f21", std::nullopt},
      {"f0", std::nullopt},
      {"f01", std::nullopt},
      {"f100", std::nullopt},
      // Spellings: only the listed ones.
      {"pgup", NamedKey::kPageUp},
      {"pgdown", NamedKey::kPageDown},
      {"pgdn", std::nullopt},
      {"page up", std::nullopt},
      {"page_up", std::nullopt},
      {"insert", std::nullopt},
      {"lshift", std::nullopt},
      // "space" names the Space key; a space itself is the character key of a space.
      {"space", NamedKey::kSpace},
      {" ", U' '},
      // Nothing is trimmed; the empty name is unknown.
      {" cmd", std::nullopt},
      {"cmd ", std::nullopt},
      {"", std::nullopt},
      // Character keys by name and as themselves.
      {"plus", U'+'},
      {"+", U'+'},
      {"hyphen", U'-'},
      {"Backtick", U'`'},
      {"leftbracket", U'['},
      {"a", U'a'},
      {"A", U'a'},
      {"7", U'7'},
      {"!", U'!'},
      {"?", U'?'},
      // One character as written: an accented capital keeps its case, whatever its lower form.
      {"\xC3\x89", U'\u00C9'},
      {"\xC3\xA9", U'\u00E9'},
      {"\xC4\xB0", U'\u0130'},
      {"\xE2\x82\xAC", U'\u20AC'},
      {"\xF0\x9F\x98\x80", U'\U0001F600'},
      // Two characters, or bytes that are no character, are unknown.
      {"ab", std::nullopt},
      {"e\xCC\x81", std::nullopt},
      {"\xC3", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_key_name(c.name)), describe(c.want)) << "name \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace velkor::desktop
