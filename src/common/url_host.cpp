#include "common/url_host.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.h"

namespace velkor::url {
namespace {

constexpr char32_t kHostEof = 0xFFFFFFFF;

constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";

Err host_fail(std::string_view text) { return err(std::string(text)); }

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets of "[...]": eight 16-bit pieces, one "::" standing for a run
// of zero pieces, and an optional dotted IPv4 tail filling the last two pieces.
Result<Ipv6> parse_ipv6(std::u32string_view input) {
  Ipv6 address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  const auto at = [&](size_t p) { return p < input.size() ? input[p] : kHostEof; };
  if (at(0) == ':') {
    if (at(1) != ':') return host_fail(kInvalidIpv6);
    pointer = 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kHostEof) {
    if (piece_index == 8) return host_fail(kInvalidIpv6);
    if (at(pointer) == ':') {
      if (compress) return host_fail(kInvalidIpv6);
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return host_fail(kInvalidIpv6);
      pointer -= length;
      if (piece_index > 6) return host_fail(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(pointer) != kHostEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return host_fail(kInvalidIpv6);
          }
        }
        if (!is_ascii_digit(at(pointer))) return host_fail(kInvalidIpv6);
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return host_fail(kInvalidIpv6);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return host_fail(kInvalidIpv6);
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return host_fail(kInvalidIpv6);
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kHostEof) return host_fail(kInvalidIpv6);
    } else if (at(pointer) != kHostEof) {
      return host_fail(kInvalidIpv6);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return host_fail(kInvalidIpv6);
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::vector<std::u32string_view> split_on_dots(std::u32string_view input) {
  std::vector<std::u32string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = input.find(U'.', start);
    if (dot == std::u32string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading "0", or hex after "0x". Values past
// 2^32 are held at 2^32 + 1, which every caller rejects anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (const char32_t c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_digit_value(c));
    } else if (radix != 16 && c >= '0' && c < static_cast<char32_t>('0' + radix)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kCap);
  }
  return value;
}

bool ends_in_a_number(std::u32string_view input) {
  std::vector<std::u32string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::u32string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char32_t c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::u32string_view input) {
  std::vector<std::u32string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return host_fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (const std::u32string_view part : parts) {
    const std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return host_fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return host_fail(kInvalidIpv4);
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return host_fail(kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((ipv4 >> shift) & 0xFF);
  }
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One IDNA mapper for the process: ICU documents it as usable from many threads at once.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> kIdna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) idna = nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(idna);
  }();
  return kIdna.get();
}

// Hyphen positions, empty labels and DNS lengths are not errors for URLs; everything else is.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool has_ace_label(std::string_view domain) {
  for (size_t start = 0; start <= domain.size();) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    const std::string_view label = domain.substr(start, dot - start);
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (const char b : text) {
    if (static_cast<unsigned char>(b) >= 0x80) return false;
  }
  return true;
}

// What one of ICU's UTF-8 IDNA conversions made, and the problems it found on the way.
struct IdnaResult {
  std::string text;
  std::uint32_t errors = 0;
};

