#include "common/json_limits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr JsonBounds kIpc{.subject = "IPC message", .invalid_prefix = "IPC message is not valid JSON: "};

JsonBounds with_limits(std::size_t max_values, std::size_t max_parsed_bytes) {
  JsonBounds bounds = kIpc;
  bounds.limits.max_values = max_values;
  bounds.limits.max_parsed_bytes = max_parsed_bytes;
  return bounds;
}

// The bounds as given, once counted while built and once counted before (whatever the text's size).
std::vector<JsonBounds> both_ways(JsonBounds bounds) {
  JsonBounds first = bounds;
  first.limits.count_first_from_bytes = 0;
  bounds.limits.count_first_from_bytes = SIZE_MAX;
  return {bounds, first};
}

std::string describe(const Result<Json>& parsed) {
  return parsed.ok() ? "ok " + parsed->dump() : "error " + parsed.error();
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string values_text(std::size_t max) {
  return "IPC message has more than " + std::to_string(max) + " JSON values, the most the host accepts.";
}

std::string bytes_text(std::size_t bytes) {
  return "IPC message would take more than " + std::to_string(bytes) + " bytes once parsed, the most the host accepts.";
}

TEST(JsonBounded, ParsesAsTheLibraryAndRefusesWhatPassesALimit) {
  const std::string long_text(5000, 'x');
  struct Case {
    std::string text;
    std::size_t max_values;
    std::size_t max_parsed_bytes;
    std::string expected;  // "ok" and "invalid" for parse_json's value and words, else the whole answer
  };
  const Case cases[] = {
      // What parse_json reads comes back the same, every kind of value.
      {R"({"b":[1,-2,3.5,true,false,null],"a":{"k":"v","long key of the object":"\u00e9\n"}})", 100, 1 << 20, "ok"},
      {"\"" + long_text + "\"", 1, 1 << 20, "ok"},
      {R"({"k":1,"k":2})", 100, 1 << 20, "ok"},
      {" 7 ", 1, 1 << 20, "ok"},
      {nested(kJsonMaxDepth), 1000, 1 << 20, "ok"},
      // Text that is not JSON gets parse_json's words after the prefix.
      {nested(kJsonMaxDepth + 1), 1000, 1 << 20, "error IPC message is not valid JSON: recursion limit exceeded"},
      {"[1,2", 100, 1 << 20, "invalid"},
      {"", 100, 1 << 20, "invalid"},
      {"{} x", 100, 1 << 20, "invalid"},
      {"[\"\\", 100, 1 << 20, "invalid"},
      // Every value counts, containers too; keys do not.
      {"[1,2,3,4]", 5, 1 << 20, "ok"},
      {"[1,2,3,4,5]", 5, 1 << 20, "error " + values_text(5)},
      {R"({"a":1,"b":2,"c":3,"d":4})", 5, 1 << 20, "ok"},
      {R"({"a":[{"b":null}],"c":"d"})", 4, 1 << 20, "error " + values_text(4)},
      // A limit passed before the text goes wrong is what the answer names.
      {"[1,1,1,1,1,1,1,1,@", 5, 1 << 20, "error " + values_text(5)},
      // Memory: a few values of long text pass the count and not the estimate.
      {"[\"" + long_text + "\",\"" + long_text + "\"]", 10, 8 << 10, "error " + bytes_text(8 << 10)},
  };
  for (const Case& c : cases) {
    for (const JsonBounds& bounds : both_ways(with_limits(c.max_values, c.max_parsed_bytes))) {
      const std::string expected = c.expected == "ok" ? "ok " + parse_json(c.text).value().dump()
                                   : c.expected == "invalid"
                                       ? "error IPC message is not valid JSON: " + parse_json(c.text).error()
                                       : c.expected;
      EXPECT_EQ(describe(parse_json_bounded(c.text, bounds)), expected)
          << c.text.substr(0, 60) << " counted first: " << (bounds.limits.count_first_from_bytes == 0);
    }
  }
}

TEST(JsonBounded, EscapedTextIsChargedItsWrittenBytesEitherWay) {
  // Each escape is six bytes of text for one character. The reader reserves a string's written
  // bytes, which the value keeps, so the walk that builds nothing charges what the builder does.
  std::string text = "[\"";
  for (int i = 0; i < 500; ++i) text += "\\u0041";
  text += "\"]";
  const std::size_t bytes = json_parsed_bytes(parse_json_bounded(text, with_limits(SIZE_MAX, SIZE_MAX)).value());
  for (const JsonBounds& fits : both_ways(with_limits(10, bytes))) {
    EXPECT_EQ(describe(parse_json_bounded(text, fits)), "ok [\"" + std::string(500, 'A') + "\"]");
  }
  for (const JsonBounds& short_by_one : both_ways(with_limits(10, bytes - 1))) {
    EXPECT_EQ(describe(parse_json_bounded(text, short_by_one)), "error " + bytes_text(bytes - 1));
  }
}

TEST(JsonParseBudget, ALargeMessageWaitsForItsShareOrIsRefused) {
  JsonParseBudget budget(1 << 20, 200ms);
  JsonBounds bounds = kIpc;
  bounds.budget = &budget;
  bounds.limits.count_first_from_bytes = 16;
  const std::string text = R"(["one","two","three"])";
  const std::string busy =
      "error IPC message was not parsed: large messages being parsed at the same time hold the 1 MiB the host "
      "allows for them; try again.";

  std::optional<JsonParseBudget::Share> held = budget.take(1 << 20);
  ASSERT_TRUE(held);
  EXPECT_EQ(describe(parse_json_bounded(text, bounds)), busy);
  // Below the size that is counted first, no share is taken.
  bounds.limits.count_first_from_bytes = 1 << 10;
  EXPECT_EQ(describe(parse_json_bounded(text, bounds)), R"(ok ["one","two","three"])");
  bounds.limits.count_first_from_bytes = 16;

  // Given back while the parse waits: it goes ahead, and gives back its own share when done.
  std::thread giver([&held] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  EXPECT_EQ(describe(parse_json_bounded(text, bounds)), R"(ok ["one","two","three"])");
  giver.join();
  EXPECT_EQ(budget.held(), 0u);
  // A share larger than the whole budget is the whole budget.
  EXPECT_EQ(budget.take(5 << 20)->bytes(), std::size_t{1} << 20);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(JsonParseBudget, ARefusalIsToldFromTextThatIsNotJsonByItsKind) {
  JsonParseBudget budget(1 << 20, 0ms);
  JsonBounds small = with_limits(2, 1 << 20);
  small.budget = &budget;
  small.limits.count_first_from_bytes = 0;
  JsonBounds busy = kIpc;
  busy.budget = &budget;
  busy.limits.count_first_from_bytes = 0;
  JsonBounds unbudgeted = kIpc;  // small texts are never weighed against the budget
  unbudgeted.budget = &budget;
  const struct {
    const char* label;
    const char* text;
    const JsonBounds& bounds;
    bool refused;
    ErrorKind kind;
  } cases[] = {
      {"past a limit", "[1,2,3]", small, true, ErrorKind::kTooLarge},
      {"budget held", "[1]", busy, true, ErrorKind::kUnavailable},
      {"not JSON", "[1,", unbudgeted, false, ErrorKind::kOther},
  };
  const auto held = budget.take(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const BoundedJson parsed = parse_json_bounded(c.text, c.bounds);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.refused(), c.refused);
    EXPECT_EQ(parsed.error_kind(), c.kind);
  }
}

TEST(JsonParseBudget, AReaderThatMustNotWaitIsRefusedAtOnce) {
  JsonParseBudget budget(1 << 20, 5000ms);
  JsonBounds bounds = kIpc;
  bounds.budget = &budget;
  bounds.limits.count_first_from_bytes = 16;
  bounds.wait_for_budget = false;
  std::optional<JsonParseBudget::Share> held = budget.take(1 << 20);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(parse_json_bounded(R"(["one","two","three"])", bounds)),
            "error IPC message was not parsed: large messages being parsed at the same time hold the 1 MiB the host "
            "allows for them; try again.");
  // Time bound only catches a wait: the budget's own is five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(JsonParseBudget, AParsedValueHoldsItsShareUntilItsHolderLetsGo) {
  JsonParseBudget budget(64 << 20, 0ms);
  JsonBounds bounds = kIpc;
  bounds.budget = &budget;
  bounds.limits.count_first_from_bytes = 16;
  const std::string text = "[\"" + std::string(100000, 'v') + "\",[1,2,3]]";
  std::optional<JsonParseBudget::Share> share;
  Json value;
  {
    BoundedJson parsed = parse_json_bounded(text, bounds);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Held while the parse's answer lives...
    EXPECT_GE(budget.held(), json_parsed_bytes(*parsed));
    value = std::move(parsed).value();
    share = parsed.take_share();
  }
  // ...and while whoever took the value on holds the share.
  ASSERT_TRUE(share);
  EXPECT_EQ(budget.held(), share->bytes());
  EXPECT_GE(share->bytes(), json_parsed_bytes(value));
  share.reset();
  EXPECT_EQ(budget.held(), 0u);
  // A small text takes none.
  bounds.limits.count_first_from_bytes = 1 << 20;
  EXPECT_FALSE(parse_json_bounded(text, bounds).take_share());
}

// The budget tells when the messages of a burst have come home: each time what is held falls to a
// quarter of the mark after having reached it, once, on the thread that gave back, outside the
// budget's lock (the call reads the budget). Below the mark, or while more than a quarter stays
// held, it says nothing.
TEST(JsonParseBudget, SaysWhenWhatABurstHeldHasComeHome) {
  using Shares = std::vector<JsonParseBudget::Share>;
  struct Case {
    const char* name;
    std::function<void(JsonParseBudget&, Shares&)> run;
    std::vector<std::size_t> held_when_told;
  };
  const auto take = [](JsonParseBudget& budget, Shares& shares, std::size_t bytes) {
    std::optional<JsonParseBudget::Share> share = budget.take(bytes);
    ASSERT_TRUE(share);
    shares.push_back(std::move(*share));
  };
  const auto give_back_first = [](Shares& shares, std::size_t count) {
    shares.erase(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(count));
  };
  const Case cases[] = {
      {"never reached the mark",
       [&](JsonParseBudget& b, Shares& s) {
         for (int i = 0; i < 9; ++i) take(b, s, 11);
         s.clear();
       },
       {}},
      {"reached and all given back",
       [&](JsonParseBudget& b, Shares& s) {
         for (int i = 0; i < 10; ++i) take(b, s, 10);
         s.clear();
       },
       {20}},
      {"a quarter stays held, then goes",
       [&](JsonParseBudget& b, Shares& s) {
         for (int i = 0; i < 10; ++i) take(b, s, 10);
         give_back_first(s, 7);  // 30 held: more than a quarter
         give_back_first(s, 1);  // 20 held
         s.clear();              // told once only
       },
       {20}},
      {"two bursts, one after the other",
       [&](JsonParseBudget& b, Shares& s) {
         for (int round = 0; round < 2; ++round) {
           for (int i = 0; i < 4; ++i) take(b, s, 25);
           s.clear();
         }
       },
       {25, 25}},
      {"grown step by step, then shrunk",
       [&](JsonParseBudget& b, Shares& s) {
         s.push_back(b.empty_share());
         for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.back().grow(1));
         s.back().shrink_to(30);
         s.back().shrink_to(25);
       },
       {25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonParseBudget budget(1000, 0ms);
    std::vector<std::size_t> told;
    budget.on_drained(100, [&] { told.push_back(budget.held()); });
    Shares shares;
    c.run(budget, shares);
    shares.clear();
    EXPECT_EQ(told, c.held_when_told);
  }
}

// Where a message's value waits with its call, a small one takes budget as well, as it is built:
// exactly what its value was counted at once it is built, and given back when it is refused.
TEST(JsonParseBudget, ASmallMessageIsChargedAsItIsBuiltWhereItsBoundsSaySo) {
  constexpr std::size_t kTotal = 1 << 20;
  JsonParseBudget budget(kTotal, 5000ms);
  JsonBounds bounds = kIpc;
  bounds.budget = &budget;
  bounds.wait_for_budget = false;
  bounds.charge_small_messages = true;
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) many += i == 0 ? R"({"a":1})" : R"(,{"a":1})";
  many += "]";
  const std::string busy =
      "error IPC message was not parsed: large messages being parsed at the same time hold the 1 MiB the host "
      "allows for them; try again.";

  {
    BoundedJson parsed = parse_json_bounded(many, bounds);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const std::optional<JsonParseBudget::Share> share = parsed.take_share();
    ASSERT_TRUE(share);
    EXPECT_EQ(share->bytes(), json_parsed_bytes(*parsed));
    EXPECT_EQ(budget.held(), share->bytes());
    // Far more than the text's bytes: the reason small messages are charged at all.
    EXPECT_GT(share->bytes(), 10 * many.size());
  }
  EXPECT_EQ(budget.held(), 0u);

  const std::size_t needs = json_parsed_bytes(Json::parse(many));
  const struct {
    const char* label;
    std::size_t left;  // what the budget has room for
    std::string text;
    bool refused;
  } cases[] = {
      {"room for all of it", needs + (64 << 10), many, false},
      {"room for part of it", needs / 2, many, true},
      {"room for a small one's first step", 64 << 10, "[1]", false},
      {"no room at all", 0, "[1]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto others = budget.take(kTotal - c.left, 0ms);
    ASSERT_TRUE(others);
    BoundedJson parsed = parse_json_bounded(c.text, bounds);
    if (c.refused) {
      EXPECT_EQ(describe(parsed), busy);
      EXPECT_EQ(parsed.error_kind(), ErrorKind::kUnavailable);
      // What it had taken on the way is given back at once.
      EXPECT_EQ(budget.held(), others->bytes());
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(budget.held(), others->bytes() + json_parsed_bytes(*parsed));
    }
  }
  EXPECT_EQ(budget.held(), 0u);
  // A message that passes a limit within what the budget has room for is refused in its words.
  bounds.limits.max_values = 3;
  const auto others = budget.take(kTotal - (64 << 10), 0ms);
  EXPECT_EQ(describe(parse_json_bounded("[1,2,3]", bounds)),
            "error IPC message has more than 3 JSON values, the most the host accepts.");
}

// ---- large messages, in a child whose peak memory is its own ----

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::stoul(line.substr(name.size()));
  }
  return 0;
}

