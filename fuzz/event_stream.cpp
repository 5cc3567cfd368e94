// The event-stream reply reader of the remote MCP transport: the answer for a request id must not
// depend on where the stream is cut between events (the events before a cut, then those after,
// give the same answer as the whole), nor on LF or CR LF line ends, and an answer always carries
// the request's id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "mcp/remote_transport.h"
#include "mcp/stdio_transport.h"
#include "support/fuzz_support.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
// Text ids like the host's, a number-like one that a numeric id answers, and a ragged one.
constexpr std::string_view kIds[] = {"init-1", "tools-list-1", "7", "call \"x\""};

std::string outcome(const velkor::Result<velkor::Json>& r) {
  return r.ok() ? "ok " + velkor::dump_lossy(*r) : "error " + r.error();
}

std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One byte chooses the cut; the rest is the reply body, made valid UTF-8 as the host does.
  if (size < 1 || size > kMaxInput) return 0;
  const std::string body = velkor::utf8_lossy(velkor::fuzz::as_text(data + 1, size - 1));
  std::vector<std::size_t> cuts;
  for (std::size_t i = 2; i <= body.size(); ++i) {
    if (body[i - 2] == '\n' && body[i - 1] == '\n') cuts.push_back(i);
  }
  const bool has_cr = body.find('\r') != std::string::npos;
  for (const auto id : kIds) {
    const auto whole = velkor::mcp::mcp_parse_sse_response(body, id);
    if (whole.ok()) {
      velkor::fuzz::check(velkor::mcp::mcp_response_matches_id(*whole, id), "an answer does not carry the request id",
                          outcome(whole));
    }
    if (!cuts.empty()) {
      const std::size_t at = cuts[data[0] % cuts.size()];
      const std::string_view view(body);
      const auto before = velkor::mcp::mcp_parse_sse_response(view.substr(0, at), id);
      const auto after = velkor::mcp::mcp_parse_sse_response(view.substr(at), id);
      const auto& expected = before.ok() ? before : after;
      velkor::fuzz::check(outcome(whole) == outcome(expected), "a stream cut between events answers otherwise",
                          outcome(whole) + "\n---\n" + outcome(expected));
    }
    if (!has_cr) {
      const auto with_cr = velkor::mcp::mcp_parse_sse_response(crlf(body), id);
      velkor::fuzz::check(outcome(whole) == outcome(with_cr), "CR LF line ends answer otherwise",
                          outcome(whole) + "\n---\n" + outcome(with_cr));
    }
  }
  return 0;
}
