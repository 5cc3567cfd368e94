// URLs as browsers read them: the WHATWG URL parser and serialiser (special and non-special
// schemes, IDNA hosts through ICU's UTS #46 mapping, the percent-encode sets), and the
// application/x-www-form-urlencoded decoder. Callback URLs of the sign-in flows carry tokens, so
// no error description here ever quotes the input.
// Thread-safety: pure functions over values; safe from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velkor::url {

// A parsed URL record. Every member holds its serialised (ASCII, percent-encoded) form.
struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  // The serialised host: a domain in ASCII (punycode for IDNA labels), an IPv4 address in dotted
  // decimal, an IPv6 address in brackets, an opaque host, or "" (an empty host, as in "file:///").
  // None when the URL has no host at all ("mailto:a@b", "foo:/x").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default port
  // Either an opaque path ("mailto:a@b" has "a@b") or a list of segments joined with "/".
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;     // without the leading "?"
  std::optional<std::string> fragment;  // without the leading "#"

  bool is_special() const;
  // The whole serialisation ("href").
  std::string href() const;
  std::string pathname() const;
  // "" or "?" + query, as the URL API's search getter; likewise hash.
  std::string search() const;
  std::string hash() const;
  // "host" getter: host, plus ":" and the port when there is one.
  std::string host_and_port() const;
};

// Parses input against an optional base by the URL standard's basic URL parser (leading and
// trailing C0 controls and spaces stripped, tab and newline removed).
// Errors are fixed English descriptions of what is wrong, never of the input: "relative URL
// without a base", "relative URL with a cannot-be-a-base base", "empty host", "invalid host
// character" (opaque hosts), "invalid domain character", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address".
// Work is linear in the input's length: a domain label that needs Punycode (non-ASCII, or starting
// with "xn--") may be at most 1024 bytes, and a longer one is an invalid international domain name.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Decodes an application/x-www-form-urlencoded byte string into name-value pairs, in order:
// split at "&", empty pieces skipped, split each at the first "=", "+" read as a space, percent
// escapes decoded, then every byte sequence that is not UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view bytes);

// The percent-encode sets. Every code point outside printable ASCII is in each of them; beyond
// that, each set adds characters that would otherwise end the component it is used for.
enum class EncodeSet {
  kC0Control,     // opaque paths and opaque hosts
  kFragment,      // space " < > `
  kQuery,         // space " # < >
  kSpecialQuery,  // the query set and ', for the queries of special schemes
  kPath,          // the query set and ? ` { }
  kUserinfo,      // the path set and / : ; = @ [ \ ] ^ |
  kComponent,     // the userinfo set and $ % & + , (what encodeURIComponent escapes)
  kForm,          // the component set and ! ' ( ) ~
};

// UTF-8 percent-encodes text with a set: every byte of a code point in the set becomes "%XX"
// (upper-case hex). With space_as_plus, a space becomes "+" instead, as in form bodies. Invalid
// UTF-8 is read as U+FFFD.
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);

// Serialises name-value pairs as an application/x-www-form-urlencoded string ("a=1&b=x+y").
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// Percent-decodes bytes ("%" followed by two hex digits; any other "%" kept as is). With
// plus_as_space, a "+" becomes a space, as in form bodies; an escaped one ("%2B") stays a "+". No
// UTF-8 check: the result may hold any bytes.
std::string percent_decode(std::string_view bytes, bool plus_as_space = false);

}  // namespace velkor::url
