#include "mcp/url_path.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velkor::mcp {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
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

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// One dotted part of an IPv4 literal: decimal, "0x" hexadecimal or "0" octal. Values beyond what
// any address can hold are saturated; only "too big" matters to the caller.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// A host whose last label is a number is meant as an IPv4 address and must parse as one.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (const char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// The bracketed IPv6 literal's inside, checked the way the URL parser reads it.
bool valid_ipv6(std::string_view s) {
  size_t group = 0;
  bool compressed = false;
  size_t p = 0;
  auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++group;
    compressed = true;
  }
  while (p < s.size()) {
    if (group == 8) return false;
    if (s[p] == ':') {
      if (compressed) return false;
      ++p;
      ++group;
      compressed = true;
      continue;
    }
    size_t length = 0;
    while (length < 4 && p < s.size() && is_hex(s[p])) ++p, ++length;
    if (at(p) == '.') {
      // An embedded IPv4 address takes the last two groups.
      if (length == 0) return false;
      p -= length;
      if (group > 6) return false;
      int numbers_seen = 0;
      while (p < s.size()) {
        if (numbers_seen > 0) {
          if (s[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (!is_digit(at(p))) return false;
        int value = -1;
        while (p < s.size() && is_digit(s[p])) {
          if (value == 0) return false;  // no leading zeros
          value = (value < 0 ? 0 : value * 10) + (s[p] - '0');
          if (value > 255) return false;
          ++p;
        }
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      return numbers_seen == 4 && (compressed || group == 8);
    }
    if (at(p) == ':') {
      ++p;
      if (p >= s.size()) return false;
    } else if (p < s.size()) {
      return false;
    }
    ++group;
  }
  return compressed || group == 8;
}

bool valid_host(std::string_view host, bool special) {
  if (!host.empty() && host.front() == '[') {
    return host.size() >= 2 && host.back() == ']' && valid_ipv6(host.substr(1, host.size() - 2));
  }
  if (!special) {
    for (const char c : host) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  // IDNA mapping is left out on purpose: it changes how a domain is spelled, not whether the
  // address is absolute and where its path lies.
  const std::string domain = percent_decode(host);
  if (domain.empty()) return false;
  for (const char c : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
  }
  return !ends_in_a_number(domain) || valid_ipv4(domain);
}

// "userinfo@host:port"; an empty host is allowed only for non-special schemes.
bool valid_authority(std::string_view authority, bool special) {
  const size_t at_sign = authority.rfind('@');
  const std::string_view host_port = at_sign == std::string_view::npos ? authority : authority.substr(at_sign + 1);
  if (at_sign != std::string_view::npos && host_port.empty()) return false;

  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = host_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) return false;
    std::uint32_t port = 0;
    for (const char c : host_port.substr(colon + 1)) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return false;
    }
  }
  if (host.empty()) return !special;
  return valid_host(host, special);
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool in_path_encode_set(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}

std::string percent_encode(std::string_view s, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

struct PathRules {
  bool special;
  bool file;
};

// The path from a point where segments start (after the slash that opens the path), resolved
// and serialised as "/" + segments joined by "/".
std::string path_from_segments(std::string_view p, PathRules rules) {
  auto is_slash = [&](char c) { return c == '/' || (rules.special && c == '\\'); };
  std::vector<std::string> segments;
  size_t pos = 0;
  while (true) {
    size_t next = pos;
    while (next < p.size() && !is_slash(p[next])) ++next;
    const bool slash_follows = next < p.size();
    std::string buffer = percent_encode(p.substr(pos, next - pos), in_path_encode_set);
    if (is_double_dot(buffer)) {
      // A file URL's drive letter is the root of its path and cannot be climbed above.
      const bool drive_root = rules.file && segments.size() == 1 && segments[0].size() == 2 &&
                              is_alpha(segments[0][0]) && segments[0][1] == ':';
      if (!segments.empty() && !drive_root) segments.pop_back();
      if (!slash_follows) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!slash_follows) segments.emplace_back();
    } else {
      if (rules.file && segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
      segments.push_back(std::move(buffer));
    }
    if (!slash_follows) break;
    pos = next + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

// The path as it begins right after the authority (or the scheme): an opening slash is skipped;
// a special URL always has a path, a non-special one only when something follows.
std::string path_from_start(std::string_view p, PathRules rules) {
  if (!rules.special && p.empty()) return {};
  if (!p.empty() && (p[0] == '/' || (rules.special && p[0] == '\\'))) p.remove_prefix(1);
  return path_from_segments(p, rules);
}

std::optional<std::string> file_url_path(std::string_view rest) {
  const PathRules rules{true, true};
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    size_t host_end = 0;
    while (host_end < rest.size() && !is_slash(rest[host_end])) ++host_end;
    const std::string_view host = rest.substr(0, host_end);
    // "file://C:/x" names a drive, not a host.
    if (is_windows_drive_letter(host)) return path_from_segments(rest, rules);
    if (!host.empty() && !valid_host(host, true)) return std::nullopt;
    return path_from_start(rest.substr(host_end), rules);
  }
  if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
  return path_from_segments(rest, rules);
}

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

}  // namespace

std::optional<std::string> absolute_url_path(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string input;
  for (const char c : text.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return std::nullopt;
  std::string scheme;
  for (const char c : std::string_view(input).substr(0, colon)) scheme.push_back(ascii_lower(c));
  const bool special = is_special_scheme(scheme);

  std::string_view rest = std::string_view(input).substr(colon + 1);
  // Query and fragment end the authority and the path alike.
  rest = rest.substr(0, rest.find_first_of("?#"));

  if (scheme == "file") return file_url_path(rest);
  if (special) {
    // Any run of slashes or backslashes may precede the authority of a special URL.
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    size_t authority_end = 0;
    while (authority_end < rest.size() && rest[authority_end] != '/' && rest[authority_end] != '\\') ++authority_end;
    if (!valid_authority(rest.substr(0, authority_end), true)) return std::nullopt;
    return path_from_start(rest.substr(authority_end), {true, false});
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t authority_end = std::min(rest.find('/'), rest.size());
    if (!valid_authority(rest.substr(0, authority_end), false)) return std::nullopt;
    return path_from_start(rest.substr(authority_end), {false, false});
  }
  if (!rest.empty() && rest[0] == '/') return path_from_start(rest, {false, false});
  // "mailto:..." and the like: an opaque path, kept as written.
  return percent_encode(rest, in_c0_control_set);
}

}  // namespace velkor::mcp
