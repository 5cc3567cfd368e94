#include "common/unicode_case.h"

#include <vector>

namespace velkor {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;
// Marks a byte that is not part of a valid UTF-8 sequence; it is copied through unchanged.
constexpr char32_t kRawByte = 0xFFFFFFFF;

struct Unit {
  char32_t cp;
  unsigned char raw;  // the byte itself when cp == kRawByte
};

// Splits the text into code points; a byte that does not start a well-formed sequence becomes one
// raw unit, so nothing is lost on the way back.
std::vector<Unit> decode(std::string_view s) {
  std::vector<Unit> out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool valid = len != 0 && pos + len <= s.size();
    for (size_t i = 1; valid && i < len; ++i) {
      const auto b = static_cast<unsigned char>(s[pos + i]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid && len > 1) valid = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out.push_back({kRawByte, b0});
      ++pos;
      continue;
    }
    out.push_back({cp, 0});
    pos += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Upper case at even code points, lower case at the next odd one.
char32_t even_pair(char32_t c) { return (c % 2 == 0) ? c + 1 : c; }
// Upper case at odd code points, lower case at the next even one.
char32_t odd_pair(char32_t c) { return (c % 2 == 1) ? c + 1 : c; }

// Letters with the Cased property inside the covered blocks; what the final-sigma rule looks at.
bool is_cased(char32_t c) {
  if (in(c, 'A', 'Z') || in(c, 'a', 'z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  if (in(c, 0xC0, 0x17F)) return c != 0xD7 && c != 0xF7;
  if (in(c, 0x370, 0x3FF)) {
    return in(c, 0x370, 0x373) || c == 0x376 || c == 0x377 || in(c, 0x37A, 0x37D) || c == 0x37F || c == 0x386 ||
           in(c, 0x388, 0x38A) || c == 0x38C || in(c, 0x38E, 0x3A1) || in(c, 0x3A3, 0x3F5) || in(c, 0x3F7, 0x3FF);
  }
  return in(c, 0x400, 0x481) || in(c, 0x48A, 0x52F);
}

// Case-ignorable characters (apostrophes, word-inner punctuation, modifier letters, combining
// marks, format controls) that the final-sigma rule looks through.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF: case 0xB4:
    case 0xB7: case 0xB8: case 0x374: case 0x375: case 0x37A: case 0x384: case 0x385: case 0x387:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      return in(c, 0x2B0, 0x36F) || in(c, 0x483, 0x489) || in(c, 0x200B, 0x200F);
  }
}

// A capital sigma ends a word when a cased letter comes before it and none after it, looking
// through case-ignorable characters on both sides.
bool is_final_sigma(const std::vector<Unit>& units, size_t at) {
  bool cased_before = false;
  for (size_t i = at; i-- > 0;) {
    const char32_t c = units[i].cp;
    if (c != kRawByte && is_case_ignorable(c)) continue;
    cased_before = c != kRawByte && is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + 1; i < units.size(); ++i) {
    const char32_t c = units[i].cp;
    if (c != kRawByte && is_case_ignorable(c)) continue;
    return !(c != kRawByte && is_cased(c));
  }
  return true;
}

}  // namespace

char32_t unicode_simple_lower(char32_t c) {
  if (c < 0x80) return in(c, 'A', 'Z') ? c + 0x20 : c;
  // Latin-1 Supplement: U+00C0-U+00DE except the multiplication sign.
  if (c < 0x100) return (in(c, 0xC0, 0xDE) && c != 0xD7) ? c + 0x20 : c;
  // Latin Extended-A.
  if (c < 0x180) {
    if (c == kCapitalIWithDot) return 'i';
    if (c == 0x178) return 0xFF;
    if (in(c, 0x100, 0x12F) || in(c, 0x132, 0x137) || in(c, 0x14A, 0x177)) return even_pair(c);
    if (in(c, 0x139, 0x148) || in(c, 0x179, 0x17E)) return odd_pair(c);
    return c;
  }
  // Greek and Coptic.
  if (in(c, 0x370, 0x3FF)) {
    switch (c) {
      case 0x370: case 0x372: case 0x376: return c + 1;
      case 0x37F: return 0x3F3;
      case 0x386: return 0x3AC;
      case 0x388: case 0x389: case 0x38A: return c + 0x25;
      case 0x38C: return 0x3CC;
      case 0x38E: case 0x38F: return c + 0x3F;
      case 0x3CF: return 0x3D7;
      case 0x3F4: return 0x3B8;
      case 0x3F7: return 0x3F8;
      case 0x3F9: return 0x3F2;
      case 0x3FA: return 0x3FB;
      case 0x3FD: case 0x3FE: case 0x3FF: return c - 0x82;
      default: break;
    }
    if (in(c, 0x391, 0x3A1) || in(c, 0x3A3, 0x3AB)) return c + 0x20;
    if (in(c, 0x3D8, 0x3EF)) return even_pair(c);
    return c;
  }
  // Cyrillic and Cyrillic Supplement.
  if (in(c, 0x400, 0x52F)) {
    if (in(c, 0x400, 0x40F)) return c + 0x50;
    if (in(c, 0x410, 0x42F)) return c + 0x20;
    if (c == 0x4C0) return 0x4CF;
    if (in(c, 0x4C1, 0x4CE)) return odd_pair(c);
    if (in(c, 0x460, 0x481) || in(c, 0x48A, 0x4BF) || in(c, 0x4D0, 0x52F)) return even_pair(c);
    return c;
  }
  return c;
}

std::string unicode_to_lower(std::string_view text) {
  const std::vector<Unit> units = decode(text);
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t c = units[i].cp;
    if (c == kRawByte) {
      out.push_back(static_cast<char>(units[i].raw));
    } else if (c == kCapitalIWithDot) {
      // The one mapping of the covered blocks that grows: the dot stays as a combining mark.
      out.push_back('i');
      append_utf8(out, kCombiningDotAbove);
    } else if (c == kCapitalSigma) {
      append_utf8(out, is_final_sigma(units, i) ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, unicode_simple_lower(c));
    }
  }
  return out;
}

}  // namespace velkor
