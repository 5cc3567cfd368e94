#include "common/url.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "common/text.h"

namespace velkor::url {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidHostCharacter = "invalid host character";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";

Err fail(std::string_view text) { return err(std::string(text)); }

// ---- Code points -------------------------------------------------------------------------------

// Decodes bytes as UTF-8 the way browsers do: each maximal ill-formed subsequence becomes one
// U+FFFD, so "\xE2\x82" (a truncated euro sign) is one replacement, not two.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        out.push_back(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence ends here; the byte starts afresh.
      out.push_back(kReplacement);
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
    if (++seen == needed) {
      out.push_back(cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) out.push_back(kReplacement);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

std::string utf8_replacing(std::string_view bytes) { return to_utf8(decode_utf8(bytes)); }

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// ---- Percent-encoding --------------------------------------------------------------------------

bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kSpecialQuery:
      return c == '\'' || in_encode_set(c, EncodeSet::kQuery);
    case EncodeSet::kForm:
      if (c == '!' || (c >= '\'' && c <= ')') || c == '~') return true;
      [[fallthrough]];
    case EncodeSet::kComponent:
      if ((c >= '$' && c <= '&') || c == '+' || c == ',') return true;
      [[fallthrough]];
    case EncodeSet::kUserinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|') return true;
      [[fallthrough]];
    case EncodeSet::kPath:
      if (c == '?' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  }
  return true;
}

void append_percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  char bytes[4];
  size_t n = 0;
  if (c < 0x80) {
    bytes[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  if (c >= 0x80) bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  for (size_t i = 0; i < n; ++i) append_percent_byte(out, static_cast<unsigned char>(bytes[i]));
}

// ---- Hosts -------------------------------------------------------------------------------------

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
  const auto at = [&](size_t p) { return p < input.size() ? input[p] : kEof; };
  if (at(0) == ':') {
    if (at(1) != ':') return fail(kInvalidIpv6);
    pointer = 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return fail(kInvalidIpv6);
    if (at(pointer) == ':') {
      if (compress) return fail(kInvalidIpv6);
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return fail(kInvalidIpv6);
      pointer -= length;
      if (piece_index > 6) return fail(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return fail(kInvalidIpv6);
          }
        }
        if (!is_ascii_digit(at(pointer))) return fail(kInvalidIpv6);
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail(kInvalidIpv6);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail(kInvalidIpv6);
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return fail(kInvalidIpv6);
    } else if (at(pointer) != kEof) {
      return fail(kInvalidIpv6);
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
    return fail(kInvalidIpv6);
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
      digit = static_cast<unsigned>(hex_value(c));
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
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (const std::u32string_view part : parts) {
    const std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(kInvalidIpv4);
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

// Runs ICU's mapping on part of a domain. With as_bidi, a right-to-left label goes in front so that
// every label of the part is held to the right-to-left rules, as it would be inside the whole domain
// when some other part holds right-to-left text; that label is taken off again afterwards.
Result<std::string> icu_to_ascii(std::string_view part, bool as_bidi) {
  static constexpr std::string_view kRtlLabel = "\xD7\x90.";  // Hebrew alef
  static constexpr std::string_view kRtlAce = "xn--4db.";
  const UIDNA* idna = uts46();
  if (idna == nullptr) return fail(kInvalidIdn);
  std::string input;
  if (as_bidi) input = kRtlLabel;
  input += part;
  std::string out(std::max<size_t>(input.size() * 2, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return fail(kInvalidIdn);
    out.resize(static_cast<size_t>(length));
    if (!is_ascii(out)) return fail(kInvalidIdn);
    if (as_bidi) {
      if (out.compare(0, kRtlAce.size(), kRtlAce) != 0) return fail(kInvalidIdn);
      out.erase(0, kRtlAce.size());
    }
    return out;
  }
  return fail(kInvalidIdn);
}

// Whether ICU's Unicode form of part of a domain holds right-to-left text, which makes the whole
// domain subject to the right-to-left label rules.
bool has_rtl_text(std::string_view part) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return false;
  std::string out(std::max<size_t>(part.size() * 2, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToUnicodeUTF8(idna, part.data(), static_cast<int32_t>(part.size()), out.data(),
                                                   static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<size_t>(length));
    for (const char32_t c : decode_utf8(out)) {
      const UCharDirection direction = u_charDirection(static_cast<UChar32>(c));
      if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC || direction == U_ARABIC_NUMBER) {
        return true;
      }
    }
    return false;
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
    for (char& b : out) b = static_cast<char>(ascii_lower(static_cast<unsigned char>(b)));
    return out;
  }
  if (domain.size() > INT32_MAX / 4) return fail(kInvalidIdn);
  std::vector<std::string_view> parts;
  const std::string_view all(domain);
  size_t part_start = 0;
  for (size_t label_start = 0; label_start <= all.size();) {
    size_t dot = all.find('.', label_start);
    if (dot == std::string_view::npos) dot = all.size();
    const std::string_view label = all.substr(label_start, dot - label_start);
    if (label.size() > kMaxIdnLabel && (!is_ascii(label) || has_ace_label(label))) return fail(kInvalidIdn);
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
  if (out.empty()) return fail(kInvalidIdn);
  return out;
}

Result<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (const char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return fail(kInvalidHostCharacter);
    append_encoded(out, c, EncodeSet::kC0Control);
  }
  return out;
}

Result<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(kInvalidIpv6);
    TRY(const Ipv6 address, parse_ipv6(input.substr(1, input.size() - 2)));
    return serialize_ipv6(address);
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = utf8_replacing(percent_decode(to_utf8(input)));
  TRY(const std::string ascii_domain, domain_to_ascii(domain));
  std::u32string ascii32(ascii_domain.begin(), ascii_domain.end());
  for (const char32_t c : ascii32) {
    if (is_forbidden_domain_code_point(c)) return fail(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(ascii32)) return parse_ipv4(ascii32);
  return ascii_domain;
}

// ---- The state machine -------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool equals_ignoring_case(std::u32string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}
bool is_single_dot(std::u32string_view s) { return s == U"." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::u32string_view s) {
  return s == U".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// A relative reference keeps the base's credentials, host and port.
void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

bool is_c0_or_space(char32_t c) { return c <= 0x20; }

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The buffer holds code points; where it holds an encoded path segment they are all ASCII.
std::string narrow(std::u32string_view ascii) { return std::string(ascii.begin(), ascii.end()); }

void append_encoded_to_buffer(std::u32string& buffer, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    buffer.push_back(c);
    return;
  }
  std::string encoded;
  append_encoded(encoded, c, set);
  buffer.append(encoded.begin(), encoded.end());
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::host_and_port() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host_and_port();
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this, a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse(std::string_view bytes, const Url* base) {
  std::u32string raw = decode_utf8(bytes);
  size_t begin = 0;
  size_t end = raw.size();
  while (begin < end && is_c0_or_space(raw[begin])) ++begin;
  while (end > begin && is_c0_or_space(raw[end - 1])) --end;
  std::u32string input;
  input.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);
  }
  raw.clear();
  raw.shrink_to_fit();

  Url url;
  bool special = false;  // url.is_special(), kept in step with url.scheme
  State state = State::kSchemeStart;
  std::u32string buffer;
  size_t buffer_length_in_authority = 0;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t pointer = 0;
  const auto at = [&](std::ptrdiff_t p) { return p >= 0 && p < size ? input[static_cast<size_t>(p)] : kEof; };
  const auto from_pointer = [&]() { return std::u32string_view(input).substr(static_cast<size_t>(pointer)); };

  for (;; ++pointer) {
    const char32_t c = at(pointer);
    const bool slash = c == '/' || (special && c == '\\');
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer;
        }
        break;

      case State::kScheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = narrow(buffer);
          special = url.is_special();
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(pointer + 1) == '/') {
            state = State::kPathOrAuthority;
            ++pointer;
          } else {
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as relative.
          buffer.clear();
          url.scheme.clear();
          state = State::kNoScheme;
          pointer = -1;
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return fail(kRelativeWithoutBase);
        if (base->has_opaque_path && c != '#') return fail(kRelativeWithOpaqueBase);
        if (base->has_opaque_path) {
          url.scheme = base->scheme;
          special = url.is_special();
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --pointer;
        } else {
          state = State::kFile;
          --pointer;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kRelative;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        special = url.is_special();
        if (c == '/' || (special && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::kPath;
            --pointer;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority(url, *base);
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, cp, EncodeSet::kUserinfo);
          }
          buffer.clear();
          buffer_length_in_authority = 0;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          pointer -= static_cast<std::ptrdiff_t>(buffer_length_in_authority) + 1;
          buffer.clear();
          buffer_length_in_authority = 0;
          state = State::kHost;
        } else {
          buffer.push_back(c);
          ++buffer_length_in_authority;
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kEmptyHost);
          TRY(std::string host, parse_host(buffer, !special));
          url.host = std::move(host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --pointer;
          if (special && buffer.empty()) return fail(kEmptyHost);
          TRY(std::string host, parse_host(buffer, !special));
          url.host = std::move(host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return fail(kInvalidPort);
            }
            const std::optional<std::uint16_t> known = default_port(url.scheme);
            if (known && *known == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return fail(kInvalidPort);
        }
        break;

      case State::kFile:
        url.scheme = "file";
        special = true;
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --pointer;
          }
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host; the
            // buffer carries it into the path state.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            TRY(std::string host, parse_host(buffer, false));
            if (host == "localhost") host.clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath:
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(narrow(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          append_encoded_to_buffer(buffer, c, EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          append_encoded(url.opaque_path, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          const EncodeSet set = special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          for (const char32_t q : buffer) append_encoded(*url.query, q, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
    if (pointer >= size) break;
  }
  return url;
}

std::string percent_decode(std::string_view bytes, bool plus_as_space) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(bytes[i + 2])));
      i += 2;
    } else if (plus_as_space && bytes[i] == '+') {
      out += ' ';
    } else {
      out += bytes[i];
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : decode_utf8(text)) {
    if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      append_encoded(out, c, set);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view part) { return utf8_replacing(percent_decode(part, true)); };
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t amp = bytes.find('&', start);
    if (amp == std::string_view::npos) amp = bytes.size();
    const std::string_view piece = bytes.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), "");
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    out += percent_encode(name, EncodeSet::kForm, true);
    out += '=';
    out += percent_encode(value, EncodeSet::kForm, true);
  }
  return out;
}

}  // namespace velkor::url
