#include "console/persistent_shell.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::console {
namespace {

// A manager with one pending command (seq 7, token "t0k") on session "s".
class Scanner : public ::testing::Test {
 protected:
  Scanner() { pend("echo hello"); }
  void pend(const std::string& command) {
    auto [tx, rx] = make_channel<CommandCompletion>();
    receiver = std::move(rx);
    PendingCommand p;
    p.command = command;
    p.token = "t0k";
    p.seq = 7;
    p.sentinel = command_sentinel_line(7, "t0k", "bash");
    p.output_mu = std::make_shared<std::mutex>();
    p.output = output = std::make_shared<BoundedProcessOutput>();
    p.sender = std::move(tx);
    manager.set_pending_command("s", std::move(p));
  }
  std::optional<ScanCompletion> scan(std::string_view chunk) {
    return scan_persistent_reader_chunk(manager, "s", chunk, buffer);
  }
  std::string captured() const { return output->render(); }

  ConsoleManager manager;
  BoundedProcessOutput buffer;
  std::shared_ptr<BoundedProcessOutput> output;
  Receiver<CommandCompletion> receiver;
};

TEST(SentinelLine, PerShellFormsCarryTheToken) {
  EXPECT_EQ(command_sentinel_line(7, "ab", "ZSH"), "printf '\\r__QX_DONE_7_ab_%s\\n' \"$?\"");
  EXPECT_EQ(command_sentinel_line(7, "ab", "cmd"), "echo __QX_DONE_7_ab_%ERRORLEVEL%");
  EXPECT_EQ(
      command_sentinel_line(7, "ab", "pwsh"),
      "Write-Output \"__QX_DONE_7_ab_$(if ($LASTEXITCODE -ne $null) { $LASTEXITCODE } elseif ($?) { 0 } else { 1 })\"");
  const std::string a = sentinel_token(), b = sentinel_token();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

TEST_F(Scanner, CompletionCodes) {
  struct Case {
    std::string rest;
    std::optional<int> code;
  };
  const Case cases[] = {{"0", 0},
                        {" 3 ", 3},
                        {"", 0},
                        {"+2", 2},
                        {"-1", -1},
                        {"x", std::nullopt},
                        {"2147483648", std::nullopt},
                        {"-2147483648", -2147483648}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    pend("true");
    const auto done = scan("__QX_DONE_7_t0k_" + c.rest + "\r\n");
    ASSERT_EQ(done.has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(done->exit_code, *c.code);
    }
    EXPECT_EQ(captured(), "");
  }
}

TEST_F(Scanner, TerminalNoiseBeforeTheCompletionIsIgnored) {
  // bash 5.2 turns bracketed paste off and returns the cursor before every command's output;
  // dash shows its prompt first when the sentinel was typed ahead.
  EXPECT_TRUE(scan("\x1b[?2004l\r__QX_DONE_7_t0k_0\r\n").has_value());
  pend("true");
  EXPECT_TRUE(scan("# \r__QX_DONE_7_t0k_5\r\n").has_value());
  pend("true");
  EXPECT_FALSE(scan("% __QX_DONE_7_t0k_0\r\n").has_value());  // a prompt in front: echo, no completion
}

TEST_F(Scanner, ForgedOrOlderCompletionsAreOutput) {
  EXPECT_FALSE(scan("__QX_DONE_7_0\r\n__QX_DONE_6_t0k_0\r\n").has_value());
  EXPECT_EQ(captured(), "__QX_DONE_7_0\n__QX_DONE_6_t0k_0\n");
}

TEST_F(Scanner, EchoIsDroppedOnlyBeforeOutput) {
  EXPECT_FALSE(
      scan("echo hello\r\nvm# echo hello\r\nhello\r\necho hello\r\nvm% printf '\\r__QX_DONE_7_t0k_%s\\n'").has_value());
  EXPECT_EQ(captured(), "hello\necho hello\n");
  // Split across chunks, the completion is judged when its line feed arrives.
  EXPECT_FALSE(scan(" \"$?\"\r\n__QX_DONE_7_t0").has_value());
  const auto done = scan("k_0\r\n");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->seq, 7u);
  ASSERT_TRUE(done->sender.has_value());
}

TEST_F(Scanner, TheStartTextDropsPromptsShownAfterTypeAhead) {
  EXPECT_EQ(command_start_text(7, "t0k", "sh"), "printf '\\r__QX_START_7_t0k\\n'; ");
  EXPECT_EQ(command_start_text(7, "t0k", "pwsh"), "");
  // dash reads typed-ahead lines only after echoing them, and shows its prompt before each: the
  // prompt lands in front of the start text, not in front of the command's first output line.
  pend("echo a; echo b");
  const auto done = scan(
      "printf '\\r__QX_START_7_t0k\\n'; echo a; echo b\r\nprintf '\\r__QX_DONE_7_t0k_%s\\n' \"$?\"\r\n"
      "# \r__QX_START_7_t0k\r\na\r\nb\r\n# \r__QX_DONE_7_t0k_0\r\n");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(captured(), "a\nb\n");
  // Only the first start text counts: output that repeats it is output.
  pend("true");
  scan("\r__QX_START_7_t0k\r\nx\r\n__QX_START_7_t0k\r\n");
  EXPECT_EQ(captured(), "x\n__QX_START_7_t0k\n");
}

TEST_F(Scanner, BlankLinesAndCarriageReturns) {
  scan("  \r\n\r\nabc\r\r\na\rb\r\n");
  EXPECT_EQ(captured(), "  \n\nabc\na\rb\n");
}

TEST_F(Scanner, NothingIsCapturedWithoutAPendingCommand) {
  manager.cancel_pending_command("s");
  EXPECT_FALSE(scan("partial").has_value());
  EXPECT_EQ(buffer.total, 0u);
}

TEST_F(Scanner, ALineThatNeverEndsStaysBoundedAndTheCompletionIsStillFound) {
  // Ten times the bound in one unterminated line, then the completion text behind a carriage
  // return, as `printf` prints it after a command whose output had no line end.
  const std::string block(kBoundedOutputHeadBytes + kBoundedOutputTailBytes, 'a');
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(scan(block).has_value());
    EXPECT_LE(buffer.head.size() + buffer.tail.size(), block.size());
  }
  const auto done = scan("\r__QX_DONE_7_t0k_3\r\n");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_EQ(buffer.total, 0u);

  // A long line that does end is captured as its head, the runner's omission marker and its tail
  // (and the capture keeps its own bounds around that).
  pend("true");
  scan(block + block + "z\r\n");
  BoundedProcessOutput line;
  append_bounded_process_output(line, block + block + "z\r");
  std::string rendered = line.render();
  rendered.back() = '\n';  // the carriage return before the line feed goes
  BoundedProcessOutput expected;
  append_bounded_process_output(expected, rendered);
  EXPECT_EQ(output->total, expected.total);
  EXPECT_EQ(captured(), expected.render());
}

}  // namespace
}  // namespace velkor::console
