/*
 * Splits URL text into parts, joins them back, and converts percent-encoded and form-encoded text.
 * parse turns the bytes into code points, drops the characters it ignores, and runs a state
 * machine that fills one Url; a base supplies what a relative reference leaves out. Credentials,
 * path, query and fragment are encoded while parsing, so href merely joins them with their
 * separators. The states share one cursor and one buffer, and each must leave both as the next
 * expects. The first error ends the parse, and no partial Url is returned.
 */
#include "common/url.h"

#include <algorithm>

#include "common/text.h"
#include "common/url_host.h"

namespace velkor::url {
namespace {

// Lies outside Unicode, so it equals no decoded code point and fails the ASCII class tests; states
// can compare it like a character.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidHostCharacter = "invalid host character";
constexpr std::string_view kInvalidPort = "invalid port number";

Err fail(std::string_view text) { return err(std::string(text)); }

// ---- Code points -------------------------------------------------------------------------------

// Decodes bytes as UTF-8 the way browsers do: each maximal ill-formed subsequence becomes one
// U+FFFD, so "\xE2\x82" (a truncated euro sign) is one replacement, not two.
std::u32string decode_utf8_replacing_ill_formed(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the second
  // byte, and it widens again once that byte has been judged.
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
        // Below A0 the sequence would be overlong, and after ED anything above 9F would be a
        // surrogate. The F0 and F4 limits likewise keep out overlongs and values past U+10FFFF, so
        // the finished code point needs no check.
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
      // `i` stays put: for E2 82 41, one U+FFFD is written and 41 is then read as "A". The next
      // round does advance, because `needed` is now 0.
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
  // The input ended inside a character; what was read of it counts as one ill-formed sequence.
  if (needed != 0) out.push_back(kReplacement);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

std::string utf8_replacing(std::string_view bytes) { return to_utf8(decode_utf8_replacing_ill_formed(bytes)); }

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// ---- Percent-encoding --------------------------------------------------------------------------

bool in_encode_set(char32_t c, EncodeSet set) {
  // Holds for all sets, so the cases below judge printable ASCII alone, and append_encoded can
  // write an unencoded code point as one byte.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      // Stands outside the chain below: it leaves "#" alone, which the query set encodes, and
      // encodes the backtick, which the query set leaves.
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kSpecialQuery:
      return c == '\'' || in_encode_set(c, EncodeSet::kQuery);
    case EncodeSet::kForm:
      // From here each set adds to the one it falls through to, so the order of the cases matters.
      // A "/" in a form value passes this test and the next and is caught by the userinfo one.
      if (c == '!' || (c >= '\'' && c <= ')') || c == '~') return true;
      [[fallthrough]];
    case EncodeSet::kComponent:
      // The range from "$" to "&" includes "%". So this set turns "%41" into "%2541", while the
      // path and query sets leave existing escapes alone.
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
  // The branches write all but the last byte of a longer form, which the line after them adds.
  // U+00E9 becomes C3, then A9, and so "%C3%A9".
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

Result<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (const char32_t c : input) {
    // Judged on the code point as given: an opaque host is not percent-decoded, and its letters
    // keep their case.
    if (is_forbidden_host_code_point(c)) return fail(kInvalidHostCharacter);
    append_encoded(out, c, EncodeSet::kC0Control);
  }
  return out;
}

Result<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  // Tested before the kind of host, so a bracketed address is read the same way for special and
  // other schemes.
  if (!input.empty() && input.front() == '[') return parse_ipv6_host(input);
  if (is_opaque) return parse_opaque_host(input);
  // Escapes are decoded first, so "ex%61mple.com" reaches the domain parser as "example.com".
  // Decoding can produce ill-formed bytes, as "%FF" does, hence the repair afterwards.
  return parse_domain_host(utf8_replacing(percent_decode(to_utf8(input))));
}

// ---- The state machine -------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Also the answer for "file", which is special yet has no default port.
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
  // The letter must be a whole segment: "C:/x" and "C:?q" qualify, "C:x" does not.
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Folds `s` alone, so `lower` must already be in lower case.
bool equals_ignoring_case(std::u32string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}
// Path encoding leaves "%" as it is, so an escaped dot reaches the buffer as written and has to be
// recognised in either letter case.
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

// Removes the last segment, but a file path that is just a drive letter stays: ["C:", "a"] shrinks
// to ["C:"] and then no further. An empty path is left as it is.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

bool is_c0_or_space(char32_t c) { return c <= 0x20; }

// A state handles one code point per round of the loop in parse. To pass the same code point on to
// another state, it steps the pointer back by one, which the loop's increment undoes.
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
  // Each segment brings its own leading slash, so ["a", ""] gives "/a/" and a path without
  // segments gives nothing.
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// A query that is present but empty gives no "?" here, whereas href keeps it. hash treats the
// fragment the same way.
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
  std::u32string raw = decode_utf8_replacing_ill_formed(bytes);
  size_t begin = 0;
  size_t end = raw.size();
  while (begin < end && is_c0_or_space(raw[begin])) ++begin;
  while (end > begin && is_c0_or_space(raw[end - 1])) --end;
  std::u32string input;
  input.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    // These are dropped wherever they stand, so a line break inside "http" does not stop it from
    // being read as the scheme. Spaces are trimmed at the ends alone.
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
  // Signed, because the pointer steps back below zero when a state hands on or restarts at the
  // first code point.
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t pointer = 0;
  // Answers kEof outside the input on either side, so looking one code point ahead needs no bounds
  // check.
  const auto at = [&](std::ptrdiff_t p) { return p >= 0 && p < size ? input[static_cast<size_t>(p)] : kEof; };
  // The pointer must lie between 0 and the size; at the size the view is empty.
  const auto from_pointer = [&]() { return std::u32string_view(input).substr(static_cast<size_t>(pointer)); };

