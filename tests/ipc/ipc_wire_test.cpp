#include "ipc/ipc_wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_limits.h"
#include "ipc/owned_reply.h"

namespace velkor::ipc {
namespace {

using namespace std::string_literals;

TEST(IpcLines, ReadsInvokesAndShellActionsOrSaysWhatIsWrong) {
  struct Case {
    const char* line;
    const char* error;  // nullptr when the line reads
    const char* id;     // the id its answer carries, as JSON text
  };
  const char* const kNotAnObject = "IPC invoke message \"args\" must be a JSON object.";
  const char* const kNoType = "IPC message must be a JSON object with a \"type\" of \"invoke\" or \"shell\".";
  const Case cases[] = {
      {R"({"type":"invoke","id":7,"cmd":"c","args":{"a":[1]}})", nullptr, "7"},
      {R"({"type":"invoke","cmd":"c"})", nullptr, "null"},
      {R"({"type":"shell","id":"s","action":"state"})", nullptr, R"("s")"},
      // An id is given back as it was written: a number past 64 bits is not rounded, a text keeps
      // its escapes.
      {R"({"type":"invoke","id":123456789012345678901234567890,"cmd":"c"})", nullptr, "123456789012345678901234567890"},
      {R"({"type":"invoke","id":-1.50e+3,"cmd":"c"})", nullptr, "-1.50e+3"},
      {R"({"type":"invoke","id":"\u00e9\"","cmd":"c"})", nullptr, R"("\u00e9\"")"},
      // The parser passes over a byte order mark, and so does the search for the id.
      {"\xef\xbb\xbf{\"type\":\"invoke\",\"id\":7,\"cmd\":\"c\"}", nullptr, "7"},
      // Whatever is wrong with a message that has an id, its answer carries that id.
      {R"({"type":"invoke","id":1,"cmd":"c","args":[]})", kNotAnObject, "1"},
      {R"({"type":"invoke","id":2,"cmd":"c","args":"{}"})", kNotAnObject, "2"},
      {R"({"type":"invoke","id":3,"cmd":"c","args":4.5})", kNotAnObject, "3"},
      {R"({"args":null,"id":{"k":[1]},"cmd":"c","type":"invoke"})", kNotAnObject, R"({"k":[1]})"},
      {R"({"type":"invoke","id":"x","cmd":3})", "IPC invoke message needs a string \"cmd\".", R"("x")"},
      {R"({"type":"invoke","id":1})", "IPC invoke message needs a string \"cmd\".", "1"},
      {R"({"type":"other","id":false})", "Unknown IPC message type: other", "false"},
      {R"({"type":1,"id":9})", kNoType, "9"},
      {R"({"id":10})", kNoType, "10"},
      // Without an id, or without an object to hold one, the answer's id is null.
      {R"({"type":"invoke","cmd":"c","args":[]})", kNotAnObject, "null"},
      {R"({"type":1})", kNoType, "null"},
      {R"([{"type":"invoke","id":1}])", kNoType, "null"},
      {R"("id")", kNoType, "null"},
  };
  for (const auto& c : cases) {
    const IpcLine read = read_ipc_line(c.line);
    EXPECT_EQ(read.id, c.id) << c.line;
    if (c.error != nullptr) {
      EXPECT_EQ(read.kind, IpcLine::Kind::kRefused) << c.line;
      EXPECT_EQ(read.error, c.error) << c.line;
      continue;
    }
    EXPECT_NE(read.kind, IpcLine::Kind::kRefused) << c.line << ": " << read.error;
  }
  const auto invoke = read_ipc_line(R"({"type":"invoke","id":7,"cmd":"c","args":{"a":[1]}})");
  EXPECT_EQ(invoke.kind, IpcLine::Kind::kInvoke);
  EXPECT_EQ(invoke.command, "c");
  EXPECT_EQ(invoke.args, (Json{{"a", {1}}}));
  const auto bare = read_ipc_line(R"({"type":"invoke","cmd":"c"})");
  EXPECT_EQ(bare.args, Json::object());
  const auto action = read_ipc_line(R"({"type":"shell","id":"s","action":"state"})");
  EXPECT_EQ(action.kind, IpcLine::Kind::kShell);
  EXPECT_EQ(action.message, (Json{{"type", "shell"}, {"id", "s"}, {"action", "state"}}));
  EXPECT_EQ(ipc_reply_line(R"("x")", "ok", Json{{"b", "\xff"}}),
            "{\"id\":\"x\",\"ok\":{\"b\":\"\xef\xbf\xbd\"},\"type\":\"reply\"}\n");
  EXPECT_EQ(ipc_reply_line("null", "error", "no"), "{\"error\":\"no\",\"id\":null,\"type\":\"reply\"}\n");
  EXPECT_EQ(ipc_reply_line("123456789012345678901234567890", "ok", 1),
            "{\"id\":123456789012345678901234567890,\"ok\":1,\"type\":\"reply\"}\n");
}

// Lines that are not JSON, or not all of it, still tell the id that stands before what is wrong.
TEST(IpcLines, ALineThatIsNotJsonAfterItsIdIsAnsweredUnderIt) {
  struct Case {
    std::string line;
    const char* id;
  };
  const Case cases[] = {
      {R"({"type":"invoke","id":7,"cmd":"c"}xyz)", "7"},
      {R"({"type":"invoke","id":7,"cmd":"c"}{"type":"invoke","id":8})", "7"},
      {R"({"type":"invoke","id":7,"cmd":"c","args":{"n":1e400}})", "7"},
      {"{\"type\":\"invoke\",\"id\":7,\"cmd\":\"c\",\"args\":{\"s\":\"\xff\"}}", "7"},
      {"{\"type\":\"invoke\",\"id\":7,\"cmd\":\"c\",\"args\":{\"s\":\"a\0b\"}}"s, "7"},
      {"\xc2\xa0{\"type\":\"invoke\",\"id\":7,\"cmd\":\"c\"}", "7"},
      {R"({"type":"invoke","id":123456789012345678901234567890,"cmd":"c"} x)", "123456789012345678901234567890"},
      {R"({"type":"invoke","id":7,"cmd":"c","args":{"a":[1,2)", "7"},
  };
  for (const auto& c : cases) {
    const IpcLine read = read_ipc_line(c.line);
    EXPECT_EQ(read.kind, IpcLine::Kind::kRefused) << c.line;
    EXPECT_EQ(read.id, c.id) << c.line;
    EXPECT_TRUE(read.error.starts_with("IPC message is not valid JSON: ")) << read.error;
  }
}

TEST(IpcLines, TheMemberIsFoundOnlyWhereTheLineIsWellFormedUpToIt) {
  struct Case {
    std::string line;
    std::optional<std::string> text;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {R"({"id":7})", "7"},
      {R"( { "id" : "a b" , "x": y)", R"("a b")"},
      {R"({"id":null,"x":1})", "null"},
      {R"({"id":true})", "true"},
      {R"({"id":-0.5E-2})", "-0.5E-2"},
      {R"({"id":"\ud83d\ude00"})", R"("\ud83d\ude00")"},
      {"{\"id\":\"\xf0\x9f\x98\x80\"}", "\"\xf0\x9f\x98\x80\""},
      {R"({"\u0069d":4})", "4"},
      {R"({"a":{"id":1,"b":[{"c":"}]"}]},"id":2})", "2"},
      {R"({"a":[1,true,null,"x",{}],"id":3})", "3"},
      {R"({"id":5,"id":6})", "5"},
      {R"({"id":7,)", "7"},  // a line cut short after its id
      // Not well formed before the member, or not through its value.
      {R"({"a":xyz,"id":1})", std::nullopt},
      {"{\"a\":\"\xff\",\"id\":1}", std::nullopt},
      {"{\"a\":\"\x01\",\"id\":1}", std::nullopt},
      {R"({"a":1e,"id":1})", std::nullopt},
      {R"({"a":01,"id":1})", std::nullopt},
      {R"({"a":[1,],"id":1})", std::nullopt},
      {R"({"a":{"b"},"id":1})", std::nullopt},
      {R"({"a" 1,"id":1})", std::nullopt},
      {R"({"a":"\x","id":1})", std::nullopt},
      {"{\"a\":" + deep + ",\"id\":1}", std::nullopt},
      {R"({"id":1)", std::nullopt},  // the number may go on
      {R"({"id":1x})", std::nullopt},
      {R"({"id":01})", std::nullopt},
      {R"({"id":"\ud800"})", std::nullopt},
      {R"({"id":"\udc00x"})", std::nullopt},
      {"{\"id\":\"a\nb\"}", std::nullopt},
      {R"({"id":tru})", std::nullopt},
      // A number no reader of the answer could take back; one that rounds to zero is still read.
      {R"({"id":1e400})", std::nullopt},
      {R"({"id":-1.5E+309})", std::nullopt},
      {R"({"id":1e-400})", "1e-400"},
      // Not a scalar, too long, or no object to hold it.
      {R"({"id":{"k":1}})", std::nullopt},
      {R"({"id":[1]})", std::nullopt},
      {"{\"id\":\"" + std::string(kMaxIpcMemberTextBytes, 'x') + "\"}", std::nullopt},
      {R"({"idx":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"("id")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = ipc_line_member(c.line, "id");
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.text) << c.line;
  }
  EXPECT_EQ(ipc_line_member(R"({"secret":"ab12","type":"invoke","id":1,"args":)", "secret"), R"("ab12")");
}

