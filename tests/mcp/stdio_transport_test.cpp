/*
 * Tests the stdio transport from single bytes up to whole calls. The first part feeds prepared
 * bytes through pipes to McpMessageReader and reads back what the write functions produce, in both
 * framings. The second part runs mcp_stdio_exchange against a Python fixture, and where hooks are
 * enabled a Node server, to check replies, time-outs, process clean-up, standard error and the
 * environment. Most helpers turn a result into one string, so that success and failure are
 * compared alike. A pipe's write end must be closed before its contents are read to the end.
 */
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/json_limits.h"
#include "common/text.h"
#include "os/process.h"
#include "support/child_process.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/needs.h"
#include "support/temp_dir.h"

namespace velkor::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

const std::string kFixture = std::string(VELKOR_TESTS_DIR) + "/mcp/fixture_server.py";
constexpr const char* kPython = "/usr/bin/python3";
// Handed to each exchange by its caller and expected back unchanged when the time runs out.
const std::string kTimeoutText = "The MCP call timed out.";

// Both ends are close-on-exec, so a server started by another test can't inherit a write end and
// hold off the end of the stream. If pipe2 fails, both stay unset.
struct Pipe {
  os::UniqueFd read;
  os::UniqueFd write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

// A reader over a pipe that already holds `bytes` and whose writer has gone.
McpMessageReader reader_over(const std::string& bytes) {
  // The bytes are written before anyone reads, so they have to fit in the pipe's buffer or the
  // write would block. The longest input, 128 notifications of 63 bytes and a reply, is about 8
  // KB.
  Pipe pipe;
  EXPECT_EQ(::write(pipe.write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Closing the writer makes the reader see the end of the stream after the bytes; otherwise short
  // inputs would leave it waiting.
  pipe.write.reset();
  return McpMessageReader(std::move(pipe.read));
}

// Reads up to the end of the stream, so the caller must close the write end first or this blocks.
std::string read_all(os::UniqueFd& fd) {
  std::string out;
  char buf[4096];
  ssize_t got = 0;
  while ((got = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  return out;
}

// "ok " + the compact value, or "error " + the text.
std::string describe(const Result<Json>& r) { return r.ok() ? "ok " + r->dump() : "error " + r.error(); }

struct ReadCase {
  std::string input;
  std::string expected;  // as `describe` prints it; a text ending in "..." is a prefix
};

void expect_reads(const std::vector<ReadCase>& cases, McpStdioFraming framing) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto reader = reader_over(c.input);
    const std::string got = describe(reader.read_message(framing));
    // The dots stand for the parser's own wording, which is left open: only the part before them
    // is compared.
    if (c.expected.size() > 3 && c.expected.compare(c.expected.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(got.substr(0, c.expected.size() - 3), c.expected.substr(0, c.expected.size() - 3)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(McpStdioRead, ContentLengthHeaderRules) {
  // 64 MiB is 67108864 bytes. The row that asks for 67108865 sends no body, so the refusal has to
  // come from the header alone.
  const std::string limit = "larger than the 64 MiB limit (67108864 bytes)";
  // The header name matches in any case, spaces around the number are dropped and a leading plus
  // is allowed. Of two lengths the last wins: 9, the size of [1,2,3,4], and not 5. A line without
  // a colon is no length header. A stream that ends inside the headers counts as closed, one that
  // ends inside the body as a short read. Even an unrelated header must be valid UTF-8.
  expect_reads(
      {
          {"Content-Length: 2\r\n\r\n{}", "ok {}"},
          {"content-length: 2\r\n\r\n{}", "ok {}"},
          {"CONTENT-LENGTH:    2   \r\n\r\n{}", "ok {}"},
          {"Content-Length: +2\r\n\r\n{}", "ok {}"},
          {"Content-Length: 2\n\n{}", "ok {}"},
          {"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", "ok {}"},
          {"Content-Length: 5\r\nContent-Length: 9\r\n\r\n[1,2,3,4]", "ok [1,2,3,4]"},
          {"Content-Length: -2\r\n\r\n{}", "error Invalid Content-Length value '-2': invalid digit found in string"},
          {"Content-Length: 2a\r\n\r\n{}", "error Invalid Content-Length value '2a': invalid digit found in string"},
          {"Content-Length: +\r\n\r\n", "error Invalid Content-Length value '+': invalid digit found in string"},
          {"Content-Length:\r\n\r\n{}",
           "error Invalid Content-Length value '': cannot parse integer from empty string"},
          {"Content-Length: 99999999999999999999\r\n\r\n",
           "error Invalid Content-Length value '99999999999999999999': number too large to fit in target type"},
          {"Content-Length: 67108865\r\n\r\n", "error Invalid Content-Length value '67108865': " + limit},
          {"Content-Length 2\r\n\r\n{}", "error Missing Content-Length header from MCP server"},
          {"\r\n{}", "error Missing Content-Length header from MCP server"},
          {"Content-Length: 0\r\n\r\n", "error Failed to parse MCP payload JSON: ..."},
          {"Content-Length: 2\r\n\r\n{x", "error Failed to parse MCP payload JSON: ..."},
          {"Content-Length: 10\r\n\r\n{}", "error Failed to read MCP payload body: failed to fill whole buffer"},
          {"", "error MCP server closed the stream unexpectedly"},
          {"Content-Length: 2\r\n", "error MCP server closed the stream unexpectedly"},
          {"X-Name: \xff\r\n\r\n", "error Failed to read MCP header: stream did not contain valid UTF-8"},
      },
      McpStdioFraming::kContentLength);
}

TEST(McpStdioRead, NewlineRules) {
  // All carriage returns at the end of a line are dropped, and a last line without a newline still
  // counts. An empty line is a parse error and is not skipped, and so is a second value on the
  // same line.
  expect_reads(
      {
          {"{\"a\":1}\n", "ok {\"a\":1}"},
          {"{\"a\":1}\r\n", "ok {\"a\":1}"},
          {"{\"a\":1}\r\r\r\n", "ok {\"a\":1}"},
          {"{\"a\":1}", "ok {\"a\":1}"},
          {"\n{\"a\":1}\n", "error Failed to parse MCP message JSON: ..."},
          {"{} {}\n", "error Failed to parse MCP message JSON: ..."},
          {"Content-Length: 2\r\n", "error Failed to parse MCP message JSON: ..."},
          {"", "error MCP server closed the stream unexpectedly"},
          {"\"\xff\"\n", "error Failed to read MCP message: stream did not contain valid UTF-8"},
      },
      McpStdioFraming::kNewlineDelimited);
}

TEST(McpStdioRead, MessagesFollowOneAnother) {
  // The second header follows the first body directly. The reader must take exactly 7 bytes for
  // [1,2,3] and keep whatever else it has already read for the next call.
  auto cl = reader_over("Content-Length: 7\r\n\r\n[1,2,3]content-length: 2\r\n\r\n{}");
  EXPECT_EQ(describe(cl.read_message(McpStdioFraming::kContentLength)), "ok [1,2,3]");
  EXPECT_EQ(describe(cl.read_message(McpStdioFraming::kContentLength)), "ok {}");
  EXPECT_EQ(describe(cl.read_message(McpStdioFraming::kContentLength)),
            "error MCP server closed the stream unexpectedly");
  // After 1 and 2 there is still an empty line, so the third read reports a parse error and not a
  // closed stream.
  auto nl = reader_over("1\r\n2\n\n");
  EXPECT_EQ(describe(nl.read_message(McpStdioFraming::kNewlineDelimited)), "ok 1");
  EXPECT_EQ(describe(nl.read_message(McpStdioFraming::kNewlineDelimited)), "ok 2");
  EXPECT_EQ(describe(nl.read_message(McpStdioFraming::kNewlineDelimited)).substr(0, 40),
            "error Failed to parse MCP message JSON: ");
}

// A line that never ends fails once it passes the limit, without the reader waiting for (or
// keeping) the rest.
TEST(McpStdioLimits, LineOverTheLimitFails) {
  int fds[2];
  // A socket pair and not a pipe: send can then suppress SIGPIPE, and a shutdown can wake a writer
  // that is blocked.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  os::UniqueFd ours(fds[0]);
  os::UniqueFd theirs(fds[1]);
  // Sends no newline and doesn't close its end, so only the size can end the message. It stops by
  // itself soon after passing the limit.
  std::thread writer([fd = theirs.get()] {
    const std::string chunk(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent <= kMaxMcpMessageBytes + chunk.size()) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  McpMessageReader reader(std::move(ours));
  // Only bounds the test: if the limit didn't act, the read would end here with another text.
  reader.set_deadline(std::chrono::steady_clock::now() + 60s);
  EXPECT_EQ(describe(reader.read_message(McpStdioFraming::kNewlineDelimited)),
            "error Failed to read MCP message: the message is larger than the 64 MiB limit (67108864 bytes)");
  ::shutdown(theirs.get(), SHUT_RDWR);
  // The shutdown makes a send that is blocked on a full buffer fail, and the thread returns.
  // Without it this join could wait for good.
  writer.join();
}

// A message within the byte limit but holding more values than the host parses is refused in
// words, in both framings, and the stream goes on with the next message.
TEST(McpStdioLimits, MessageOfTooManyValuesIsRefusedAndTheNextIsRead) {
  // One zero and then the limit's number of further zeros, so the array is one value over even
  // before the surrounding object is counted. At two bytes a value that is about 8 MB, well under
  // the byte limit.
  std::string numbers = "[0";
  for (std::size_t i = 0; i < kMaxJsonMessageValues; ++i) numbers += ",0";
  numbers += "]";
  const std::string next = R"({"id":"2","result":{}})";
  for (const auto framing : {McpStdioFraming::kNewlineDelimited, McpStdioFraming::kContentLength}) {
    const auto framed = [framing](const std::string& body) {
      return framing == McpStdioFraming::kNewlineDelimited
                 ? body + "\n"
                 : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    Pipe pipe;
    // Written from a thread because the message is far larger than a pipe's buffer: the write can
    // only finish while the reader drains it.
    std::thread writer([&pipe, bytes = framed(R"({"id":"1","result":)" + numbers + "}") + framed(next)] {
      EXPECT_TRUE(os::write_all(pipe.write.get(), bytes) == 0);
      pipe.write.reset();
    });
    McpMessageReader reader(std::move(pipe.read));
    EXPECT_EQ(describe(reader.read_message(framing)),
              "error MCP message has more than 4000000 JSON values, the most the host accepts.");
    EXPECT_EQ(describe(reader.read_message(framing)), "ok " + next);
    writer.join();
  }
}

TEST(McpStdioRead, DeadlineEndsAWaitForAServerThatSaysNothing) {
  Pipe pipe;
  // The write end stays open in `pipe`, so the reader meets silence and not the end of the stream,
  // and only the deadline can end the wait.
  McpMessageReader reader(std::move(pipe.read));
  reader.set_deadline(std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(describe(reader.read_message(McpStdioFraming::kNewlineDelimited)),
            "error Failed to read MCP message: the MCP server did not answer in time");
  EXPECT_TRUE(reader.deadline_passed());
}

TEST(McpStdioWrite, BothFramingsByteForByte) {
  Pipe cl;
  // Writes two messages, a shutdown request with the id "shutdown-1" and then an exit
  // notification, which has no id.
  mcp_shutdown(cl.write.get(), McpStdioFraming::kContentLength);
  ASSERT_TRUE(mcp_write_notification(cl.write.get(), "notifications/initialized", Json::object(),
                                     McpStdioFraming::kContentLength)
                  .ok());
  cl.write.reset();
  const std::string shutdown = R"({"id":"shutdown-1","jsonrpc":"2.0","method":"shutdown","params":{}})";
  const std::string exit = R"({"jsonrpc":"2.0","method":"exit","params":{}})";
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})";
  EXPECT_EQ(shutdown.size(), 67u);
  EXPECT_EQ(read_all(cl.read), "Content-Length: 67\r\n\r\n" + shutdown +
                                   "Content-Length: " + std::to_string(exit.size()) + "\r\n\r\n" + exit +
                                   "Content-Length: " + std::to_string(initialized.size()) + "\r\n\r\n" + initialized);

  Pipe nl;
  mcp_shutdown(nl.write.get(), McpStdioFraming::kNewlineDelimited);
  ASSERT_TRUE(
      mcp_write_message(nl.write.get(), Json{{"b", 1}, {"a", "\u00e9"}}, McpStdioFraming::kNewlineDelimited).ok());
  nl.write.reset();
  // Keys come out sorted, so a precedes b although b was given first, and the accented letter is
  // written as raw UTF-8, not as an escape.
  EXPECT_EQ(read_all(nl.read), shutdown + "\n" + exit + "\n" + "{\"a\":\"\u00e9\",\"b\":1}\n");
}

// The write texts with the system's description, and no SIGPIPE for the host.
TEST(McpStdioWrite, GoneReaderGivesTheWriteText) {
  // With SIGPIPE ignored, the write would fail quietly whatever the code does. The default action
  // ends the process, so a signal that got through could not be missed. The destructor restores
  // the old action, also when an ASSERT leaves early.
  struct DefaultSigpipe {
    struct sigaction old {};
    DefaultSigpipe() {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(SIGPIPE, &dfl, &old);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &old, nullptr); }
  } default_sigpipe;
  for (const auto framing : {McpStdioFraming::kContentLength, McpStdioFraming::kNewlineDelimited}) {
    Pipe pipe;
    pipe.read.reset();
    const auto wrote = mcp_write_message(pipe.write.get(), Json::object(), framing);
    ASSERT_FALSE(wrote.ok());
    // With Content-Length the header is written first and is what fails; a newline message has
    // only its payload.
    EXPECT_EQ(wrote.error(), framing == McpStdioFraming::kContentLength ? "Failed to write MCP header: Broken pipe"
                                                                        : "Failed to write MCP payload: Broken pipe");
    // A write that merely blocked SIGPIPE would leave it pending, to strike once unblocked. None
    // may remain.
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  }
}

TEST(McpStdioRequest, IdMatching) {
  // A number matches by its JSON text, so 7 answers "7" but not "07". A null id doesn't match the
  // word "null", a missing id doesn't match an empty one, and a message that is not an object
  // matches nothing.
  const struct {
    Json message;
    const char* id;
    bool matches;
  } cases[] = {
      {{{"id", "call-1"}}, "call-1", true},
      {{{"id", "call-2"}}, "call-1", false},
      {{{"id", 7}}, "7", true},
      {{{"id", 1.5}}, "1.5", true},
      {{{"id", 7}}, "07", false},
      {{{"id", nullptr}}, "null", false},
      {{{"result", 1}}, "", false},
      {{{"id", {"7"}}}, "7", false},
      {Json::array({7}), "7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_response_matches_id(c.message, c.id), c.matches) << c.message.dump() << " vs " << c.id;
  }
}

struct RequestRun {
  Result<Json> outcome;
  std::string written;
};

// The server's output is in place before the request is sent, which works because replies are
// matched by id alone. The id is fixed, so an output meant as the answer must carry "tools-1".
RequestRun request_against(const std::string& server_output, std::string_view method = "tools/list") {
  Pipe to_server;
  auto reader = reader_over(server_output);
  RequestRun run{
      mcp_request(to_server.write.get(), reader, "tools-1", method, Json::object(), McpStdioFraming::kNewlineDelimited),
      ""};
  to_server.write.reset();
  run.written = read_all(to_server.read);
  return run;
}

// Without an id these can't match a request, yet each one uses up a read.
std::string notifications(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"
           "\n";
  return out;
}

TEST(McpStdioRequest, SkipsOtherMessagesAndAnswersTheWholeReply) {
  const auto run = request_against(notifications(2) +
                                   R"({"id":"other","result":{}})"
                                   "\n" +
                                   R"({"id":"tools-1","jsonrpc":"2.0","result":{"tools":[]}})"
                                   "\n");
  EXPECT_EQ(describe(run.outcome), R"(ok {"id":"tools-1","jsonrpc":"2.0","result":{"tools":[]}})");
  EXPECT_EQ(run.written, R"({"id":"tools-1","jsonrpc":"2.0","method":"tools/list","params":{}})"
                         "\n");
}

TEST(McpStdioRequest, ErrorMemberFailsWhateverItHolds) {
  // The presence of the member decides: a null error fails the call, and in the second case the
  // error wins over a result sent beside it. The object is quoted with sorted keys, so code
  // precedes message.
  EXPECT_EQ(describe(request_against(R"({"error":null,"id":"tools-1"})"
                                     "\n",
                                     "initialize")
                         .outcome),
            "error MCP initialize failed: null");
  EXPECT_EQ(describe(request_against(R"({"error":{"message":"no","code":-1},"id":"tools-1","result":{}})"
                                     "\n",
                                     "tools/call")
                         .outcome),
            R"(error MCP tools/call failed: {"code":-1,"message":"no"})");
}

TEST(McpStdioRequest, ReadsAtMost128Messages) {
  const std::string reply = R"({"id":"tools-1","result":{}})"
                            "\n";
  // After 127 notifications the reply is the 128th message and is still read; after 128 it would
  // be the 129th and the request has given up.
  EXPECT_TRUE(request_against(notifications(127) + reply).outcome.ok());
  EXPECT_EQ(describe(request_against(notifications(128) + reply).outcome),
            "error MCP server did not return a response for method 'tools/list'");
}

TEST(McpStdioMessages, FramingChoiceAndInitializeParams) {
  McpServerConfig server;
  EXPECT_EQ(mcp_framing_for(server), McpStdioFraming::kNewlineDelimited);
  // Only the exact lower-case word selects the header framing. Another spelling, or raw data that
  // is not an object, falls back to newlines.
  server.raw = {{"framing", "content-length"}};
  EXPECT_EQ(mcp_framing_for(server), McpStdioFraming::kContentLength);
  server.raw = {{"framing", "Content-Length"}};
  EXPECT_EQ(mcp_framing_for(server), McpStdioFraming::kNewlineDelimited);
  server.raw = Json::array();
  EXPECT_EQ(mcp_framing_for(server), McpStdioFraming::kNewlineDelimited);
  EXPECT_EQ(mcp_initialize_params().dump(),
            R"({"capabilities":{},"clientInfo":{"name":"velkor-desktop","version":"0.1.0"},)"
            R"("protocolVersion":"2024-11-05"})");
}

// ---- real servers (the fixture) ----

McpServerConfig fixture_entry(const std::string& name, std::vector<std::string> fixture_args) {
  McpServerConfig server;
  // The name shows up again in texts such as "[mcp-stderr flood]", so tests that look for it
  // choose it on purpose.
  server.id = name;
  server.name = name;
  server.command = kPython;
  // The script must come first, as the interpreter passes what follows on to it.
  server.args = {kFixture};
  server.args.insert(server.args.end(), fixture_args.begin(), fixture_args.end());
  return server;
}

Result<Json> call_echo(const McpServerConfig& server, std::chrono::seconds timeout = 30s) {
  // A complete exchange: the server is started, initialized, asked once and ended within this one
  // call, and the timeout covers all of it.
  return mcp_stdio_exchange(server, timeout, "call-1", "tools/call",
                            Json{{"name", "echo"}, {"arguments", {{"message", "hi"}}}}, kTimeoutText);
}

std::string echo_text(const Result<Json>& reply) {
  // A failure becomes "error " and its text. A reply of another shape makes at() throw, which
  // fails the test.
  if (!reply.ok()) return "error " + reply.error();
  return reply->at("result").at("content").at(0).at("text").get<std::string>();
}

std::vector<std::string> logged_methods(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line).at("method").get<std::string>());
  return out;
}

int count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<int>(std::count(items.begin(), items.end(), item));
}

TEST(McpStdioExchange, EchoInBothFramings) {
  for (const bool content_length : {false, true}) {
    TempDir dir;
    const auto log = dir.path() / "log.jsonl";
    auto server = fixture_entry("echo", {"--log", log.string()});
    if (content_length) {
      // Both sides have to change together: the flag switches the fixture and the raw entry
      // switches the host.
      server.args.push_back("--content-length");
      server.raw = {{"framing", "content-length"}};
    }
    EXPECT_EQ(echo_text(call_echo(server)), "Echo: hi") << content_length;
    const auto methods = logged_methods(log);
    // Only the first three are compared; what is sent while the server is being closed is left
    // open.
    ASSERT_GE(methods.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 3),
              (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
  }
}

TEST(McpStdioExchange, FailuresOfTheServer) {
  const struct {
    std::string mode;
    std::chrono::seconds timeout;
    std::string expected;
  } cases[] = {
      {"rpc-error", 30s, R"(error MCP tools/call failed: {"code":-32000,"message":"Tool exploded"})"},
      {"exit-mid-call", 30s, "error MCP server closed the stream unexpectedly"},
      // The bound covers the server's start and its initialize too: long enough that a loaded
      // machine still reaches the call that hangs, which the log below counts.
      {"hang-call", 5s, "error " + kTimeoutText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const auto log = dir.path() / "log.jsonl";
    EXPECT_EQ(echo_text(call_echo(fixture_entry("f", {"--mode", c.mode, "--log", log.string()}), c.timeout)),
              c.expected);
    // Exactly one call reached the server, so a failure is not retried.
    EXPECT_EQ(count_of(logged_methods(log), "tools/call"), 1);
  }
  // Here the server hangs in initialize, before any tool call, and the same bound and text must
  // apply.
  EXPECT_EQ(echo_text(call_echo(fixture_entry("f", {"--mode", "hang-init"}), 1s)), "error " + kTimeoutText);
}

TEST(McpStdioExchange, OversizedLineFailsAndTheNextCallWorks) {
  const auto listed = mcp_stdio_exchange(fixture_entry("big", {"--mode", "oversized-line"}), 60s, "tools-1",
                                         "tools/list", Json::object(), kTimeoutText);
  EXPECT_EQ(describe(listed),
            "error Failed to read MCP message: the message is larger than the 64 MiB limit (67108864 bytes)");
  // A new exchange starts its own server, so the failed stream before it leaves nothing to trip
  // over.
  EXPECT_EQ(echo_text(call_echo(fixture_entry("echo", {}))), "Echo: hi");
}

// A server's bad message and its outsized error object fail the call with a short text, not with a
// copy of what it sent.
TEST(McpStdioExchange, BadMessagesGiveShortErrors) {
  const struct {
    std::string mode;
    std::string starts;
  } cases[] = {
      {"bad-line", "Failed to parse MCP message JSON: "},
      {"huge-error", "MCP tools/list failed: {\"code\":-32000,\"message\":\"\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto listed = mcp_stdio_exchange(fixture_entry("bad", {"--mode", c.mode}), 120s, "tools-1", "tools/list",
                                           Json::object(), kTimeoutText);
    ASSERT_FALSE(listed.ok());
    // 65536 bytes at most. The error text is made of two-byte letters, so a cut at a wrong place
    // would show up as invalid UTF-8 below.
    EXPECT_LT(listed.error().size(), 64u << 10);
    EXPECT_TRUE(listed.error().starts_with(c.starts)) << listed.error().substr(0, 200);
    EXPECT_TRUE(utf8_valid(listed.error()));
  }
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  pid_t pid = 0;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

// Grandchildren hold the output pipes, one of them outside the server's group: after the call,
// answered or timed out, neither is left running.
TEST(McpStdioExchange, GrandchildrenAreEnded) {
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "time-out" : "answered");
    TempDir dir;
    const auto log = dir.path() / "log.jsonl";
    std::vector<std::string> args = {"--mode", "grandchildren", "--log", log.string()};
    if (hang) args.insert(args.end(), {"--count", "1"});
    const auto started = std::chrono::steady_clock::now();
    const auto reply = call_echo(fixture_entry("kids", args), hang ? 2s : 30s);
    // Shorter than the 30 seconds allowed in the answered case, so a pipe still held by a
    // grandchild must not make the call wait out its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(echo_text(reply), hang ? "error " + kTimeoutText : "Echo: hi");
    const auto pids = read_pids(log.string() + ".pids");
    // Checked first, since the loop below would pass on an empty list.
    ASSERT_EQ(pids.size(), 2u);
    for (const pid_t pid : pids) EXPECT_TRUE(testing::process_ended(pid)) << pid;
  }
}

#ifdef VELKOR_TEST_HOOKS
// The watchdog races the caller's own kill and reap: no signal reaches the server's id or group
// once it has been reaped.
TEST(McpStdioExchange, NothingIsSignalledAfterTheReap) {
  struct Event {
    pid_t pid;
    McpChildEvent event;
  };
  // Events can arrive from the watchdog's thread as well as from the caller's, so the list needs a
  // lock. The observer refers to these locals and is removed before they go.
  std::mutex mu;
  std::vector<Event> events;
  set_mcp_child_observer_for_testing([&](pid_t pid, McpChildEvent event) {
    std::lock_guard lock(mu);
    events.push_back({pid, event});
  });
  // The first call ends by time-out and the second by an answer, so both ways of ending a server
  // are recorded.
  EXPECT_EQ(echo_text(call_echo(fixture_entry("hang", {"--mode", "hang-call"}), 1s)), "error " + kTimeoutText);
  EXPECT_EQ(echo_text(call_echo(fixture_entry("echo", {}))), "Echo: hi");
  std::this_thread::sleep_for(500ms);  // past the watchdog's pause between TERM and KILL
  set_mcp_child_observer_for_testing({});
  std::lock_guard lock(mu);
  std::map<pid_t, int> signals_before_reap;
  std::set<pid_t> reaped;
  for (const auto& e : events) {
    // The list keeps the order in which events arrived. After a reap the system may give the id to
    // an unrelated process, so a later signal could hit a stranger.
    if (e.event == McpChildEvent::kReaped) {
      EXPECT_TRUE(reaped.insert(e.pid).second) << "reaped twice " << e.pid;
    } else {
      EXPECT_EQ(reaped.count(e.pid), 0u) << "signalled after reap " << e.pid;
      ++signals_before_reap[e.pid];
    }
  }
  // Two servers, each reaped once. Both also appear among the signalled ones, so the server that
  // answered is signalled before its reap too.
  EXPECT_EQ(reaped.size(), 2u);
  EXPECT_EQ(signals_before_reap.size(), 2u);
}
#endif

#ifdef VELKOR_TEST_HOOKS
// The real server in its two forms; npx starts it through sh and node, and none of the group that
// the call started is left afterwards.
TEST(McpStdioExchange, ServerEverythingLeavesNothingBehind) {
  VELKOR_NEED_NODE(20, 0);
  const fs::path npm = fs::path(VELKOR_TESTS_DIR) / "mcp" / "npm";
  McpServerConfig node;
  node.name = "everything";
  node.command = "node";
  node.args = {(npm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"};
  McpServerConfig npx = node;
  npx.command = "npx";
  // --no-install keeps npx from fetching the package, and the working folder set below is where it
  // finds the local copy.
  npx.args = {"--no-install", "@modelcontextprotocol/server-everything", "stdio"};
  npx.cwd = npm.string();
  for (const auto& server : {node, npx}) {
    SCOPED_TRACE(server.command);
    std::mutex mu;
    std::set<pid_t> started;
    set_mcp_child_observer_for_testing([&](pid_t pid, McpChildEvent) {
      std::lock_guard lock(mu);
      started.insert(pid);
    });
    const auto listed = mcp_stdio_exchange(server, 60s, "tools-1", "tools/list", Json::object(), kTimeoutText);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_FALSE(listed->at("result").at("tools").empty());
    EXPECT_EQ(echo_text(call_echo(server, 60s)), "Echo: hi");
    set_mcp_child_observer_for_testing({});
    std::lock_guard lock(mu);
    // One process for each of the two exchanges. The ids serve as group ids below, because each
    // server leads its own group.
    ASSERT_EQ(started.size(), 2u);
    for (const pid_t group : started) {
      bool left = true;
      // Looks up to 200 times with 25 ms between, about five seconds, as processes may need a
      // moment to go. Zombies have already ended and are not counted.
      for (int i = 0; i < 200 && left; ++i) {
        left = false;
        for (const auto& p : os::list_processes()) left = left || (p.pgid == group && p.state != 'Z');
        if (left) std::this_thread::sleep_for(25ms);
      }
      EXPECT_FALSE(left) << "group " << group;
    }
  }
}
#endif

// Captures what the host writes to its standard error while alive.
class StderrCapture {
 public:
  // Replaces the descriptor itself and so catches direct writes as well as stream output. The old
  // one is kept in saved_ for the destructor to put back.
  explicit StderrCapture(const fs::path& file) : file_(file) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written, once it holds `needle` (or after about twenty seconds).
  std::string wait_for(const std::string& needle) const {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text = testing::slurp(file_);
      if (text.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    // Also reached when the text never came, so the caller still has to check what it got.
    return text;
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

TEST(McpStdioExchange, StandardErrorIsOneBoundedDiagnostic) {
  TempDir dir;
  std::string text;
  std::string bytes;
  // A repeating alphabet shows a cut in the wrong place: the kept head must end in j and the kept
  // tail must begin with m.
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  // Of 100000 bytes the first 16000 and the last 8000 are kept, which leaves the 76000 named in
  // the notice.
  const std::string expected = "[mcp-stderr flood] " + bytes.substr(0, 16000) +
                               "\n\n[...76000 bytes truncated while reading process output...]\n\n" +
                               bytes.substr(100000 - 8000) + "\n";
  {
    StderrCapture capture(dir.path() / "stderr.txt");
    EXPECT_EQ(echo_text(call_echo(fixture_entry("flood", {"--mode", "stderr-flood", "--count", "100000"}))),
              "Echo: hi");
    // The whole diagnostic: the file can be read while its one write is still landing.
    text = capture.wait_for(expected);
  }
  // Searched for, since other output may come before it. The last check rules out a second
  // diagnostic after it.
  const auto at = text.find("[mcp-stderr flood] ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at, expected.size()), expected);
  EXPECT_EQ(text.find("[mcp-stderr", at + 1), std::string::npos);
}

TEST(McpStdioExchange, QuietServerWritesNoDiagnostic) {
  TempDir dir;
  std::string text;
  {
    StderrCapture capture(dir.path() / "stderr.txt");
    EXPECT_EQ(echo_text(call_echo(fixture_entry("quiet", {}))), "Echo: hi");
    // Nothing can be waited for when no output is expected, so a late diagnostic gets half a
    // second to arrive before the file is read.
    std::this_thread::sleep_for(500ms);
    text = testing::slurp(dir.path() / "stderr.txt");
  }
  EXPECT_EQ(text.find("[mcp-stderr"), std::string::npos) << text;
}

Json introspect(const McpServerConfig& server) {
  const auto reply = call_echo(server);
  // A failed call is returned as an object with an "error" key, so the caller can test for it and
  // print it.
  if (!reply.ok()) return {{"error", reply.error()}};
  return Json::parse(echo_text(reply));
}

TEST(McpStdioServer, EnvironmentAndFolder) {
  TempDir dir;
  EnvGuard env;
  env.set("VELKOR_HOST_ONLY", "from-host");
  auto server = fixture_entry("env", {"--mode", "introspect"});
  server.cwd = dir.path().string();
  // The entry's values win over the host's, PATH included.
  server.env = {{"PATH", "/entry/bin:/usr/bin"}, {"VELKOR_HOST_ONLY", "from-entry"}, {"VELKOR_MARK", "1"}};
  const Json seen = introspect(server);
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  // The server reports its folder with links resolved, and the temporary path may contain one.
  EXPECT_EQ(seen["cwd"], fs::canonical(dir.path()).string());
  EXPECT_EQ(seen["env"]["PATH"], "/entry/bin:/usr/bin");
  EXPECT_EQ(seen["env"]["VELKOR_HOST_ONLY"], "from-entry");
  EXPECT_EQ(seen["env"]["VELKOR_MARK"], "1");

  // With no variables and no folder of its own, the server takes both from the host.
  server.env = {};
  server.cwd.reset();
  const Json plain = introspect(server);
  EXPECT_EQ(plain["env"]["PATH"], std::getenv("PATH"));
  EXPECT_EQ(plain["env"]["VELKOR_HOST_ONLY"], "from-host");
  EXPECT_EQ(plain["cwd"], fs::current_path().string());
}

TEST(McpStdioServer, ProgramLookupAndStartFailures) {
  TempDir dir;
  const auto first = dir.path() / "first";
  const auto second = dir.path() / "second";
  fs::create_directories(first / "velkor-test-mcp");  // a folder of that name is not the program
  // A small script that replaces itself with the fixture and passes its arguments on. It needs the
  // execute permission set below to be started.
  testing::put(second / "velkor-test-mcp", "#!/bin/sh\nexec " + std::string(kPython) + " " + kFixture + " \"$@\"\n");
  fs::permissions(second / "velkor-test-mcp", fs::perms::owner_all);
  EnvGuard env;
  // The folder comes first, so the lookup has to pass over it and go on to the script.
  env.set("PATH", first.string() + ":" + second.string() + ":" + std::getenv("PATH"));

  McpServerConfig server;
  server.name = "lookup";
  server.command = "velkor-test-mcp";
  EXPECT_EQ(echo_text(call_echo(server)), "Echo: hi");
  server.command = (second / "velkor-test-mcp").string();
  EXPECT_EQ(echo_text(call_echo(server)), "Echo: hi");
  // The host's PATH finds the program even when the entry gives the server another one.
  server.command = "velkor-test-mcp";
  server.env = {{"PATH", "/nowhere"}};
  EXPECT_EQ(echo_text(call_echo(server)), "Echo: hi");

  // A missing working folder gives the same text as a missing program, even though the program
  // exists. A folder named by its full path is found but can't be run, hence the other text. A
  // blank command is refused before any start.
  const struct {
    std::string command;
    std::optional<std::string> cwd;
    std::string expected;
  } failures[] = {
      {"velkor-no-such-mcp-server", std::nullopt,
       "error Failed to start MCP server 'lookup': No such file or directory"},
      {(dir.path() / "missing").string(), std::nullopt,
       "error Failed to start MCP server 'lookup': No such file or directory"},
      {"velkor-test-mcp", (dir.path() / "no-folder").string(),
       "error Failed to start MCP server 'lookup': No such file or directory"},
      {(first / "velkor-test-mcp").string(), std::nullopt,
       "error Failed to start MCP server 'lookup': Permission denied"},
      {"  ", std::nullopt, "error MCP server 'lookup' has no command configured"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.command);
    server.command = f.command;
    server.cwd = f.cwd;
    EXPECT_EQ(describe(call_echo(server)), f.expected);
  }
}

// A server that has gone: writing to it is an error text, and the host goes on.
TEST(McpStdioServer, WritingToAServerThatHasGone) {
  McpServerConfig server;
  server.name = "gone";
  server.command = "/bin/true";
  auto spawned = mcp_spawn_server(server);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  // Copied now, because the spawned server is moved into the connection on the next line.
  const pid_t pid = spawned->pid;
  McpStdioConnection connection(std::move(spawned).value(), McpStdioFraming::kNewlineDelimited);
  // The process must be gone before the write; while it still held its input open, the write could
  // succeed.
  ASSERT_TRUE(testing::process_ended(pid));
  const auto wrote = connection.notify("notifications/initialized", Json::object());
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), "Failed to write MCP payload: Broken pipe");
  // The request fails while writing, so it gives the write text and doesn't go on to wait for a
  // reply.
  EXPECT_EQ(describe(connection.request("tools-1", "tools/list", Json::object())),
            "error Failed to write MCP payload: Broken pipe");
  connection.close();
  // Closing a second time must be allowed.
  connection.close();
}

}  // namespace
}  // namespace velkor::mcp
