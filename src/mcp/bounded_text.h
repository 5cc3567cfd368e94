// Texts that quote what an MCP server sent, cut to a bound. A server's bad message, error object or
// refusal body can run to megabytes; quoted whole it would travel to the caller as a reply of that
// size and stay in the server's status, answered again on every later status request.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::mcp {

// The most a failure text that quotes a server's bytes keeps.
inline constexpr std::size_t kMaxMcpErrorTextBytes = 16 * 1024;
// The most a server's recorded status message keeps.
inline constexpr std::size_t kMaxMcpStatusMessageBytes = 8 * 1024;
// The most a quoted header value keeps.
inline constexpr std::size_t kMaxMcpQuotedValueBytes = 256;

// The text as valid UTF-8 (invalid sequences replaced by U+FFFD) in at most `max_bytes` bytes: when
// it does not fit, cut on a character boundary and ended by "…". Reads no more of a long text
// than the bound needs. A bound under 3 bytes gives just the cut text.
std::string mcp_bounded_text(std::string_view text, std::size_t max_bytes);

}  // namespace velkor::mcp
