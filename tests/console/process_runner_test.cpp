/*
 * Runs real programs to check how their output is captured, cut to a head and a tail, combined and
 * cleaned, and how processes are ended. Output passes through two limits: the capture keeps a
 * bounded head and tail while reading, and the combined text is truncated again before it is
 * returned. The later tests start background jobs, grandchildren and daemons, learn their ids from
 * printed text, and then check which of them still run. Time bounds on the calls are generous,
 * because they are meant to catch hangs and not slowness.
 */
#include "console/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "os/process.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velkor::console {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Longer than any of these calls takes on a loaded machine under sanitizers, far shorter than the
// commands they end: a bound that only catches a call that waits for its command (a hang).
constexpr auto kHang = 60s;

const std::string PYTHON = "/usr/bin/python3";

// True once the process is gone or is only a zombie waiting for its reaper: it no longer runs.
bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain blanks or a closing one, so the
  // last one is searched: in "42 (a) b) Z 1" the state two places after it is Z.
  const auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.substr(close_paren + 2, 1) == "Z";
}

// Polls every 10 ms, because a signalled process takes a moment to end. The state is looked at
// before the clock, so a process that has already ended passes whatever the bound.
bool ends_within(long pid, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (!process_ended(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

BoundedProcessOutput capture_of(std::initializer_list<std::string> chunks) {
  BoundedProcessOutput capture;
  for (const auto& chunk : chunks) append_bounded_process_output(capture, chunk);
  return capture;
}

// A stream of n bytes whose every byte tells its position, so head and tail can be checked.
std::string numbered_stream(std::size_t n) {
  std::string s(n, '\0');
  // Steps by 7 letters and shifts by one after 26 bytes: positions 0, 1 and 2 give a, h and o, and
  // position 26 gives b. The pattern repeats after 676 bytes, but a cut that is off by one still
  // shows.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The marker written by render, with three ASCII dots; the one from truncate_terminal_output uses
// the single ellipsis character, so a text shows which step cut it.
std::string rendering_marker(std::uint64_t omitted) {
  return "\n\n[..." + std::to_string(omitted) + " bytes truncated while reading process output...]\n\n";
}

TEST(BoundedProcessOutput, KeepsHeadAndLatestTail) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;  // consecutive slices of one stream
    std::size_t head, tail;
  };
  // The head takes the first 16000 bytes and the tail the latest 8000 after them. In the row of
  // small chunks, 26001 bytes arrive, and the tail ends up with the last 2999 bytes of the first
  // 5000, the next 5000 and the final one.
  const Case cases[] = {
      {"exactly the head", {16000}, 16000, 0},
      {"head and tail exactly", {24000}, 16000, 8000},
      {"one byte dropped", {24001}, 16000, 8000},
      {"two halves", {10000, 10000}, 16000, 4000},
      {"one large chunk", {30000}, 16000, 8000},
      {"small chunks after the head", {16000, 5000, 5000, 1}, 16000, 8000},
      {"empty chunk after the head", {16000, 0}, 16000, 0},
      {"nothing", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (const auto n : c.chunks) total += n;
    const std::string stream = numbered_stream(total);
    BoundedProcessOutput capture;
    std::size_t at = 0;
    for (const auto n : c.chunks) {
      // Slices one continuous stream, so the expected head and tail do not depend on how it was
      // divided into chunks.
      append_bounded_process_output(capture, std::string_view(stream).substr(at, n));
      at += n;
    }
    EXPECT_EQ(capture.total, total);
    EXPECT_EQ(capture.head, stream.substr(0, c.head));
    EXPECT_EQ(capture.tail, stream.substr(total - c.tail));
  }
}

TEST(BoundedProcessOutput, TotalSaturates) {
  BoundedProcessOutput capture;
  // Two below the maximum, so adding 5 would wrap around to 2. The count has to stop at the
  // maximum, while the head still fills by what it really holds.
  capture.total = std::numeric_limits<std::uint64_t>::max() - 2;
  append_bounded_process_output(capture, "12345");
  EXPECT_EQ(capture.total, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(capture.head, "12345");
}

TEST(BoundedProcessOutput, RendersWithAMarkerOnlyWhenBytesWereDropped) {
  const std::string s24000 = numbered_stream(24000);
  EXPECT_EQ(capture_of({s24000}).render(), s24000);
  EXPECT_EQ(capture_of({s24000.substr(0, 16000)}).render(), s24000.substr(0, 16000));

  const std::string s24001 = numbered_stream(24001);
  // One byte over the limit: the byte at position 16000 is the only one dropped, and the tail
  // starts at 16001.
  EXPECT_EQ(capture_of({s24001}).render(), s24001.substr(0, 16000) + rendering_marker(1) + s24001.substr(16001));
}

TEST(BoundedProcessOutput, RendersInvalidAndCutCharactersAsReplacements) {
  EXPECT_EQ(capture_of({"ok \xff!"}).render(), "ok \xEF\xBF\xBD!");
  // A three-byte character across the head boundary: its lead byte ends the head, its two
  // continuation bytes start the tail, and each part shows as a replacement character.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string stream = std::string(15999, 'a') + "\xE2\x82\xAC" + "z";
  EXPECT_EQ(capture_of({stream}).render(), std::string(15999, 'a') + replacement + replacement + replacement + "z");
}

TEST(TruncateTerminalOutput, KeepsShortTextAndCutsLongTextAtCharacterBoundaries) {
  const std::string s24000(24000, 'q');
  // Exactly 24000 bytes is still within the limit and comes back unchanged.
  EXPECT_EQ(truncate_terminal_output(s24000), s24000);

  const std::string plain = numbered_stream(30000);
  EXPECT_EQ(truncate_terminal_output(plain),
            plain.substr(0, 16000) + "\n\n[\u20266000 bytes truncated\u2026]\n\n" + plain.substr(22000));

  // Byte 16000 lies inside a three-byte character: the head ends before it.
  const std::string euro = "\xE2\x82\xAC";
  const std::string text = std::string(15999, 'a') + euro + std::string(7999, 'b');
  // One byte over the limit, yet three are dropped. A head of 16000 and a tail starting at 16001
  // would both cut into the character, so the head stops at 15999, the tail starts at 16002, and
  // the count covers the whole character.
  ASSERT_EQ(text.size(), 24001u);
  EXPECT_EQ(truncate_terminal_output(text),
            std::string(15999, 'a') + "\n\n[\u20263 bytes truncated\u2026]\n\n" + std::string(7999, 'b'));
}

TEST(TruncateTerminalOutput, TailStartMovesForwardToACharacterBoundary) {
  // The tail would start at the second byte of a two-byte character; it starts after it instead.
  const std::string text = std::string(16000, 'a') + "x\xC3\xA9" + std::string(7999, 'b');
  // The tail would begin at 24002 - 8000 = 16002, the character's second byte, so it moves to
  // 16003. The three bytes dropped are the x and both bytes of the character.
  ASSERT_EQ(text.size(), 24002u);
  EXPECT_EQ(truncate_terminal_output(text),
            std::string(16000, 'a') + "\n\n[\u20263 bytes truncated\u2026]\n\n" + std::string(7999, 'b'));
}

TEST(CombineCommandOutput, MergesStreams) {
  struct Case {
    const char* out;
    const char* err;
    const char* combined;
  };
  // A stream that holds only blanks counts as empty and is left out, label included. When both
  // have text, one line feed is put between them, which after "out\n" shows as an empty line.
  const Case cases[] = {
      {"", "", ""},
      {"out\n", "", "out\n"},
      {"", "word", "STDERR: word"},
      {"  \n", "word\n", "STDERR: word\n"},
      {"out\n", "word\n", "out\n\nSTDERR: word\n"},
      {"out", " \t\n", "out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out) + "|" + c.err);
    EXPECT_EQ(combine_command_output(capture_of({c.out}), capture_of({c.err})), c.combined);
  }
}

TEST(CombineCommandOutput, OverflowedStreamIsTruncatedAgainAndKeepsItsEnds) {
  // The capture drops 76000 bytes and renders 16000 + 62 + 8000 = 24062, which is again 62 over
  // the limit of the second cut.
  const std::string stream = numbered_stream(100000);
  const std::string combined = combine_command_output(capture_of({stream}), {});
  // The rendering's own marker (62 bytes with its line feeds) is what the truncation replaces.
  EXPECT_EQ(combined, stream.substr(0, 16000) + "\n\n[\u202662 bytes truncated\u2026]\n\n" + stream.substr(92000));
}

TEST(StripAnsiSequences, RemovesEscapeSequencesOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An unfinished sequence swallows the rest of the text. A title sequence ends at the bell
  // character or at ESC and a backslash, but bell, backspace and carriage return outside a
  // sequence are kept.
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32mok\x1b[K done", "ok done"},
      {"\x1b]0;title\x07rest", "rest"},
      {"\x1b]0;title\x1b\\rest", "rest"},
      {"\x1b]0;ti\x1bxtle\x07rest", "rest"},  // an ESC inside the command that does not end it
      {"a\x1b]0;never ended", "a"},
      {"a\x1b[12;3", "a"},
      {"abc\x1b[", "abc"},
      {"abc\x1b", "abc"},
      {"\x1bMabc", "abc"},
      {"\x1b\xC3\xA9!", "!"},  // a two-byte character after ESC goes whole
      {"keep\r\b\x07 these", "keep\r\b\x07 these"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_ansi_sequences(c.in), c.out);
  }
}

// A pipe whose write end the test controls.
struct TestPipe {
  os::UniqueFd read_end;
  os::UniqueFd write_end;
  TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take fewer bytes than offered, so the rest is offered again. On an error the
    // function returns without a word, and the test notices by the missing bytes.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(ReadBoundedProcessOutput, KeepsOnlyHeadAndTailOfAHugeStream) {
  TestPipe pipe;
  const std::string chunk = numbered_stream(1000000);
  // The thread owns the write end, and it is closed when the thread finishes. If it stayed in the
  // pipe object, the reader below would never see the end of file. The writer needs its own thread
  // because a pipe holds far less than 30 MB and would block it.
  std::thread writer([&, fd = std::move(pipe.write_end)] {
    for (int i = 0; i < 30; ++i) write_all(fd.get(), chunk);
  });
  const BoundedProcessOutput capture = read_bounded_process_output(std::move(pipe.read_end));
  writer.join();
  EXPECT_EQ(capture.total, 30000000u);
  EXPECT_EQ(capture.head, chunk.substr(0, 16000));
  EXPECT_EQ(capture.tail, chunk.substr(chunk.size() - 8000));
  // Bounded in memory, not merely in what is shown.
  EXPECT_LE(capture.head.capacity(), 2 * kBoundedOutputHeadBytes);
  EXPECT_LE(capture.tail.capacity(), 2 * kBoundedOutputTailBytes);
}

TEST(ReadBoundedProcessOutput, AbandonEndsTheReadButKeepsWhatWasWritten) {
  TestPipe pipe;
  write_all(pipe.write_end.get(), "written before");
  ReadAbandon abandon;
  BoundedProcessOutput capture;
  std::thread reader([&] { capture = read_bounded_process_output(std::move(pipe.read_end), &abandon); });
  // Gives the reader time to take the first text and wait for more, so that the second text and
  // the trigger meet a read in progress.
  std::this_thread::sleep_for(50ms);
  write_all(pipe.write_end.get(), ", and after");
  // Triggered after the second write, so those bytes are already in the pipe and have to be
  // collected before the reader leaves.
  abandon.trigger();
  // The thread writes the capture, so it may be read only after the join.
  reader.join();  // would hang if the open write end kept the reader
  EXPECT_EQ(capture.head, "written before, and after");
}

// The default limit of 30 seconds keeps a stuck program from holding up the tests; passing no
// value runs without a limit.
Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                        std::optional<std::uint64_t> timeout_ms = 30000) {
  return run_program_with_timeout(program, args, {.timeout_ms = timeout_ms});
}

TEST(RunProgramWithTimeout, ExitStatusDecidesSuccessAndOutputIsCombined) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool ok;
    std::string text;
  };
  // Non-zero exit codes and death by a signal count as failures, and the output is kept in both.
  // Blanks around the combined text are trimmed, so "  hi  " gives "hi".
  const Case cases[] = {
      {"bash", {"-c", "echo out; exit 0"}, true, "out"},
      {"zsh", {"-c", "echo out; exit 3"}, false, "out"},
      {"sh", {"-c", "exit 1"}, false, ""},
      {"sh", {"-c", "echo oops >&2; exit 2"}, false, "STDERR: oops"},
      {"bash", {"-c", "echo a; echo b >&2"}, true, "a\n\nSTDERR: b"},
      {"sh", {"-c", "echo '   ' >&2; echo '  hi  '"}, true, "hi"},
      {"sh", {"-c", "echo dying; kill -KILL $$"}, false, "dying"},
      {PYTHON, {"-c", "import sys; print('py'); sys.exit(4)"}, false, "py"},
      {"cat", {}, true, ""},  // standard input is empty, so this ends at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
    // Runs each case without and with a limit, since waiting for a child is done under different
    // conditions in the two and the result must be the same.
    for (const auto timeout : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(30000)}) {
      const auto result = run(c.program, c.args, timeout);
      EXPECT_EQ(result.ok(), c.ok);
      // The same text is expected on success and on failure; only the side of the result that
      // carries it differs.
      EXPECT_EQ(result.ok() ? result.value() : result.error(), c.text);
    }
  }
}

// A caller can tell a program that failed and printed nothing from one that gave a reason by the
// error kind, without looking at the text.
TEST(RunProgramWithTimeout, AFailureWithoutAWordIsToldApart) {
  const struct {
    std::string script;
    ErrorKind kind;
  } cases[] = {
      {"exit 1", ErrorKind::kFailedSilently},
      {"exit 3", ErrorKind::kFailedSilently},
      {"echo why >&2; exit 1", ErrorKind::kOther},
      {"echo why; exit 1", ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = run("sh", {"-c", c.script});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_kind(), c.kind);
  }
  // A program that cannot start is not one that failed without a word.
  EXPECT_EQ(run("velkor-no-such-program", {}).error_kind(), ErrorKind::kOther);
}

TEST(RunProgramWithTimeout, ProgramThatCannotStart) {
  testing::TempDir dir;
  const auto missing = run("velkor-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to run velkor-no-such-program: No such file or directory");

  const auto no_folder = run_program_with_timeout("pwd", {}, {.cwd = dir / "missing"});
  // The missing folder is reported in the words used for a missing program, so the message alone
  // does not say which of the two was absent.
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Failed to run pwd: No such file or directory");
}

TEST(RunProgramWithTimeout, RunsInTheGivenFolder) {
  testing::TempDir dir;
  // The option -P prints the path with symbolic links resolved. The expected path is made
  // canonical for the same reason, as the temporary folder may lie behind a link.
  const auto result = run_program_with_timeout("pwd", {"-P"}, {.cwd = dir.path()});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), std::filesystem::canonical(dir.path()).string());
}