// Every message holds its share of the parse budget from its reading until it is answered, a
// small one too; one the budget has no room for is refused under its id.
TEST(IpcLines, EveryMessageTakesItsShareOfTheParseBudget) {
  JsonParseBudget& budget = json_parse_budget();
  ASSERT_EQ(budget.held(), 0u);
  {
    const IpcLine read = read_ipc_line(R"({"type":"invoke","id":7,"cmd":"c","args":{"a":[{},{},{}]}})");
    ASSERT_EQ(read.kind, IpcLine::Kind::kInvoke) << read.error;
    ASSERT_TRUE(read.held);
    EXPECT_GT(budget.held(), 0u);
  }
  EXPECT_EQ(budget.held(), 0u);
  const auto all = budget.take(budget.total(), std::chrono::milliseconds::zero());
  ASSERT_TRUE(all);
  const IpcLine refused = read_ipc_line(R"({"type":"invoke","id":"x","cmd":"c"})");
  EXPECT_EQ(refused.kind, IpcLine::Kind::kRefused);
  EXPECT_EQ(refused.id, R"("x")");
  EXPECT_EQ(refused.error,
            "IPC message was not parsed: large messages being parsed at the same time hold the 512 MiB the host "
            "allows for them; try again.");
  EXPECT_FALSE(refused.held);
}

