// The values of cookies in the worker log's redaction: cookie headers and cookie options.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// The value of a cookie header ("Cookie: a=1; b=2", "Set-Cookie: ...") runs to the end of its line
// or a quote and goes whole, every cookie in it; "cookie=..." and curl's "--cookie ..." lose their
// value up to white space, or their quoted value.
std::string redact_cookie_values(std::string_view text);

}  // namespace velkor::redaction
