// MCP stdio framing (newline-delimited and Content-Length) read from a server's byte stream:
// cutting the same bytes into other pieces must give the same messages and the same failure, and
// every message read, written back by the host's own writer, must read back unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mcp/stdio_transport.h"
#include "support/fuzz_support.h"
#include "support/proto_stream.h"

namespace {

using velkor::mcp::McpStdioFraming;

constexpr std::size_t kMaxFramingInput = 16 * 1024;
constexpr std::size_t kMaxMessages = 512;

std::string joined(const std::vector<std::string>& outcomes) {
  std::string out;
  for (const auto& o : outcomes) out += o + "\n";
  return out;
}

std::vector<std::string> read_in(std::string_view stream, const std::vector<std::size_t>& pieces,
                                 McpStdioFraming framing) {
  auto reader = velkor::fuzz::reader_over(stream, pieces);
  if (!reader) return {};
  return velkor::fuzz::read_all(*reader, framing, kMaxMessages);
}

// Writes the messages read with the host's writer and reads them back in the same framing.
void check_written_back(const std::vector<std::string>& outcomes, McpStdioFraming framing) {
  std::vector<velkor::Json> messages;
  std::size_t bytes = 0;
  for (const auto& o : outcomes) {
    if (!o.starts_with("ok ")) break;
    messages.push_back(*velkor::parse_json(std::string_view(o).substr(3)));
    bytes += o.size() + 32;
  }
  // The pipe holds it all, so writing ahead of reading cannot block.
  if (messages.empty() || bytes > 48 * 1024) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  velkor::os::UniqueFd read_end(fds[0]);
  velkor::os::UniqueFd write_end(fds[1]);
  for (const auto& m : messages) {
    auto wrote = velkor::mcp::mcp_write_message(write_end.get(), m, framing);
    velkor::fuzz::check(wrote.ok(), "a message read could not be written back", wrote.ok() ? "" : wrote.error());
  }
  write_end.reset();
  velkor::mcp::McpMessageReader reader(std::move(read_end));
  const auto again = velkor::fuzz::read_all(reader, framing, messages.size() + 1);
  std::vector<std::string> expected(outcomes.begin(), outcomes.begin() + static_cast<std::ptrdiff_t>(messages.size()));
  expected.push_back("error MCP server closed the stream unexpectedly");
  velkor::fuzz::check(again == expected, "a message written back reads back otherwise",
                      joined(expected) + "---\n" + joined(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes choose the cuts; the rest is what the server wrote.
  if (size < 2 || size > kMaxFramingInput) return 0;
  const std::uint32_t seed = data[0] | (static_cast<std::uint32_t>(data[1]) << 8);
  const auto stream = velkor::fuzz::as_text(data + 2, size - 2);
  if (stream.empty()) return 0;
  for (const auto framing : {McpStdioFraming::kNewlineDelimited, McpStdioFraming::kContentLength}) {
    const auto whole = read_in(stream, velkor::fuzz::whole_pieces(stream.size()), framing);
    if (whole.empty()) continue;
    const auto cut = read_in(stream, velkor::fuzz::piece_sizes(stream.size(), seed), framing);
    if (!cut.empty()) {
      velkor::fuzz::check(cut == whole, "the same bytes cut otherwise read otherwise",
                          joined(whole) + "---\n" + joined(cut));
    }
    check_written_back(whole, framing);
  }
  return 0;
}
