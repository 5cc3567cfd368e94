#include "redaction/redaction.h"

#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/redaction_pieces.h"

namespace velkor::redaction {
namespace {

using namespace velkor::testing;  // the piece tables

struct PlainTextCase {
  std::string in;
  std::string out;
};

// Texts that look plain at a glance but still change: white space of every kind, and
// credentials after other words.
TEST(RedactText, PlainLookingTextsStillChangeWhereTheyMust) {
  const PlainTextCase cases[] = {
      {"row 1", "row 1"},
      {"", ""},
      {"&<", "&<"},
      {" row", "row"},
      {"row ", "row"},
      {"a  b", "a b"},
      {"a\tb", "a b"},
      {"a\u00A0b", "a b"},
      {"a\u3000b", "a b"},
      {"x sk-12345678", "x [REDACTED]"},
      {"x ghp_12345", "x [REDACTED]"},
      {"Token abc", "Token abc"},
      {"Token a1b2c3d4", "Token [REDACTED]"},
      {"PASSWD=abc", "PASSWD=[REDACTED]"},
      {"-----BEGIN RSA PRIVATE KEY----- a -----END RSA PRIVATE KEY-----", "[REDACTED PRIVATE KEY]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST(RedactText, WordsAreJoinedBySingleBlanks) {
  const PlainTextCase cases[] = {
      {"a\n  b\r\n\tc", "a b c"},
      {"   ", ""},
      {"  lead and trail  ", "lead and trail"},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       "a b c"},
      {"caf\xE9 au lait", "caf\xE9 au lait"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

// The compact text the log keeps of the arguments, read back.
Json logged_args(const Json& args) { return Json::parse(redact_tool_args_log_text(args)); }

TEST(RedactToolArgsLogText, WalksValuesAndKeepsScalars) {
  const Json in = Json::parse(R"({
      "b": [["token: abc", 1, null, true, 2.5], {"x": ["sk-abcd1234", "plain  text"]}],
      "a": "note",
      "n": null
  })");
  const Json expected = Json::parse(R"({
      "a": "note",
      "b": [["token: [REDACTED]", 1, null, true, 2.5], {"x": ["[REDACTED]", "plain text"]}],
      "n": null
  })");
  EXPECT_EQ(logged_args(in), expected);
  EXPECT_EQ(redact_tool_args_log_text(Json(7)), "7");
  EXPECT_EQ(logged_args(Json("password: x")), Json("password: [REDACTED]"));
}

TEST(RedactToolArgsLogText, CredentialNamedMembersLoseTheirWholeValue) {
  const Json in = Json::parse(R"({
      "headers": {"Authorization": "Bearer x", "Cookie": "sid=1; theme=dark", "Accept": "text/html"},
      "password": "hunter2",
      "userPassword": {"value": "p"},
      "Set-Cookie": ["a=1"],
      "API_KEY": 12345,
      "clientSecret": null,
      "url": "https://example.test/?q=1"
  })");
  const Json expected = Json::parse(R"({
      "headers": {"Authorization": "[REDACTED]", "Cookie": "[REDACTED]", "Accept": "text/html"},
      "password": "[REDACTED]",
      "userPassword": "[REDACTED]",
      "Set-Cookie": "[REDACTED]",
      "API_KEY": "[REDACTED]",
      "clientSecret": "[REDACTED]",
      "url": "https://example.test/?q=1"
  })");
  EXPECT_EQ(logged_args(in), expected);
}

TEST(RedactToolArgsLogText, BulkyArgumentsBecomeTheirSize) {
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += "abcde\n";
  ASSERT_EQ(ten_lines.size(), 60u);
  const Json args = {{"path", "notes/a.md"}, {"content", ten_lines}, {"new_string", "token: abc"},
                     {"old_string", ""},     {"patch", 5},           {"nested", {{"content", "kept"}}}};
  const Json expected = {{"path", "notes/a.md"},
                         {"content", "[REDACTED] (59 bytes)"},
                         {"new_string", "[REDACTED] (17 bytes)"},
                         {"old_string", "[REDACTED] (0 bytes)"},
                         {"patch", 5},
                         {"nested", {{"content", "kept"}}}};
  EXPECT_EQ(logged_args(args), expected);
  EXPECT_EQ(logged_args(Json::object({{"content", {{"a", "token: x"}}}})),
            Json::object({{"content", {{"a", "token: [REDACTED]"}}}}));
  EXPECT_EQ(logged_args(Json::array({"token: x"})), Json::array({"token: [REDACTED]"}));
}

TEST(RedactToolArgsLogText, MembersComeOutWithSortedKeys) {
  const Json args = Json::parse(R"({"z": 1, "a": 2, "m": 3})");
  EXPECT_EQ(redact_tool_args_log_text(args), R"({"a":2,"m":3,"z":1})");
}

// The log's text is written straight from the arguments as compact JSON: escapes, scalars,
// invalid UTF-8 and arguments that are no object come out as dump_lossy writes them.
TEST(RedactToolArgsLogText, LogTextIsCompactJson) {
  struct LogCase {
    Json args;
    std::string text;
  };
  const LogCase cases[] = {
      {Json::parse(R"({"path": "a.md", "content": "x\n y\n", "patch": 5, "nested": {"content": "token: k"}})"),
       R"j({"content":"[REDACTED] (3 bytes)","nested":{"content":"token: [REDACTED]"},"patch":5,"path":"a.md"})j"},
      {Json::parse(R"({"headers": {"Authorization": "Bearer abc", "Accept": "*"}, "password": "p", "n": [1, 2.5, true,
                      null, "ghp_1234567890abcdefghij1234", {"secret": 1}], "content": {"a": "b"}})"),
       R"j({"content":{"a":"b"},"headers":{"Accept":"*","Authorization":"[REDACTED]"},)j"
       R"j("n":[1,2.5,true,null,"[REDACTED]",{"secret":"[REDACTED]"}],"password":"[REDACTED]"})j"},
      {Json::parse(R"({"sheets": [{"name": "Data", "rows": [[1, 1.25, true, "row 1", "&<", null, {"k": "v"}]]}]})"),
       R"j({"sheets":[{"name":"Data","rows":[[1,1.25,true,"row 1","&<",null,{"k":"v"}]]}]})j"},
      {Json::parse(R"({"text": "quote \" back \\ tab\t bell\u0007 \u00e9 \u2028 end", "content": "\u00e9  \u00e9"})"),
       "{\"content\":\"[REDACTED] (5 bytes)\",\"text\":\"quote \\\" back \\\\ tab bell\\u0007 \u00e9 end\"}"},
      {Json::parse(R"(["token: x", {"content": "kept as text"}])"),
       R"(["token: [REDACTED]",{"content":"kept as text"}])"},
      {Json::parse(R"("password=hunter2")"), R"("password=[REDACTED]")"},
      {Json::parse("7"), "7"},
      {Json(nullptr), "null"},
      {Json::object(), "{}"},
      {Json{{"bad", std::string("\xFF ok")}, {"content", std::string("\xC3")}},
       "{\"bad\":\"\uFFFD ok\",\"content\":\"[REDACTED] (1 bytes)\"}"},
  };
  for (const LogCase& c : cases) EXPECT_EQ(redact_tool_args_log_text(c.args), c.text) << dump_lossy(c.args);
}

