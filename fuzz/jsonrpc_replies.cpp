// JSON-RPC reply matching over an MCP server's stream, for a fixed set of pending request ids: an
// answer always carries its request's id and no error, a reply with an error fails the request,
// and the stdio request and the remote event-stream reader pick the same reply from the same
// messages.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mcp/remote_transport.h"
#include "mcp/stdio_transport.h"
#include "support/fuzz_support.h"
#include "support/proto_stream.h"

namespace {

using velkor::Json;
using velkor::mcp::McpStdioFraming;

constexpr std::size_t kMaxRepliesInput = 16 * 1024;
constexpr std::string_view kMethod = "tools/call";
constexpr std::string_view kFailedPrefix = "MCP tools/call failed: ";
// The host's own ids, one that a numeric id answers, and one that looks like JSON.
constexpr std::string_view kReplyIds[] = {"init-1", "shutdown-1", "3", "{\"id\":1}"};

std::string reply_outcome(const velkor::Result<Json>& r) {
  return r.ok() ? "ok " + velkor::dump_lossy(*r) : "error " + r.error();
}

void check_framing(std::string_view stream, McpStdioFraming framing, int request_fd) {
  // The messages as the reader gives them one by one.
  auto reader = velkor::fuzz::reader_over(stream, velkor::fuzz::whole_pieces(stream.size()));
  if (!reader) return;
  std::vector<Json> with_id;
  std::size_t read = 0;
  while (true) {
    auto message = reader->read_message(framing);
    if (!message.ok()) break;
    ++read;
    if (message->is_object() && message->contains("id")) with_id.push_back(std::move(*message));
  }
  // The same messages as an event stream, one event each.
  std::string events;
  for (const auto& m : with_id) events += "data: " + velkor::dump_lossy(m) + "\n\n";

  for (const auto id : kReplyIds) {
    auto request_reader = velkor::fuzz::reader_over(stream, velkor::fuzz::whole_pieces(stream.size()));
    if (!request_reader) return;
    const auto answer = velkor::mcp::mcp_request(request_fd, *request_reader, id, kMethod, Json::object(), framing);
    if (answer.ok()) {
      velkor::fuzz::check(velkor::mcp::mcp_response_matches_id(*answer, id), "an answer does not carry its id",
                          reply_outcome(answer));
      velkor::fuzz::check(!answer->contains("error"), "an answer carries an error", reply_outcome(answer));
    }
    // A request reads only so many messages; past that the two readers may rightly differ.
    if (read >= static_cast<std::size_t>(velkor::mcp::kMaxMessagesPerRequest)) continue;
    const auto streamed = velkor::mcp::mcp_parse_sse_response(events, id);
    if (streamed.ok()) {
      const auto error = streamed->find("error");
      const bool same = error != streamed->end()
                            ? !answer.ok() && answer.error() == std::string(kFailedPrefix) + velkor::dump_lossy(*error)
                            : answer.ok() && *answer == *streamed;
      velkor::fuzz::check(same, "the stdio request and the event stream pick different replies",
                          reply_outcome(answer) + "\n---\n" + reply_outcome(streamed));
    } else {
      velkor::fuzz::check(!answer.ok() && !answer.error().starts_with(kFailedPrefix),
                          "the stdio request found a reply the event stream did not",
                          reply_outcome(answer) + "\n---\n" + reply_outcome(streamed));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxRepliesInput) return 0;
  const auto stream = velkor::fuzz::as_text(data, size);
  // Where the requests go; the pipe holds every request of one run.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  velkor::os::UniqueFd read_end(fds[0]);
  velkor::os::UniqueFd write_end(fds[1]);
  check_framing(stream, McpStdioFraming::kNewlineDelimited, write_end.get());
  check_framing(stream, McpStdioFraming::kContentLength, write_end.get());
  return 0;
}
