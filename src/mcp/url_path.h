// Reading the path of an absolute URL the way web browsers read it, enough to tell
// whether a stored address points at an MCP endpoint. Not a general URL library: it parses no
// base-relative references and serialises nothing but the path.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::mcp {

// The path of `text` as a browser would serialise it (its pathname), or nullopt when the
// text is not a valid absolute URL. What is checked: the scheme ("letter, then letters, digits,
// '+', '-', '.'", then ':'), the authority of special schemes (http, https, ws, wss, ftp, file) and
// of "//" URLs (host present where required, forbidden host characters, IPv4 and bracketed IPv6
// literals, a numeric port up to 65535), and the path (backslashes as slashes for special schemes,
// "." and ".." segments resolved, percent-encoding of the path set). Hosts are not run through
// IDNA: a non-ASCII host is accepted as it is.
std::optional<std::string> absolute_url_path(std::string_view text);

}  // namespace velkor::mcp
