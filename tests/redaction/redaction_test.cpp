#include "redaction/redaction.h"

#include <gtest/gtest.h>

#include <chrono>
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

  // A bulky text past the bound still counts its redacted bytes, as every bulky text does: the
  // label's value runs to the end of its line, and "password: [REDACTED]" is left.
  const Json bulky{{"content", "password: hunter2 " + std::string(70 * 1024, 'd')}};
  EXPECT_EQ(logged_args(bulky), (Json{{"content", "[REDACTED] (20 bytes)"}}));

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

// A mebibyte argument made of the starts of what each pass looks for, over and over, must not
// make any pass search the rest of the text again from each start. Each input takes about two
// seconds in the sanitizer build on an idle machine and over ten times that on a loaded two-core
// one, so the inputs are split over tests that each run as an entry of their own.
void expect_mebibyte_arguments_finish(std::span<const std::string_view> pieces,
                                      std::span<const std::string> whole_inputs = {}) {
  constexpr size_t kMebibyte = 1 << 20;
  std::vector<std::string> inputs;
  for (const std::string_view piece : pieces) inputs.push_back(repeated(piece, kMebibyte));
  inputs.insert(inputs.end(), whole_inputs.begin(), whole_inputs.end());
  for (const std::string& input : inputs) {
    const auto started = std::chrono::steady_clock::now();
    // Grown by at most a marker for each byte that named a secret, as the fuzz target holds it.
    EXPECT_LE(redact_text(input).size(), input.size() * 12 + 64) << input.substr(0, 40);
    // A pass that searched again from each start would take hours, so this bound only has to
    // tell those apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(180)) << input.substr(0, 40);
  }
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