TEST(RunProgramWithTimeout, TimeOutEndsTheCallWithItsText) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::uint64_t timeout;
    std::string text;
  };
  // A limit of 0 is a real limit that ends the call at once, not a way to ask for none. The part
  // about earlier output appears only if something was printed, with both streams combined and
  // trimmed as in a normal result.
  const Case cases[] = {
      {"sleep", {"600"}, 500, "Command timed out after 500ms while running sleep."},
      {"sleep", {"600"}, 0, "Command timed out after 0ms while running sleep."},
      {"bash",
       {"-c", "echo partial; echo warned >&2; sleep 600"},
       500,
       "Command timed out after 500ms while running bash.\nOutput before timeout:\npartial\n\nSTDERR: warned"},
      // The pipeline's processes all belong to the child's group and end with it.
      {"bash", {"-c", "sleep 600 | cat"}, 500, "Command timed out after 500ms while running bash."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto started = Clock::now();
    const auto result = run(c.program, c.args, c.timeout);
    EXPECT_LT(Clock::now() - started, kHang);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.text);
  }
}

TEST(RunProgramWithTimeout, LimitNotReachedOrHugeIsNoTimeOut) {
  // The largest possible value must work as a very long limit: added to the current time without
  // care, it would overflow and look as if it had already passed.
  for (const std::uint64_t timeout : {std::uint64_t{10000}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto result = run("sh", {"-c", "printf done"}, timeout);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "done");
  }
}

