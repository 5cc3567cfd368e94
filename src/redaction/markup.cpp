// Values of XML elements and attributes named as secrets, as settings files write them.
#include "redaction/markup.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "redaction/literals.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// An attribute of an element: its name and where its quoted value's text starts and ends.
struct Attribute {
  // A view into the text being read, so it must not outlive that text.
  std::string_view name;
  // Offsets in the whole text, half-open and without the quotes: key="pw" at offset 0 gives from 5
  // and to 7.
  size_t from = 0;
  size_t to = 0;
};

// Reads the attributes of the element whose name ends at `pos`, up to its ">" (or the next "<",
// or the end of the text); returns where they end.
size_t read_attributes(std::string_view text, size_t pos, std::vector<Attribute>& attributes) {
  // The caller reuses one vector, so without this an earlier element's key could pair with a later
  // element's value.
  attributes.clear();
  size_t i = pos;
  while (i < text.size() && text[i] != '>' && text[i] != '<') {
    if (!is_name_char(text[i])) {
      ++i;
      continue;
    }
    const size_t name_start = i;
    while (i < text.size() && (is_name_char(text[i]) || text[i] == ':' || text[i] == '.')) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    size_t j = i;
    while (j < text.size() && is_blank_or_tab(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') continue;
    ++j;
    while (j < text.size() && is_blank_or_tab(text[j])) ++j;
    // An unquoted value is not recorded; reading resumes at the end of the name, so its words are
    // then tried as names themselves.
    if (j >= text.size() || !is_quote(text[j])) continue;
    const size_t close = text.find(text[j], j + 1);
    // A quote that never closes swallows the rest of the text, which ends the caller's walk;
    // attributes recorded before it still count.
    if (close == std::string_view::npos) return text.size();
    attributes.push_back(Attribute{name, j + 1, close});
    // Jumping past the closing quote keeps a ">" or "<" inside a value from ending the element.
    i = close + 1;
  }
  return i;
}

// Gives the first match, ignoring case. The pointer goes into the vector and is good only until
// read_attributes fills it again.
const Attribute* attribute_named(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& attribute : attributes) {
    if (ascii_iequals(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

}  // namespace

std::string redact_secret_attributes(std::string_view text) {
  HiddenRanges hidden;
  std::vector<Attribute> attributes;
  size_t open = text.find('<');
  while (open != std::string_view::npos) {
    size_t name_end = open + 1;
    while (name_end < text.size() && (is_name_char(text[name_end]) || text[name_end] == ':')) ++name_end;
    if (name_end == open + 1) {
      open = text.find('<', open + 1);
      continue;
    }
    const size_t end = read_attributes(text, name_end, attributes);
    const Attribute* key = attribute_named(attributes, "key");
    // "name" is looked at only when there is no "key" at all, even if the key's value names no
    // secret.
    if (key == nullptr) key = attribute_named(attributes, "name");
    const NameSecrecy secrecy =
        key == nullptr ? NameSecrecy::kNone : name_secrecy(text.substr(key->from, key->to - key->from));
    if (secrecy != NameSecrecy::kNone) {
      if (const Attribute* value = attribute_named(attributes, "value"); value != nullptr) {
        if (hides_named_literal(text, value->from, value->to, secrecy)) hidden.add(text, value->from, value->to);
      } else if (end < text.size() && text[end] == '>' && text[end - 1] != '/') {
        // "<entry key=\"password\">...</entry>": the element's text is the value.
        const size_t content_end = std::min(text.find('<', end + 1), text.size());
        // With no further "<" the content runs to the end of the text, so an entry cut off there
        // is still judged.
        if (hides_named_literal(text, end + 1, content_end, secrecy)) hidden.add(text, end + 1, content_end);
      }
    }
    // Searches from `end` itself, since reading may have stopped on the "<" of the next element.
    open = end < text.size() ? text.find('<', end) : std::string_view::npos;
  }
  return hidden.applied(text);
}

std::string redact_secret_elements(std::string_view text) {
  HiddenRanges hidden;
  size_t open = text.find('<');
  while (open != std::string_view::npos) {
    const size_t name_start = open + 1;
    size_t name_end = name_start;
    while (name_end < text.size() && (is_name_char(text[name_end]) || text[name_end] == '.' || text[name_end] == ':')) {
      ++name_end;
    }
    // The ">" must follow the name directly, so closing tags and elements with attributes are
    // passed over here.
    if (name_end == name_start || name_end >= text.size() || text[name_end] != '>') {
      open = text.find('<', name_start);
      continue;
    }
    const std::string_view name = text.substr(name_start, name_end - name_start);
    const size_t value_start = name_end + 1;
    const size_t value_end = text.find('<', value_start);
    if (value_end == std::string_view::npos) break;
    // Each test guards the next substr from starting past the end. In "<password>abc</password>"
    // the value is [10, 13), the name is compared at 15 and ">" at 23. A value followed by a child
    // element fails here.
    if (text.substr(value_end, 2) == "</" && text.substr(value_end + 2, name.size()) == name &&
        text.substr(value_end + 2 + name.size(), 1) == ">") {
      const std::string_view value = text.substr(value_start, value_end - value_start);
      const NameSecrecy secrecy = name_secrecy(name);
      if (!is_blank(value) &&
          (secrecy == NameSecrecy::kCertain || (secrecy == NameSecrecy::kLikely && !is_ordinary_value(value)))) {
        hidden.add(text, value_start, value_end);
      }
    }
    // Goes on at the "<" that ended the value, not past it, because it may open a nested element.
    open = value_end;
  }
  // Ranges are applied only after the walk, so the offsets gathered stay true to the unchanged
  // text.
  return hidden.applied(text);
}

}  // namespace velkor::redaction
