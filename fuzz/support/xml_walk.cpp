/*
 * Checks UTF-8 and XML text and answers the first fault it settles on, or nullopt. The XML entry
 * points first send the whole text through prepared(), which decodes it strictly and tests each
 * character. Only then does a Walker go over the same bytes, reading characters with no checks of
 * its own on their encoding. The walk moves one offset forward through the text, and its steps
 * return false once a fault is stored, which ends the walk.
 */
#include "support/xml_walk.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velkor::fuzz {
namespace {

// The walk decodes UTF-8 itself rather than through the host's decoder, so a fault shared by the
// writer and its reader cannot hide.
template <class Each>
std::optional<std::string> decode_strict(std::string_view text, Each&& each) {
  // `each` gets every character as soon as it is decoded, so it may have seen many before a later
  // byte makes the whole text faulty.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
      smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
      smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
      smallest = 0x10000;
    } else {
      return "byte " + std::to_string(i) + " cannot start a UTF-8 character";
    }
    // Tested before the loop below reads the continuation bytes, which would otherwise run past
    // the text.
    if (i + length > text.size()) return "character at byte " + std::to_string(i) + " is cut short";
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return "byte " + std::to_string(i + k) + " should continue a character";
      c = (c << 6) | (next & 0x3F);
    }
    // The bytes E0 80 AF decode to 0x2F, below the 0x800 that needs three bytes, so they are
    // refused here. The next two tests catch ED A0 80, which gives 0xD800, and F4 90 80 80, which
    // gives 0x110000.
    if (c < smallest) return "overlong form at byte " + std::to_string(i);
    if (c >= 0xD800 && c <= 0xDFFF) return "surrogate at byte " + std::to_string(i);
    if (c > 0x10FFFF) return "value past U+10FFFF at byte " + std::to_string(i);
    each(c);
    i += length;
  }
  return std::nullopt;
}

// Besides most control characters, this leaves out the surrogates and U+FFFE and U+FFFF.
bool xml_char(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c <= 0xD7FF) return true;
  if (c >= 0xE000 && c <= 0xFFFD) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}

