/*
 * Cuts a byte total into piece sizes, sends those pieces through a packet socket pair and records
 * what the MCP reader makes of them. A target takes sizes from piece_sizes() or whole_pieces(),
 * passes them with the same data to reader_over(), and hands the reader to read_all(). The sizes
 * must add up to the data's length, or no reader is made.
 */
#include "support/proto_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/json.h"
#include "os/unique_fd.h"

namespace velkor::fuzz {

std::vector<std::size_t> piece_sizes(std::size_t total, std::uint32_t seed, std::size_t max_small) {
  std::vector<std::size_t> out;
  std::uint32_t state = seed * 2654435761u + 0x9e3779b9u;
  std::size_t left = total;
  while (left > 0 && out.size() < max_small) {
    // The xorshift steps depend on the seed alone, so an input replays the same cuts. A state of
    // zero would stay zero, yet still gives pieces of one byte, so `left` always shrinks.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Mostly tiny pieces, so header lines, CR LF pairs and UTF-8 sequences get cut everywhere.
    const std::size_t size = std::min<std::size_t>(left, 1 + (state % 8 == 0 ? state % 64 : state % 4));
    out.push_back(size);
    left -= size;
  }
  for (const std::size_t piece : whole_pieces(left)) out.push_back(piece);
  return out;
}

std::vector<std::size_t> whole_pieces(std::size_t total) {
  std::vector<std::size_t> out;
  while (total > 0) {
    const std::size_t size = std::min(total, kLargestPiece);
    out.push_back(size);
    total -= size;
  }
  return out;
}

std::optional<mcp::McpMessageReader> reader_over(std::string_view data, const std::vector<std::size_t>& pieces) {
  int fds[2];
  // SOCK_SEQPACKET keeps each send a packet of its own, where a stream socket could join
  // neighbouring pieces.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  os::UniqueFd read_end(fds[0]);
  os::UniqueFd write_end(fds[1]);
  // Non-blocking, so a stream of too many pieces is skipped instead of wedging this thread.
  ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
  std::size_t at = 0;
  for (const std::size_t piece : pieces) {
    // An empty packet would read as the end of the stream.
    if (piece == 0 || piece > kLargestPiece || at + piece > data.size()) return std::nullopt;
    ssize_t sent;
    do {
      sent = ::send(write_end.get(), data.data() + at, piece, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(piece)) return std::nullopt;
    at += piece;
  }
  if (at != data.size()) return std::nullopt;
  // Closed before reading starts, so the reader meets the end after the queued packets instead of
  // waiting for more.
  write_end.reset();
  return mcp::McpMessageReader(std::move(read_end));
}

std::vector<std::string> read_all(mcp::McpMessageReader& reader, mcp::McpStdioFraming framing, std::size_t limit) {
  std::vector<std::string> out;
  while (out.size() < limit) {
    auto message = reader.read_message(framing);
    if (!message.ok()) {
      out.push_back("error " + message.error());
      break;
    }
    out.push_back("ok " + dump_lossy(*message));
  }
  return out;
}

}  // namespace velkor::fuzz