// Records what it is answered with; takes over a value when it can.
class RecordingReply : public app::IpcReply, public OwnedReply {
 public:
  explicit RecordingReply(std::vector<std::string>& answers) : answers_(answers) {}
  ~RecordingReply() override { answers_.push_back("dropped"); }
  void resolve(const Json& value) override { answers_.push_back("resolve " + value.dump()); }
  void resolve_owned(Json value) override { answers_.push_back("owned " + value.dump()); }
  void reject(const std::string& error) override { answers_.push_back("reject " + error); }

 private:
  std::vector<std::string>& answers_;
};

TEST(IpcReplies, AReplyHoldsItsMessagesShareUntilItIsAnsweredOrDropped) {
  JsonParseBudget budget(1 << 20, std::chrono::milliseconds::zero());
  const auto held = [&budget] {
    auto share = budget.take(1000, std::chrono::milliseconds::zero());
    return std::make_shared<JsonParseBudget::Share>(std::move(*share));
  };
  const struct {
    const char* label;
    std::function<void(app::IpcReply&)> answer;  // nothing: the reply is dropped unanswered
    std::vector<std::string> answers;
  } cases[] = {
      {"resolved",
       [](app::IpcReply& r) {
         r.resolve(Json{{"a", 1}});
       },
       {R"(resolve {"a":1})", "dropped"}},
      {"taken over", [](app::IpcReply& r) { resolve_handing_over(r, Json("big")); }, {R"(owned "big")", "dropped"}},
      {"rejected", [](app::IpcReply& r) { r.reject("no"); }, {"reject no", "dropped"}},
      {"dropped", nullptr, {"dropped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> answers;
    std::shared_ptr<app::IpcReply> reply = reply_holding(std::make_shared<RecordingReply>(answers), held());
    EXPECT_EQ(budget.held(), 1000u);
    // A holder of the call that lives on past its answer (a job's capture) keeps nothing held.
    std::shared_ptr<app::IpcReply> kept = reply;
    reply.reset();
    if (c.answer) {
      c.answer(*kept);
      EXPECT_EQ(budget.held(), 0u);
    } else {
      EXPECT_EQ(budget.held(), 1000u);
    }
    kept.reset();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(answers, c.answers);
  }
  // Without a share there is nothing to hold: the reply itself is answered.
  std::vector<std::string> answers;
  const auto plain = std::make_shared<RecordingReply>(answers);
  EXPECT_EQ(reply_holding(plain, nullptr), plain);
}

}  // namespace
}  // namespace velkor::ipc