// Returns -1 when no id was printed, which the callers' check for a positive id turns into a
// failure that shows the text.
long pid_in(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("pid=([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

TEST(RunProgramWithTimeout, BackgroundedServerDoesNotHoldTheCallAndIsEnded) {
  for (const auto timeout : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(20000)}) {
    const auto started = Clock::now();
    // The server inherits the output pipes and keeps them open, so waiting for the end of file
    // would never finish. Port 0 lets the system pick a free port, and the short sleep gives the
    // server time to start before bash ends.
    const auto result =
        run("bash", {"-c", PYTHON + " -m http.server 0 --bind 127.0.0.1 & echo pid=$!; sleep 0.2"}, timeout);
    EXPECT_LT(Clock::now() - started, kHang);
    ASSERT_TRUE(result.ok()) << result.error();
    const long server = pid_in(result.value());
    ASSERT_GT(server, 0) << result.value();
    // Returning is not enough: the server must also have been ended, although bash finished
    // normally.
    EXPECT_TRUE(ends_within(server, 2s)) << "server " << server << " still runs";
  }
}

TEST(RunProgramWithTimeout, TimeOutEndsGrandchildrenHoldingThePipes) {
  const auto started = Clock::now();
  const auto result = run("bash", {"-c", "sleep 300 & echo pid=$!; sleep 300"}, 500);
  EXPECT_LT(Clock::now() - started, kHang);
  ASSERT_FALSE(result.ok());
  // The id is printed before the limit strikes, so it arrives in the error text with the other
  // output from before the time-out.
  const long grandchild = pid_in(result.error());
  ASSERT_GT(grandchild, 0) << result.error();
  EXPECT_TRUE(ends_within(grandchild, 2s)) << "grandchild " << grandchild << " still runs";
}

TEST(RunProgramWithTimeout, OutputOutsideTheGroupIsGivenUpAfterTheChildEnds) {
  // setsid takes the writer out of the child's group, so only the reader grace bounds the call.
  const auto started = Clock::now();
  // Without job control the background job is not a group leader, so setsid does not fork and $!
  // stays the id of the sleep that leaves the group.
  const auto result = run("bash", {"-c", "setsid sleep 600 & echo pid=$!"}, std::nullopt);
  EXPECT_LT(Clock::now() - started, kHang);
  ASSERT_TRUE(result.ok()) << result.error();
  const long escaped = pid_in(result.value());
  ASSERT_GT(escaped, 0) << result.value();
  // The call did not end this process, so the test does it, using the id alone.
  kill_process_tree(static_cast<std::uint32_t>(escaped));
  EXPECT_TRUE(ends_within(escaped, 2s)) << "escaped " << escaped << " still runs";
}

TEST(RunProgramWithTimeout, HugeOutputIsBoundedToHeadAndTail) {
  const auto result = run("sh", {"-c", "head -c 30000000 /dev/zero | tr '\\0' x; printf END"}, 60000);
  ASSERT_TRUE(result.ok()) << result.error();
  // In total 30000003 bytes are printed and 24000 kept, so the inner marker names 29976003 and is
  // 65 bytes long. The second cut removes exactly that marker, and the tail is 7997 x and the
  // three letters of END.
  const std::size_t inner_marker = rendering_marker(30000003 - 24000).size();
  EXPECT_EQ(result.value(), std::string(16000, 'x') + "\n\n[\u2026" + std::to_string(inner_marker) +
                                " bytes truncated\u2026]\n\n" + std::string(7997, 'x') + "END");
}

std::map<std::string, std::string> child_environment() {
  const auto result = run("env", {});
  EXPECT_TRUE(result.ok()) << result.error();
  std::map<std::string, std::string> vars;
  std::istringstream lines(result.ok() ? result.value() : "");
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives "b=c".
    // Lines without one, such as the rest of a value with line breaks, are skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST(RunProgramWithTimeout, ChildGetsTheScrubbedAgentEnvironment) {
  testing::EnvGuard env;
  env.set("VELKOR_TEST_API_TOKEN", "hunter2");
  env.set("SSH_AUTH_SOCK", "/tmp/agent.sock");
  // The name is in lower case, so the check for secret names must not depend on case.
  env.set("velkor_test_secret_x", "s3cret");
  env.set("VELKOR_TEST_PLAIN", "kept");
  env.set("GIT_PAGER", "less");
  env.unset("LANG");
  // A terminal name of blanks has to be treated like a missing one and replaced by the default
  // expected below.
  env.set("TERM", "  ");

  const auto vars = child_environment();
  for (const char* gone : {"VELKOR_TEST_API_TOKEN", "SSH_AUTH_SOCK", "velkor_test_secret_x"}) {
    EXPECT_EQ(vars.count(gone), 0u) << gone;
  }
  EXPECT_EQ(vars.at("VELKOR_TEST_PLAIN"), "kept");
  EXPECT_EQ(vars.at("PATH"), std::getenv("PATH"));
  EXPECT_EQ(vars.at("LANG"), "en_US.UTF-8");
  EXPECT_EQ(vars.at("TERM"), "xterm-256color");
  // This setting wins over the inherited "less", because a pager would wait for keys that nobody
  // presses.
  EXPECT_EQ(vars.at("GIT_PAGER"), "cat");
  EXPECT_EQ(vars.at("GIT_MERGE_AUTOEDIT"), "no");
  EXPECT_EQ(vars.at("CLICOLOR"), "0");
  EXPECT_EQ(vars.at("CLICOLOR_FORCE"), "0");
}

TEST(RunProgramWithTimeout, UsableLanguageAndTerminalAreKept) {
  testing::EnvGuard env;
  env.set("LANG", "de_DE.UTF-8");
  env.set("TERM", "screen");
  const auto vars = child_environment();
  EXPECT_EQ(vars.at("LANG"), "de_DE.UTF-8");
  EXPECT_EQ(vars.at("TERM"), "screen");
}

// Reads one line from a child's pipe, waiting at most a few seconds.
std::string read_line(int fd) {
  std::string line;
  const auto until = Clock::now() + 5s;
  char c = 0;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Reads one byte at a time, so nothing after the line is taken from the pipe. End of file and
    // errors end the line too, and the caller gets what had arrived by then.
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

TEST(KillProcessTree, EndsTheProcessAndWhatItStarted) {
  struct Case {
    const char* name;
    const char* script;
  };
  // With "set -m" the background job gets a process group of its own, so a signal to the child's
  // group would miss it. An ignored TERM is inherited by the sleep, so that case can end only by a
  // signal that cannot be ignored.
  const Case cases[] = {
      {"grandchild in the same group", "sleep 300 & echo $!; wait"},
      {"grandchild in a group of its own", "set -m; sleep 300 & echo $!; wait"},
      {"both ignore TERM", "trap '' TERM; sleep 300 & echo $!; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = os::spawn_piped({"bash", "-c", c.script});
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    const pid_t child = spawned->pid;
    // Waiting for the printed id makes sure that the grandchild exists before the tree is ended.
    const std::string line = read_line(spawned->out.get());
    ASSERT_FALSE(line.empty());
    const long grandchild = std::stol(line);

    const auto started = Clock::now();
    kill_process_tree(static_cast<std::uint32_t>(child));
    // The call has to take at least 150 ms in each case, so it may not return as soon as the first
    // signal is sent.
    EXPECT_GE(Clock::now() - started, 150ms);

    int status = 0;
    // The child belongs to this process and stays a zombie until this wait, so its id cannot pass
    // to another process in between. The status must show an end by signal, not a normal exit.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(ends_within(grandchild, 2s)) << "grandchild " << grandchild << " still runs";
  }
}

// The host's own id names no tree to end: neither the host (this test would not get past the call)
// nor anything it started is signalled.
TEST(KillProcessTree, LeavesTheHostAlone) {
  auto spawned = os::spawn_piped({"sleep", "300"});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  kill_process_tree(static_cast<std::uint32_t>(::getpid()));
  // The child ends by the signal sent now, not by one the call sent (a signal is delivered a little
  // after it is sent, so a look at the child right after the call could miss it).
  ASSERT_EQ(::kill(spawned->pid, SIGUSR1), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(spawned->pid, &status, 0), spawned->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "the host's child was signalled by the call";
}

TEST(EndProcessScopes, FindsOrphansByTheirTagsAndLeavesOthersAlone) {
  // Like the host, this test process takes in the orphans of its children.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  // A daemon that leaves its parent's tree and session: the parent exits at once, so the daemon's
  // parent is this process and nothing but its environment says where it came from.
  const auto leave_daemon = [](const std::string& worker, const std::string& terminal) -> pid_t {
    // The environment is built from nothing but PATH and the tags asked for, so a tag set for the
    // test process itself cannot reach the daemon. An empty tag is left out and not set to empty
    // text.
    std::vector<std::string> env = {std::string("PATH=") + std::getenv("PATH")};
    if (!worker.empty()) env.push_back(std::string(kWorkerIdVariable) + "=" + worker);
    if (!terminal.empty()) env.push_back(std::string(kTerminalIdVariable) + "=" + terminal);
    // The redirections keep the daemon from holding the pipes, and setsid takes it out of the
    // session while its id stays the one that $! printed.
    auto spawned = os::spawn_piped({"sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"}, {.env = env});
    if (!spawned.ok()) return -1;
    const std::string line = read_line(spawned->out.get());
    int status = 0;
    // Waits until the shell is gone, since only then does the daemon become an orphan and pass to
    // this process.
    os::reap_child(spawned->pid, &status, 0);
    return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
  };
  struct Case {
    const char* worker;
    const char* terminal;
    bool ended;
  };
  // One daemon matches by worker and one by terminal. The third carries tags of others and the
  // fourth none, and both must survive.
  const Case cases[] = {{"wA", "", true}, {"", "tA", true}, {"wB", "tB", false}, {"", "", false}};
  std::vector<pid_t> daemons;
  for (const auto& c : cases) {
    daemons.push_back(leave_daemon(c.worker, c.terminal));
    ASSERT_GT(daemons.back(), 0);
  }
  for (const pid_t daemon : daemons) {
    ASSERT_TRUE(os::read_process_stat(daemon).has_value());
    // Proves that the starting conditions hold: each daemon has lost its parent, so a walk down
    // from the shell that started it could not find it.
    EXPECT_EQ(os::read_process_stat(daemon)->ppid, ::getpid());
  }

  // Each scope names one tag and leaves the other unset. An unset tag must match nothing, or the
  // daemon without tags would be ended as well.
  ProcessScope by_worker;
  by_worker.worker_id = "wA";
  ProcessScope by_terminal;
  by_terminal.terminal_id = "tA";
  end_process_scopes({by_worker, by_terminal});

  for (std::size_t i = 0; i < daemons.size(); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].ended) {
      EXPECT_TRUE(ends_within(daemons[i], 2s));
    } else {
      // Checked before the kill below, which only clears away the survivors.
      EXPECT_FALSE(process_ended(daemons[i]));
      ::kill(daemons[i], SIGKILL);
    }
    int status = 0;
    // This process inherited the daemons and has to collect them itself. The wait also expects
    // those ended by the call to be still there as zombies, so the call may not reap them.
    EXPECT_EQ(::waitpid(daemons[i], &status, 0), daemons[i]);
  }
}

}  // namespace
}  // namespace velkor::console