std::string hex(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// A colon counts as a plain name character, so prefixes are neither split off nor matched to a
// namespace.
bool name_start(char32_t c) {
  if (c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  static constexpr std::array<std::pair<char32_t, char32_t>, 12> kRanges = {{{0xC0, 0xD6},
                                                                             {0xD8, 0xF6},
                                                                             {0xF8, 0x2FF},
                                                                             {0x370, 0x37D},
                                                                             {0x37F, 0x1FFF},
                                                                             {0x200C, 0x200D},
                                                                             {0x2070, 0x218F},
                                                                             {0x2C00, 0x2FEF},
                                                                             {0x3001, 0xD7FF},
                                                                             {0xF900, 0xFDCF},
                                                                             {0xFDF0, 0xFFFD},
                                                                             {0x10000, 0xEFFFF}}};
  for (const auto& [low, high] : kRanges) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

bool name_char(char32_t c) {
  return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

bool space(char32_t c) { return c == 0x20 || c == 0x09 || c == 0x0D || c == 0x0A; }

// One walk over one text: the offset and the fault are never reset, so each check builds a new
// Walker. The text must have passed prepared() and must outlive the walker, which holds only a
// view of it.
class Walker {
 public:
  explicit Walker(std::string_view text) : s_(text) {}

  std::optional<std::string> document() {
    // The white space after the target separates a declaration from an instruction such as
    // <?xml-stylesheet ...?>, which misc() reads as an ordinary one.
    if (at("<?xml") && s_.size() > 5 && space(static_cast<unsigned char>(s_[5]))) {
      if (!instruction(true)) return fault_;
    }
    if (!misc()) return fault_;
    std::size_t length = 0;
    // elements() would accept leading text, or no text at all, so the root's "<" and the start of
    // its name are made sure of first. A document type declaration also stops here, since "!"
    // starts no name.
    if (i_ >= s_.size() || s_[i_] != '<' || i_ + 1 >= s_.size() || !name_start(code_at(i_ + 1, length))) {
      fail("no root element");
      return fault_;
    }
    if (!elements(false)) return fault_;
    if (!misc()) return fault_;
    if (i_ < s_.size()) fail("text after the root element");
    return fault_;
  }

  std::optional<std::string> content() {
    // The result can be dropped because every false return has already stored its fault.
    elements(true);
    return fault_;
  }

 private:
  bool fail(const std::string& what) {
    // The first fault wins. Returning false lets a caller report and leave in one statement.
    if (!fault_) fault_ = what + " at character " + std::to_string(i_);
    return false;
  }

  // The offset may equal the text's size, which gives an empty piece that matches no literal, but
  // must not pass it, since substr would throw.
  bool at(std::string_view literal) const { return s_.substr(i_, literal.size()) == literal; }

  // Past the next `end`, or the fault `unclosed` when the text ends first.
  bool skip_past(std::string_view end, const char* unclosed) {
    const std::size_t found = s_.find(end, i_);
    if (found == std::string_view::npos) {
      i_ = s_.size();
      return fail(unclosed);
    }
    i_ = found + end.size();
    return true;
  }

  // The character at byte `at` of the text, which is known to be valid UTF-8, and its length.
  char32_t code_at(std::size_t at, std::size_t& length) const {
    // The lead byte alone decides the length and nothing is checked against the end, which holds
    // only for text that prepared() accepted and for an offset where a character begins.
    const auto lead = static_cast<unsigned char>(s_[at]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s_[at + k]) & 0x3F);
    return c;
  }

  void skip_spaces() {
    while (i_ < s_.size() && space(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  // Callers come here just past an ASCII character, so the offset is at the start of a character
  // even though other loops move byte by byte.
  bool name(std::string* out) {
    std::size_t length = 0;
    if (i_ >= s_.size() || !name_start(code_at(i_, length))) return fail("a name was expected");
    const std::size_t start = i_;
    i_ += length;
    while (i_ < s_.size() && name_char(code_at(i_, length))) i_ += length;
    if (out != nullptr) *out = std::string(s_.substr(start, i_ - start));
    return true;
  }

  // White space, comments and processing instructions outside the root element.
  bool misc() {
    for (;;) {
      skip_spaces();
      if (at("<!--")) {
        if (!comment()) return false;
      } else if (at("<?")) {
        if (!instruction(false)) return false;
      } else {
        // Anything else is left unread, the end of the text included; document() decides whether
        // it may stand there.
        return true;
      }
    }
  }

  bool comment() {
    // Skipping the whole opening first keeps its dashes from serving as the closing ones, so
    // "<!-->" is unclosed. "<!--a--->" fails as well: the first two of its three closing dashes
    // are not followed by ">".
    i_ += 4;
    for (; i_ < s_.size(); ++i_) {
      if (at("--")) {
        if (at("-->")) {
          i_ += 3;
          return true;
        }
        return fail("\"--\" inside a comment");
      }
    }
    return fail("unclosed comment");
  }

  bool instruction(bool declaration_allowed) {
    i_ += 2;
    std::string target;
    if (!name(&target)) return false;
    std::string lower;
    // Lower-cased so that "XML" or "Xml" is refused as a target just like "xml". Only ASCII
    // letters matter for that.
    for (const char c : target) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower == "xml" && !declaration_allowed) return fail("an XML declaration that is not at the start");
    if (at("?>")) {
      i_ += 2;
      return true;
    }
    // Without this, "<?a+b?>" would pass as target "a" with the text "+b".
    if (i_ >= s_.size() || !space(static_cast<unsigned char>(s_[i_])))
      return fail("a processing instruction's target runs into its text");
    return skip_past("?>", "unclosed processing instruction");
  }

  bool cdata() {
    // Steps over the nine bytes of "<![CDATA[". What follows is not examined, so "<" and "&" are
    // plain text up to the first "]]>".
    i_ += 9;
    return skip_past("]]>", "unclosed CDATA section");
  }

  // At "&": one of the five predefined entities, or a character reference to an allowed character.
  bool reference() {
    ++i_;
    if (i_ < s_.size() && s_[i_] == '#') {
      ++i_;
      // Only a small "x" marks hexadecimal; "&#X41;" fails in the loop below, where "X" is no
      // digit.
      const bool hexadecimal = i_ < s_.size() && s_[i_] == 'x';
      if (hexadecimal) ++i_;
      std::uint32_t value = 0;
      std::size_t digits = 0;
      for (; i_ < s_.size() && s_[i_] != ';'; ++i_, ++digits) {
        const char c = s_[i_];
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
          digit = static_cast<std::uint32_t>(c - '0');
        } else if (hexadecimal && c >= 'a' && c <= 'f') {
          digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (hexadecimal && c >= 'A' && c <= 'F') {
          digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
          return fail("a character reference holds something other than digits");
        }
        // For "&#x41;" this gives 4, then 4 * 16 + 1 = 65. The largest result possible, from a
        // value held at 0x110000, is 0x1100000F, which still fits in 32 bits.
        value = value * (hexadecimal ? 16 : 10) + digit;
        if (value > 0x10FFFF) value = 0x110000;  // stays out of range, never wraps
      }
      if (i_ >= s_.size()) return fail("unclosed character reference");
      // Comes before the character test, where "&#;" would be reported as a reference to character
      // 0.
      if (digits == 0) return fail("an empty character reference");
      if (!xml_char(value)) return fail("a character reference to a character XML does not allow");
      ++i_;
      return true;
    }
    std::string entity;
    if (!name(&entity)) return false;
    if (i_ >= s_.size() || s_[i_] != ';') return fail("an entity reference without its \";\"");
    ++i_;
    if (entity != "lt" && entity != "gt" && entity != "amp" && entity != "quot" && entity != "apos") {
      return fail("the undeclared entity &" + entity + ";");
    }
    return true;
  }

  // At "<" and a name: the start tag with its attributes; `empty` tells "<a/>".
  bool start_tag(std::string& element, bool& empty) {
    ++i_;
    if (!name(&element)) return false;
    std::vector<std::string> seen;
    for (;;) {
      // Remembers where the white space began. In a="1"b="2" nothing is skipped before "b", so the
      // offset has not moved and the tag is refused. The two tag endings are tested first because
      // they need no space before them.
      const std::size_t before = i_;
      skip_spaces();
      if (at("/>")) {
        i_ += 2;
        empty = true;
        return true;
      }
      if (at(">")) {
        ++i_;
        empty = false;
        return true;
      }
      if (i_ == before) return fail("attributes must be separated by white space");
      std::string attribute;
      if (!name(&attribute)) return false;
      // Names are compared as written, so "a:x" and "b:x" count as different attributes.
      for (const auto& other : seen) {
        if (other == attribute) return fail("the attribute " + attribute + " appears twice");
      }
      seen.push_back(attribute);
      skip_spaces();
      if (i_ >= s_.size() || s_[i_] != '=') return fail("an attribute without \"=\"");
      ++i_;
      skip_spaces();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return fail("an unquoted attribute value");
      const char quote = s_[i_++];
      for (;;) {
        if (i_ >= s_.size()) return fail("unclosed attribute value");
        const char c = s_[i_];
        // Only the quote that opened the value closes it; the other kind is ordinary text, as is
        // ">".
        if (c == quote) {
          ++i_;
          break;
        }
        if (c == '<') return fail("\"<\" inside an attribute value");
        if (c == '&') {
          if (!reference()) return false;
        } else {
          ++i_;
        }
      }
    }
  }

  bool end_tag(const std::string& expected) {
    // The name must follow "</" directly, while white space is allowed between it and ">". The
    // comparison is exact, so "</A>" does not close "<a>".
    i_ += 2;
    std::string element;
    if (!name(&element)) return false;
    if (element != expected) return fail("</" + element + "> closes <" + expected + ">");
    skip_spaces();
    if (i_ >= s_.size() || s_[i_] != '>') return fail("an end tag without its \">\"");
    ++i_;
    return true;
  }

  // Element content. For a document, starts at the root's start tag and ends where it closes.
  bool elements(bool fragment) {
    // The names of the elements still open, innermost last. Keeping them in a vector rather than
    // recursing means that deeply nested input does not use up the call stack.
    std::vector<std::string> open;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '<') {
        if (at("</")) {
          if (open.empty()) return fail("an end tag with no element open");
          if (!end_tag(open.back())) return false;
          open.pop_back();
          // Stops just past the root's end tag, so that document() can check what follows it. A
          // fragment goes on, as it may hold several elements side by side, or none.
          if (!fragment && open.empty()) return true;
        } else if (at("<!--")) {
          if (!comment()) return false;
        } else if (at("<![CDATA[")) {
          if (!cdata()) return false;
        } else if (at("<?")) {
          if (!instruction(false)) return false;
        } else if (at("<!")) {
          return fail("a markup declaration inside content");
        } else {
          std::string element;
          bool empty = false;
          if (!start_tag(element, empty)) return false;
          if (!empty) open.push_back(std::move(element));
          // An empty root such as "<a/>" is never pushed, so the document ends here rather than at
          // an end tag.
          if (!fragment && open.empty()) return true;
        }
      } else if (c == '&') {
        if (!reference()) return false;
      } else {
        if (at("]]>")) return fail("\"]]>\" in character data");
        // Moving by single bytes is enough: in UTF-8 no byte of a longer character equals "<", "&"
        // or "]".
        ++i_;
      }
    }
    if (!open.empty()) return fail("<" + open.back() + "> is never closed");
    return true;
  }

  std::string_view s_;
  // Counted in bytes, and never moved back.
  std::size_t i_ = 0;
  std::optional<std::string> fault_;
};

// Valid UTF-8 holding only characters XML allows; decoded once, nothing kept.
std::optional<std::string> prepared(std::string_view text) {
  std::optional<std::string> fault;
  std::size_t index = 0;
  auto bad = decode_strict(text, [&](char32_t c) {
    if (!fault && !xml_char(c))
      fault = "character " + hex(c) + " at " + std::to_string(index) + " is not allowed in XML";
    // Counts characters, not bytes: in "é" followed by U+0001, the second is reported at 1, though
    // it is byte 2.
    ++index;
  });
  // A UTF-8 fault takes precedence, even when a character XML does not allow came earlier in the
  // text.
  return bad ? bad : fault;
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view text) {
  return decode_strict(text, [](char32_t) {});
}

std::optional<std::string> xml_char_fault(std::string_view text) { return prepared(text); }

std::optional<std::string> xml_document_fault(std::string_view text) {
  // Must come before the walk, whose code_at() relies on whole, valid characters.
  if (auto bad = prepared(text)) return bad;
  return Walker(text).document();
}

std::optional<std::string> xml_content_fault(std::string_view text) {
  if (auto bad = prepared(text)) return bad;
  // Empty text passes here, whereas xml_document_fault() finds no root element in it.
  return Walker(text).content();
}

}  // namespace velkor::fuzz