// A workbook's rows run to megabytes; the log (300 entries, rewritten on each append) keeps each
// large member by its size alone and stays valid JSON, while small members stay as they were.
TEST(RedactToolArgsLogText, LogTextHoldsLargeMembersToTheirSize) {
  Json rows = Json::array();
  for (int n = 0; n < 2000; ++n) rows.push_back(Json::array({n, "x" + std::string(40, 'y')}));
  const Json sheets = Json::array({Json{{"name", "Data"}, {"rows", rows}}});
  const std::string long_text(70 * 1024, 'a');
  const Json args{{"path", "r.xlsx"}, {"sheets", sheets}, {"markdown", long_text}, {"title", "T"}};
  const Json logged = Json::parse(redact_tool_args_log_text(args));
  EXPECT_EQ(logged["path"], "r.xlsx");
  EXPECT_EQ(logged["title"], "T");
  EXPECT_EQ(logged["markdown"], "[REDACTED] (71680 bytes)");
  EXPECT_EQ(logged["sheets"], "[REDACTED] (" + std::to_string(dump_lossy(sheets).size()) + " bytes)");

  // A bulky text past the bound is measured as every bulky text is: the label's value ends at the
  // blank, and "password: [REDACTED] " is left before the rest.
  const Json bulky{{"content", "password: hunter2 " + std::string(70 * 1024, 'd')}};
  EXPECT_EQ(logged_args(bulky), (Json{{"content", "[REDACTED] (71701 bytes)"}}));

  // Just under the bound a member is kept whole.
  const Json small{{"markdown", std::string(64 * 1024, 'b')}};
  EXPECT_EQ(redact_tool_args_log_text(small), dump_lossy(small));

  // Many members each under the bound: the whole text becomes one marker.
  Json many = Json::object();
  for (int n = 0; n < 5; ++n) many["m" + std::to_string(n)] = std::string(60 * 1024, 'c');
  const std::string text = redact_tool_args_log_text(many);
  EXPECT_EQ(Json::parse(text), "[REDACTED] (" + std::to_string(dump_lossy(many).size()) + " bytes)");
}

