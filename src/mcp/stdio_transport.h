// JSON-RPC with an MCP server that runs as a short-lived child of the host and talks over its
// standard input and output: the two framings, one request and its reply, the server start with
// its environment and stderr drain, the watchdog, and the one-connection exchange that tool
// discovery and tool calls run. Each server runs in a process group of its own, and every read
// waits with a deadline, so neither a hung server nor a descendant holding the pipe can keep a
// call past its bound.
// Thread-safety: free functions may run on any threads at once; one connection is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "mcp/registry.h"
#include "mcp/request_params.h"
#include "os/unique_fd.h"

namespace velkor::mcp {

// Neither framing accepts a message above this size: a larger Content-Length or line fails
// before anything is allocated for it.
inline constexpr std::size_t kMaxMcpMessageBytes = 64u << 20;
// A request reads at most this many messages looking for its reply.
inline constexpr int kMaxMessagesPerRequest = 128;

enum class McpStdioFraming { kContentLength, kNewlineDelimited };

// Newline-delimited JSON for every entry, unless the stored entry asks for
// "framing": "content-length".
McpStdioFraming mcp_framing_for(const McpServerConfig& server);

// The buffered reading side of a connection: 8192-byte buffer over the child's standard output.
// Reads wait at most until the deadline (when set); passing it gives a read error.
class McpMessageReader {
 public:
  explicit McpMessageReader(os::UniqueFd fd);
  // Reads one message in the framing. Errors are the framing's texts ("Failed to read MCP
  // message: {}", "MCP server closed the stream unexpectedly", "Invalid Content-Length value
  // '{}': {}", ...).
  Result<Json> read_message(McpStdioFraming framing);
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // True once a read gave up because the deadline passed.
  bool deadline_passed() const;
  int fd() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Writes one message in the framing. A server that has gone gives the write text with the
// system's description (broken pipe); the host never receives SIGPIPE for it.
Result<void> mcp_write_message(int input_fd, const Json& message, McpStdioFraming framing);

// Writes the request {"id", "jsonrpc": "2.0", "method", "params"} and reads until the reply with
// that id (at most kMaxMessagesPerRequest messages). A reply with an "error" member fails with
// "MCP {method} failed: {compact error}", cut to kMaxMcpErrorTextBytes (bounded_text.h) as every
// failure text that quotes what the server sent is.
Result<Json> mcp_request(int input_fd, McpMessageReader& reader, std::string_view id, std::string_view method,
                         const McpParams& params, McpStdioFraming framing);

Result<void> mcp_write_notification(int input_fd, std::string_view method, const Json& params, McpStdioFraming framing);

// Writes "shutdown" (id "shutdown-1") and the "exit" notification, ignoring write failures.
void mcp_shutdown(int input_fd, McpStdioFraming framing);

// True when the message's "id" is the text `id`, or a number whose JSON text is `id`.
bool mcp_response_matches_id(const Json& message, std::string_view id);

// {"capabilities": {}, "clientInfo": {"name": "velkor-desktop", "version": "0.1.0"},
//  "protocolVersion": "2024-11-05"}
Json mcp_initialize_params();

// A started server: leader of its own process group. Its standard error is already being drained
// into one "[mcp-stderr {name}] {text}" diagnostic written when it closes. The receiver must end
// the group and reap pid (see McpStdioConnection).
struct McpSpawnedServer {
  pid_t pid = -1;
  os::UniqueFd input;
  os::UniqueFd output;
};

// Errors: "MCP server '{name}' has no command configured", "Failed to start MCP server '{name}':
// {system text}".
Result<McpSpawnedServer> mcp_spawn_server(const McpServerConfig& server);

// One started server kept open by its owner (Personal Chrome keeps one per browser session).
// Destruction writes shutdown and exit, kills the whole process group and reaps the child, once.
// One thread at a time uses the pipes (request, notify, close); has_ended and kill_now may be
// called from any thread at any time, also while another thread waits in a request.
class McpStdioConnection {
 public:
  McpStdioConnection(McpSpawnedServer server, McpStdioFraming framing);
  ~McpStdioConnection();
  McpStdioConnection(const McpStdioConnection&) = delete;
  McpStdioConnection& operator=(const McpStdioConnection&) = delete;

  // Writes wait, like reads, at most until the reader's deadline.
  Result<Json> request(std::string_view id, std::string_view method, const McpParams& params);
  Result<void> notify(std::string_view method, const Json& params);
  // Shutdown and exit, then KILL to the group, then reap. Idempotent.
  void close();
  // Whether the server has ended, without waiting and without reaping it (so signals can still go
  // safely to what it started); true once reaped. Error: the system's text.
  Result<bool> has_ended() const;
  // KILL at once to the server's group, the server and everything found below it; no reaping, so
  // a request in progress on another thread ends with the closed stream. Nothing is signalled once
  // the server is reaped.
  void kill_now();
  pid_t pid() const;
  McpMessageReader& reader();

 private:
  friend Result<Json> mcp_stdio_exchange(const McpServerConfig&, std::chrono::seconds, std::string_view,
                                         std::string_view, const McpParams&, const std::string&);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one-connection exchange: start, initialize ("init-1"), notifications/initialized, the
// request, then shutdown, exit, kill and reap, whatever happened. A server still running after
// `timeout` is killed (with its group) and the outcome is `timeout_text`, whatever it was.
// Answers the whole reply object.
Result<Json> mcp_stdio_exchange(const McpServerConfig& server, std::chrono::seconds timeout, std::string_view id,
                                std::string_view method, const McpParams& params, const std::string& timeout_text);

#ifdef VELKOR_TEST_HOOKS
// What happens to a started server's process: a signal to it and its group, and its reaping.
enum class McpChildEvent { kSignalled, kReaped };
// Told of each event, under the lock that orders them; an empty function stops the telling.
void set_mcp_child_observer_for_testing(std::function<void(pid_t, McpChildEvent)> observer);
#endif

}  // namespace velkor::mcp
