// Reading the path of an absolute URL the way web browsers read it, enough to tell
// whether a stored address points at an MCP endpoint; the URL parser does the work.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::mcp {

// The path of `text` as a browser would serialise it (its pathname), or nullopt when the
// text is not a valid absolute URL.
std::optional<std::string> absolute_url_path(std::string_view text);

}  // namespace velkor::mcp