std::string repeated(std::string_view piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// The work this thread has done: the instructions it retired where the kernel counts them for it,
// else its processor time in nanoseconds. Neither grows with the rest of the machine's load.
class WorkMeter {
 public:
  WorkMeter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  ~WorkMeter() {
    if (fd_ >= 0) ::close(fd_);
  }
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;

  uint64_t now() const {
    uint64_t count = 0;
    if (fd_ >= 0 && ::read(fd_, &count, sizeof(count)) == sizeof(count)) return count;
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return static_cast<uint64_t>(spent.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(spent.tv_nsec);
  }
  bool counts_instructions() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The work of redacting the text, and that the output grew by at most a marker for each byte that
// named a secret (as the fuzz target holds it).
uint64_t redaction_work(const WorkMeter& meter, const std::string& input) {
  const uint64_t before = meter.now();
  const size_t size = redact_text(input).size();
  const uint64_t work = meter.now() - before;
  EXPECT_LE(size, input.size() * 12 + 64) << input.substr(0, 40);
  return work;
}

// A long argument made of the starts of what each pass looks for, over and over, must not make any
// pass search the rest of the text again from each start. The test is bounded by the work it does,
// not by a time: each entry redacts a fixed budget of bytes, shared by its inputs, and each input
// must cost about sixteen times the work of its first sixteenth (a pass that searched again from
// each start would cost 256 times). The work is counted in instructions where the kernel counts
// them, so a busy machine does not move it; elsewhere in processor time, which a busy machine's
// caches still move by half again or more.
constexpr size_t kEntryBudget = 8 << 20;
constexpr size_t kLargestInput = 1 << 20;
constexpr size_t kSmallestInput = 128 << 10;
constexpr size_t kSlice = 16;
// Sixteen is linear, 256 quadratic; the sanitizers' bookkeeping and the caches lie between.
constexpr uint64_t kMostWorkRatio = 40;
// Processor time of a few milliseconds is too little to tell a shape from noise; a pass that searched
// again from each start would spend minutes on these sizes.
constexpr uint64_t kLeastJudgedNanos = 50'000'000;

void expect_linear_work(const WorkMeter& meter, const std::string& input) {
  const std::string slice = input.substr(0, input.size() / kSlice);
  uint64_t large = redaction_work(meter, input);
  uint64_t small = redaction_work(meter, slice);
  if (!meter.counts_instructions()) {
    if (large < kLeastJudgedNanos) return;
    // Processor time still moves a little with the caches: a ratio past the bound is measured again.
    for (int again = 0; again < 2 && large > kMostWorkRatio * small; ++again) {
      large = std::min(large, redaction_work(meter, input));
      small = std::min(small, redaction_work(meter, slice));
    }
  }
  EXPECT_LE(large, kMostWorkRatio * std::max<uint64_t>(small, 1)) << input.substr(0, 40);
}

void expect_mebibyte_arguments_finish(std::span<const std::string_view> pieces,
                                      std::span<const std::string> whole_inputs = {}) {
  const WorkMeter meter;
  size_t whole_bytes = 0;
  for (const std::string& input : whole_inputs) whole_bytes += input.size();
  const size_t share = pieces.empty() ? 0 : (kEntryBudget - std::min(kEntryBudget / 2, whole_bytes)) / pieces.size();
  const size_t bytes = std::clamp(share, kSmallestInput, kLargestInput);
  for (const std::string_view piece : pieces) expect_linear_work(meter, repeated(piece, bytes));
  for (const std::string& input : whole_inputs) expect_linear_work(meter, input);
}

TEST(RedactionLongInputs, ReadingStartsFinish) { expect_mebibyte_arguments_finish(kReadingPieces); }

TEST(RedactionLongInputs, ShapeStartsFinish) { expect_mebibyte_arguments_finish(kShapePieces); }

TEST(RedactionLongInputs, UrlStartsFinish) { expect_mebibyte_arguments_finish(kUrlPieces); }

TEST(RedactionLongInputs, LabelStartsFinish) { expect_mebibyte_arguments_finish(kLabelPieces); }

TEST(RedactionLongInputs, CommandStartsFinish) { expect_mebibyte_arguments_finish(kCommandPieces); }

TEST(RedactionLongInputs, ContextStartsFinish) { expect_mebibyte_arguments_finish(kContextPieces); }

TEST(RedactionLongInputs, FormatStartsFinish) { expect_mebibyte_arguments_finish(kFormatPieces); }

// The key files' starts, every start at once, and the inputs whose shape is more than one piece.
TEST(RedactionLongInputs, KeyFilesAndMixturesFinish) {
  constexpr size_t kMebibyte = 1 << 20;
  std::string mixture;
  while (mixture.size() < kMebibyte) {
    for (const auto& pieces :
         {std::span<const std::string_view>(kShapePieces), std::span<const std::string_view>(kUrlPieces),
          std::span<const std::string_view>(kLabelPieces), std::span<const std::string_view>(kCommandPieces),
          std::span<const std::string_view>(kContextPieces), std::span<const std::string_view>(kFormatPieces),
          std::span<const std::string_view>(kKeyFilePieces)}) {
      for (const std::string_view piece : pieces) mixture += piece;
    }
  }
  const std::string whole[] = {
      mixture,
      "https://x.test/run?cmd=" + repeated("mysql%20-uroot%20-pX%3B", kMebibyte),
      repeated("Private-Lines: 1 AAAA ", kMebibyte) + "Private-MAC: 00",
      "-----BEGIN X-----" + repeated("-----END", kMebibyte),
  };
  expect_mebibyte_arguments_finish(kKeyFilePieces, whole);
}

}  // namespace
}  // namespace velkor::redaction
