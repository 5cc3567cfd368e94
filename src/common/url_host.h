// The host parser behind url::parse (url.h): IPv6 and IPv4 addresses, and domains through ICU's
// UTS #46 mapping. Errors are the parser's fixed texts, never quoting the input.
// Thread-safety: pure functions; the one ICU mapper they share may be used from many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::url {

// The code points no host may hold, opaque hosts included.
bool is_forbidden_host_code_point(char32_t c);

// A host that begins with "[", brackets included, read as an IPv6 address: its serialisation in
// brackets (lower-case hex pieces, the first longest run of two or more zero pieces as "::"), or
// "invalid IPv6 address".
Result<std::string> parse_ipv6_host(std::u32string_view bracketed);

// A special URL's host once percent-decoded and made valid UTF-8: its ASCII form (labels mapped
// and, where they need it, Punycode), or an IPv4 address in dotted decimal when the last label is
// a number. Errors: "invalid international domain name", "invalid domain character", "invalid IPv4
// address". A label that needs Punycode may be at most 1024 bytes.
Result<std::string> parse_domain_host(const std::string& domain);

}  // namespace velkor::url