// Runs `parse` in a forked child with a fresh peak; answers its exit status, which is 0 when the
// parse answered as expected and the peak rose by less than `peak_limit` bytes, 1 for a wrong answer
// and 2 for a higher peak.
int in_child(const std::function<bool()>& parse, std::size_t peak_limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = status_kib("VmRSS");
    const bool right = parse();
    const std::size_t peak = status_kib("VmHWM");
    ::_exit(!right ? 1 : (peak - before) * 1024 >= peak_limit ? 2 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JsonBoundedLarge, ABigStringPassesAndABigArrayIsRefusedAtLittleCost) {
  // Ten million characters as one string: about ten megabytes parsed, well within the limits. The
  // parser holds the value and its own copy of the token, each grown by doubling to up to 1.7 times
  // the text here; under AddressSanitizer the blocks they grew out of stay in its quarantine too.
  constexpr std::size_t kChars = 10'000'000;
  std::string big_string = "\"" + std::string(kChars, 's') + "\"";
  EXPECT_EQ(in_child(
                [&] {
                  auto parsed = parse_json_bounded(big_string, kIpc);
                  return parsed.ok() && parsed->get_ref<const std::string&>().size() == kChars;
                },
                8 * big_string.size()),
            0);
  big_string = {};

  // As many bytes again of five million numbers: refused before a value is built, at almost no cost.
  std::string big_array(2 * kChars + 1, ',');
  big_array.front() = '[';
  for (std::size_t i = 1; i < big_array.size(); i += 2) big_array[i] = '0';
  big_array.back() = ']';
  EXPECT_EQ(in_child(
                [&] {
                  auto parsed = parse_json_bounded(big_array, kIpc);
                  return !parsed.ok() && parsed.refused() && parsed.error() == values_text(kMaxJsonMessageValues);
                },
                big_array.size() / 4),
            0);
}

// What a value is charged is what it takes: for values of every shape, the process's peak rises by
// no more than the budget share its parse took (the value's figure and what the reader held apart
// from it). Measured in this build's
// allocator: glibc's, or AddressSanitizer's with its redzones, shadow and quarantine.
// And the limit on memory holds at that figure exactly: a value whose figure is N bytes passes a
// limit of N and not one of N - 1, whichever way it is counted.
TEST(JsonBoundedLarge, TheChargeCoversTheMeasuredPeakForEveryShape) {
  const auto repeated = [](std::string_view open, const std::function<std::string(int)>& item, int count,
                           std::string_view close) {
    std::string text(open);
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += item(i);
    }
    return text + std::string(close);
  };
  const auto number = [](int i) { return std::to_string(i); };
  struct Shape {
    std::string name;
    std::string text;
  };
  const Shape shapes[] = {
      {"unique short keys", repeated(
                                "{", [&](int i) { return "\"k" + number(i) + "\":1"; }, 300'000, "}")},
      {"long keys and strings", repeated(
                                    "{",
                                    [&](int i) {
                                      return "\"a key of thirty-two characters " + number(i) + "\":\"" +
                                             std::string(40, 'v') + "\"";
                                    },
                                    150'000, "}")},
      {"short escaped strings", repeated(
                                    "[", [](int) { return std::string(R"("\u0041\u0042")"); }, 500'000, "]")},
      {"small numbers", repeated(
                            "[", [](int i) { return std::to_string(i % 100); }, 1'000'000, "]")},
      {"floats", repeated(
                     "[", [](int i) { return std::to_string(i) + ".5e-3"; }, 500'000, "]")},
      {"empty containers", repeated(
                               "[", [](int) { return std::string("{},[]"); }, 200'000, "]")},
      {"records",
       repeated(
           "[", [&](int i) { return R"({"id":)" + number(i) + R"(,"name":"n)" + number(i) + R"(","ok":true})"; },
           150'000, "]")},
      {"one long string", "\"" + std::string(40 << 20, 's') + "\""},
  };
  for (const Shape& shape : shapes) {
    JsonParseBudget budget(SIZE_MAX, 0ms);
    JsonBounds bounds = with_limits(SIZE_MAX, SIZE_MAX);
    bounds.budget = &budget;
    bounds.limits.count_first_from_bytes = 0;
    // The child answers 0 when its peak rose by no more than the share (and a little slack) and
    // the limit holds at the value's figure exactly, 2 when the peak rose more, 3 when the limit
    // does not hold there, 1 when the parse failed. (How far below the share it stays depends on
    // what freed memory the child finds already resident, so only the bound is held.)
    const pid_t child = ::fork();
    if (child == 0) {
      // A small parse first, so that what any first parse sets up once (the allocator's books for
      // each size of block, the reader's own) is not taken for what this value costs.
      (void)parse_json_bounded(R"([{"k":"v\n","n":[1,2.5e-3,true,null,{}]}])", with_limits(SIZE_MAX, SIZE_MAX));
      std::ofstream("/proc/self/clear_refs") << "5";
      const std::size_t before = status_kib("VmRSS") * 1024;
      BoundedJson parsed = parse_json_bounded(shape.text, bounds);
      if (!parsed.ok()) ::_exit(1);
      const std::size_t rise = status_kib("VmHWM") * 1024 - before;
      const std::size_t share = budget.held();
      std::fprintf(stderr, "%s: the peak rose %zu KiB, the share %zu KiB\n", shape.name.c_str(), rise >> 10,
                   share >> 10);
      // What the process itself touches meanwhile (the allocator's own books, the stack).
      constexpr std::size_t kSlack = 3 << 20;
      if (rise > share + kSlack) ::_exit(2);
      // A limit of the figure lets the value pass, and one a byte less refuses it, both for the
      // walk that counts first and for the builder.
      const std::size_t bytes = json_parsed_bytes(*parsed);
      const auto walked = [&](std::size_t limit) {
        return json_limits_refusal(shape.text, with_limits(SIZE_MAX, limit)).value_or("passes");
      };
      const auto built = [&](std::size_t limit) {
        JsonBounds limited = with_limits(SIZE_MAX, limit);
        limited.limits.count_first_from_bytes = SIZE_MAX;
        const BoundedJson again = parse_json_bounded(shape.text, limited);
        return again.ok() ? std::string("passes") : again.error();
      };
      const std::string refused = bytes_text(bytes - 1);
      for (const auto& [how, fits, short_by_one] : {std::tuple{"walked", walked(bytes), walked(bytes - 1)},
                                                    std::tuple{"built", built(bytes), built(bytes - 1)}}) {
        if (fits != "passes" || short_by_one != refused) {
          std::fprintf(stderr, "%s, %s: at %zu bytes \"%s\", at one less \"%s\"\n", shape.name.c_str(), how, bytes,
                       fits.c_str(), short_by_one.c_str());
          ::_exit(3);
        }
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << shape.name;
  }
}

}  // namespace
}  // namespace velkor
