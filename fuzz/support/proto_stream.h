// Byte streams for the MCP framing targets: the bytes a server would write, delivered to the
// host's own stdio reader in pieces of chosen sizes, each piece arriving as one read, so a target
// can check that where a stream happens to be cut never changes what is read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/stdio_transport.h"

namespace velkor::fuzz {

// A read of the reader's own buffer size never returns more than this in one piece.
inline constexpr std::size_t kLargestPiece = 8192;

// Piece sizes that add up to `total`: up to `max_small` short pieces (1 to 64 bytes) drawn from
// `seed`, then the rest in kLargestPiece pieces.
std::vector<std::size_t> piece_sizes(std::size_t total, std::uint32_t seed, std::size_t max_small = 96);

// The whole of `total` in kLargestPiece pieces.
std::vector<std::size_t> whole_pieces(std::size_t total);

// A reader over `data` whose reads return exactly the given pieces, then the end of the stream:
// a packet socket pair is written in full from this thread and its writing end closed. Nothing
// when the pieces do not fit in the socket's buffer (too many of them).
std::optional<mcp::McpMessageReader> reader_over(std::string_view data, const std::vector<std::size_t>& pieces);

// Reads messages until the stream ends or fails (at most `limit`), each as "ok <compact JSON>" or
// "error <text>"; the last one is always the failure that ended the reading.
std::vector<std::string> read_all(mcp::McpMessageReader& reader, mcp::McpStdioFraming framing, std::size_t limit);

}  // namespace velkor::fuzz