// The UTF-8 conversions of ICU's IDNA API share this signature.
using IdnaConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Runs one conversion with the process's mapper, once more with the room ICU asks for when the
// first try had too little; nullopt when there is no mapper or ICU fails.
std::optional<IdnaResult> run_idna(IdnaConversion convert, std::string_view input) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(std::max<size_t>(input.size() * 2, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = convert(idna, input.data(), static_cast<int32_t>(input.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return IdnaResult{std::move(out), info.errors};
  }
  return std::nullopt;
}

// Runs ICU's mapping on part of a domain. With as_bidi, a right-to-left label goes in front so that
// every label of the part is held to the right-to-left rules, as it would be inside the whole domain
// when some other part holds right-to-left text; that label is taken off again afterwards.
Result<std::string> icu_to_ascii(std::string_view part, bool as_bidi) {
  static constexpr std::string_view kRtlLabel = "\xD7\x90.";  // Hebrew alef
  static constexpr std::string_view kRtlAce = "xn--4db.";
  std::string input;
  if (as_bidi) input = kRtlLabel;
  input += part;
  std::optional<IdnaResult> mapped = run_idna(uidna_nameToASCII_UTF8, input);
  if (!mapped || (mapped->errors & ~kIgnoredIdnaErrors) != 0) return host_fail(kInvalidIdn);
  std::string out = std::move(mapped->text);
  if (!is_ascii(out)) return host_fail(kInvalidIdn);
  if (as_bidi) {
    if (out.compare(0, kRtlAce.size(), kRtlAce) != 0) return host_fail(kInvalidIdn);
    out.erase(0, kRtlAce.size());
  }
  return out;
}

// Whether ICU's Unicode form of part of a domain holds right-to-left text, which makes the whole
// domain subject to the right-to-left label rules.
bool has_rtl_text(std::string_view part) {
  const std::optional<IdnaResult> unicode = run_idna(uidna_nameToUnicodeUTF8, part);
  if (!unicode) return false;
  const std::string& out = unicode->text;
  // ICU's output is well-formed, so every step reads a whole character.
  char32_t c = 0;
  for (size_t at = 0; at < out.size();) {
    const size_t length = decode_utf8(out, at, c);
    if (length == 0) {
      ++at;
      continue;
    }
    at += length;
    const UCharDirection direction = u_charDirection(static_cast<UChar32>(c));
    if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC || direction == U_ARABIC_NUMBER) {
      return true;
    }
  }
  return false;
}

// ICU rewrites its output in place label by label, which costs time in proportion to the square of
// the domain's length; long domains therefore go through in parts of whole labels. Punycode itself
// is quadratic in a label's length, so a label that needs it may not be longer than kMaxIdnLabel.
constexpr size_t kIdnPartBytes = 1024;
constexpr size_t kMaxIdnLabel = 1024;

Result<std::string> domain_to_ascii(const std::string& domain) {
  if (is_ascii(domain) && !has_ace_label(domain)) {
    // For ASCII without "xn--" labels the mapping is lower-casing, and none of the checks that
    // still apply can fail; skipping ICU keeps long hosts cheap.
    std::string out = domain;
    for (char& b : out) b = ascii_lower(b);
    return out;
  }
  if (domain.size() > INT32_MAX / 4) return host_fail(kInvalidIdn);
  std::vector<std::string_view> parts;
  const std::string_view all(domain);
  size_t part_start = 0;
  for (size_t label_start = 0; label_start <= all.size();) {
    size_t dot = all.find('.', label_start);
    if (dot == std::string_view::npos) dot = all.size();
    const std::string_view label = all.substr(label_start, dot - label_start);
    if (label.size() > kMaxIdnLabel && (!is_ascii(label) || has_ace_label(label))) return host_fail(kInvalidIdn);
    if (dot - part_start > kIdnPartBytes && label_start > part_start) {
      parts.push_back(all.substr(part_start, label_start - 1 - part_start));
      part_start = label_start;
    }
    label_start = dot + 1;
  }
  parts.push_back(all.substr(part_start));

  std::string out;
  if (parts.size() == 1) {
    TRY(out, icu_to_ascii(domain, false));
  } else {
    bool bidi = false;
    for (const std::string_view part : parts) bidi = bidi || has_rtl_text(part);
    for (size_t i = 0; i < parts.size(); ++i) {
      TRY(const std::string ascii, icu_to_ascii(parts[i], bidi));
      if (i > 0) out += '.';
      out += ascii;
    }
  }
  if (out.empty()) return host_fail(kInvalidIdn);
  return out;
}

}  // namespace

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

Result<std::string> parse_ipv6_host(std::u32string_view bracketed) {
  if (bracketed.back() != ']' || bracketed.size() < 2) return host_fail(kInvalidIpv6);
  TRY(const Ipv6 address, parse_ipv6(bracketed.substr(1, bracketed.size() - 2)));
  return serialize_ipv6(address);
}

Result<std::string> parse_domain_host(const std::string& domain) {
  TRY(const std::string ascii_domain, domain_to_ascii(domain));
  std::u32string ascii32(ascii_domain.begin(), ascii_domain.end());
  for (const char32_t c : ascii32) {
    if (is_forbidden_domain_code_point(c)) return host_fail(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(ascii32)) return parse_ipv4(ascii32);
  return ascii_domain;
}

}  // namespace velkor::url