  // Runs one round past the last code point, with kEof, so that a state can finish its buffer. A
  // state that steps back there earns its successor a round with kEof too.
  for (;; ++pointer) {
    const char32_t c = at(pointer);
    // A backslash counts as a slash for special schemes alone.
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
            // Skips the first slash, so the next state sees what follows it: a second slash means
            // an authority, anything else a path.
            ++pointer;
          } else {
            // No slash after the colon, as in "mailto:a@b": the rest is one string without
            // segments.
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as relative.
          buffer.clear();
          url.scheme.clear();
          state = State::kNoScheme;
          // The loop's increment brings this to 0. "foo/bar" gathers "foo" as a possible scheme,
          // meets "/" and starts again here; so does text that ends before a colon.
          pointer = -1;
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return fail(kRelativeWithoutBase);
        // A base without path segments can take a new fragment and nothing else: "#x" against
        // "mailto:a" gives "mailto:a#x".
        if (base->has_opaque_path && c != '#') return fail(kRelativeWithOpaqueBase);
        if (base->has_opaque_path) {
          url.scheme = base->scheme;
          special = url.is_special();
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          // Must be set before the fragment state, which appends through the optional without
          // testing it.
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
        // The base is not null here: both ways into this state have tested it.
        url.scheme = base->scheme;
        special = url.is_special();
        if (c == '/' || (special && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          // Survives if the reference is empty or just a fragment; a "?" or a path replaces it
          // below. The base's fragment is not copied.
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // The reference replaces the base's last segment: "x" against "/a/b" gives "/a/x".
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
          // A single slash, as in "/x", keeps the base's authority but none of its path.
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
          // An earlier "@" turns out to belong to the credentials and is put back encoded: "a@b@h"
          // gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t cp : buffer) {
            // The first colon alone separates name from password; later ones are encoded.
            // "u:p:q@h" gives "u" and "p%3Aq".
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, cp, EncodeSet::kUserinfo);
          }
          buffer.clear();
          buffer_length_in_authority = 0;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          // Credentials need a host after them, whatever the scheme.
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          // Goes back to just before the host, which is read again by its own state. In "u@h:80/"
          // counted from 0, the slash is at 6 and four code points follow the "@", so the pointer
          // becomes 1 and the next round starts at "h".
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
        // Inside brackets a colon is part of the address, so "[::1]:80" splits at the last one.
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
              // Tested after each digit, so the number stays below 655360 and cannot overflow
              // however many digits come. Leading zeros do no harm: "00080" is 80.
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
        // Set here because a relative reference with a file base arrives without a scheme.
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
            // A final ".." names a directory, so an empty segment keeps the slash: "/a/b/.." gives
            // "/a/", while "/a/b/../c" gives "/a/c".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            // Likewise "/a/." gives "/a/"; in "/a/./b" the dot simply vanishes.
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Stores "C|" as "C:", the form that shorten_path recognises when it protects the
            // drive.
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
          // This set leaves spaces and other printable ASCII as they are, so "data:a b" keeps its
          // space.
          append_encoded(url.opaque_path, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          const EncodeSet set = special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          // The query is known to be set, because each way into this state assigns it an empty
          // string first. The special set differs by the apostrophe: "?a'b" becomes "?a%27b" under
          // http and stays as it is under "foo".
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
        // A further "#" is ordinary text here and is kept.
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
    // A "%" without two hex digits after it is kept, so "100%" and "%zz" come back unchanged.
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
      out += static_cast<char>(hex_digit_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                               hex_digit_value(static_cast<unsigned char>(bytes[i + 2])));
      // The decoded byte is not looked at again: "%2541" gives "%41", not "A".
      i += 2;
    } else if (plus_as_space && bytes[i] == '+') {
      // Applies to a literal plus; an escaped "%2B" was decoded above and stays a plus.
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
  for (const char32_t c : decode_utf8_replacing_ill_formed(text)) {
    // Tested before the encode set, which would otherwise turn the space into "%20".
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
  // Escapes are decoded before the bytes are read as UTF-8, so the three in "%E2%82%AC" join into
  // one euro sign.
  const auto decode = [](std::string_view part) { return utf8_replacing(percent_decode(part, true)); };
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t amp = bytes.find('&', start);
    if (amp == std::string_view::npos) amp = bytes.size();
    const std::string_view piece = bytes.substr(start, amp - start);
    // After the last piece this is one past the size, which ends the loop.
    start = amp + 1;
    if (piece.empty()) continue;
    // Splits at the first "=": "a=b=c" has the value "b=c", and "a" alone has an empty one.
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
    // The form set encodes "&", "=" and "+", so those left in the output are separators or spaces:
    // the pair "a b" and "1&2" becomes "a+b=1%262".
    out += percent_encode(name, EncodeSet::kForm, true);
    out += '=';
    out += percent_encode(value, EncodeSet::kForm, true);
  }
  return out;
}

}  // namespace velkor::url
