#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "common/json_escape.h"

namespace velkor {
namespace {

std::string library_form(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The reply writer must produce the library's bytes exactly: clients compare and hash replies,
// and events carry the same text.
TEST(DumpLossy, WritesTheLibrarysTextForEveryKindOfValue) {
  Json every_byte = Json::array();
  for (int c = 0; c < 256; ++c) every_byte.push_back(std::string(1, static_cast<char>(c)) + "x");
  const Json cases[] = {
      nullptr,
      true,
      Json::object(),
      Json::array(),
      "",
      "plain ASCII with DEL \x7f and ~",
      "quote \" backslash \\ slash / controls \b\f\n\r\t\x01\x1f",
      "w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80",
      "invalid \xff\xfe and truncated \xe2\x82",
      "\xc0\xaf overlong",
      every_byte,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      640.0,
      std::numeric_limits<double>::quiet_NaN(),
      Json::binary({1, 2, 3}),
      {{"b", {1, "two", {{"\n", nullptr}}}}, {"a", Json::array({Json::object(), ""})}, {"\xff", "k"}},
  };
  for (const Json& value : cases) {
    EXPECT_EQ(dump_lossy(value), library_form(value)) << library_form(value);
  }
}

TEST(DumpLossy, MatchesTheLibraryOnRandomDocuments) {
  std::mt19937 rng(7);
  const auto random_text = [&] {
    std::string s(rng() % 12, '\0');
    // Mostly ASCII, sometimes any byte, so both paths and their boundary are crossed.
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 0x20 + rng() % 0x60);
    return s;
  };
  std::function<Json(int)> random_value = [&](int depth) -> Json {
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0:
        return random_text();
      case 1:
        return static_cast<std::int64_t>(rng()) - (1LL << 31);
      case 2:
        return static_cast<double>(rng()) / 7.0;
      case 3:
        return rng() % 2 == 0;
      case 4: {
        Json array = Json::array();
        for (unsigned i = rng() % 4; i > 0; --i) array.push_back(random_value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (unsigned i = rng() % 4; i > 0; --i) object[random_text()] = random_value(depth + 1);
        return object;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const Json value = random_value(0);
    ASSERT_EQ(dump_lossy(value), library_form(value)) << library_form(value);
  }
}

TEST(DumpLossy, AppendsAfterWhatIsThere) {
  std::string out = "prefix:";
  append_json_lossy(out, Json{{"k", "v"}});
  EXPECT_EQ(out, "prefix:{\"k\":\"v\"}");
}

// A large text may be sent as the body of its JSON string, written a slice at a time: the slices
// together must be the library's text between the quotes, wherever the text is cut.
TEST(JsonStringBody, SlicesOfValidTextWriteTheLibrarysString) {
  std::string every_byte_below_0x80;
  for (int c = 0; c < 0x80; ++c) every_byte_below_0x80 += static_cast<char>(c);
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ controls \b\f\n\r\t\x01\x1f DEL \x7f",
      "w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80\n\xe2\x82\xac",
      every_byte_below_0x80 + "\xc3\xa9" + every_byte_below_0x80,
  };
  for (const std::string& text : cases) {
    const std::string quoted = library_form(Json(text));
    const std::string body = quoted.substr(1, quoted.size() - 2);
    EXPECT_EQ(json_string_body_bytes(text), body.size()) << quoted;
    std::string whole;
    append_json_string_lossy(whole, text);
    EXPECT_EQ(whole, quoted);
    for (size_t slice : {size_t{1}, size_t{3}, size_t{7}, text.size() + 1}) {
      std::string sliced;
      for (size_t at = 0; at < text.size(); at += slice) {
        append_json_string_body(sliced, std::string_view(text).substr(at, slice));
      }
      EXPECT_EQ(sliced, body) << "slices of " << slice << " in " << quoted;
    }
  }
}

}  // namespace
}  // namespace velkor
