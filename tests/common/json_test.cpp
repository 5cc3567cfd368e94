#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_escape.h"
#include "common/json_reader.h"
#include "common/text.h"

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

// ---- reading ----

// The library's own parser, for comparison: its value, or its error's words.
struct LibraryReader {
  Json out;
  nlohmann::detail::json_sax_dom_parser<Json> dom{out, false};
  std::string error;
  bool null() { return dom.null(); }
  bool boolean(bool v) { return dom.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom.number_float(v, s); }
  bool string(std::string& v) { return dom.string(v); }
  bool binary(Json::binary_t& v) { return dom.binary(v); }
  bool start_object(std::size_t n) { return dom.start_object(n); }
  bool key(std::string& k) { return dom.key(k); }
  bool end_object() { return dom.end_object(); }
  bool start_array(std::size_t n) { return dom.start_array(n); }
  bool end_array() { return dom.end_array(); }
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
};

// "ok <text> <kind>" or "error <words>", bytes that are not UTF-8 made so (the library quotes
// them as they are, the reader as U+FFFD).
std::string library_answer(const std::string& text, bool whole) {
  LibraryReader reader;
  if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, whole)) {
    return utf8_lossy("error " + reader.error);
  }
  return "ok " + library_form(reader.out) + " " + std::to_string(static_cast<int>(reader.out.type()));
}

std::string answer(const std::string& text, bool whole) {
  const Result<Json> parsed = whole ? parse_json(text) : parse_leading_json(text);
  if (!parsed.ok()) return utf8_lossy("error " + parsed.error());
  return "ok " + library_form(*parsed) + " " + std::to_string(static_cast<int>(parsed->type()));
}

// The reader gives the library's values and, for short faults, the library's words byte for byte:
// line and column, the token it names, what it quotes as last read.
TEST(ReadJson, AnswersAsTheLibraryDoes) {
  const std::string cases[] = {
      "",
      " ",
      "[",
      "]",
      "{",
      "}",
      "[1,2",
      "{} x",
      "[\"\\",
      "1",
      "-",
      "-0",
      "-a",
      "01",
      "1.",
      "1.5e",
      "1e+",
      "1e400",
      "-1e400",
      "1e-400",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "tru",
      "true",
      "nul",
      "falsey",
      "\"abc",
      "\"a\x01\"",
      "\"a\nb\"",
      "\"\\u12\"",
      "\"\\uD800\"",
      "\"\\uD800\\u0041\"",
      "\"\\uDC00\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\x\"",
      "\"\xff\"",
      "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xc3\xa9\"",
      "\xef\xbb\xbf{}",
      "\xef\xbb{}",
      "\xef{}",
      "{\"a\":1,\"a\":2}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\":1 \"b\"}",
      "[true, x]",
      "\n\n  [1,\n  x]",
      std::string("{}\0xyz", 6),
      std::string("[1,\0]", 5),
      std::string("\"a\0b\"", 5),
      "{\"id\":7} xyz",
      "{\"id\":7}{}",
      "\xc2\xa0{}",
      "[\"a\" \"b\"]",
      "[1e5,1E-5,0.5,-0.0,1.7976931348623157e308]",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "{\"k\":{\"x\":[null,false]}}",
      "\t\r\n 5 \t",
      "5 6",
      "0\n0\n",
      "{ \n1\n,",
      "[-]",
      "1.5.5",
      "\"\\u00e9\"",
      "\"\\u0000\"",
      "{\"a\":}",
      "nulll",
      ":",
  };
  // Integers at and past the largest double's digits (too long to be quoted whole).
  const std::string digits[] = {"1" + std::string(308, '0'), "1" + std::string(309, '0'), "-" + std::string(309, '9'),
                                "-" + std::string(310, '1'), std::string(400, '7')};
  const auto unquoted = [](const std::string& answer) { return answer.substr(0, answer.find('\'')); };
  for (const std::string& text : digits) {
    EXPECT_EQ(unquoted(answer(text, true)), unquoted(library_answer(text, true))) << text;
  }
  for (const std::string& text : cases) {
    for (const bool whole : {true, false}) {
      EXPECT_EQ(answer(text, whole), library_answer(text, whole)) << text << (whole ? " whole" : " leading");
    }
  }
  // And on short random texts of JSON's own characters and a few others.
  std::mt19937 rng(11);
  const std::string alphabet = "[]{}:,\"\\ \n01-9.eE+tfnrulsu\x01\x7f\xc3\xa9\xe0\xff";
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 14, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(answer(text, true), library_answer(text, true)) << text;
  }
}

// A text that is not JSON is answered in a few hundred bytes however long the token it went wrong
// in: the error quotes that token's start and its end, where the fault is, as valid UTF-8.
TEST(ReadJson, QuotesOnlyAnExcerptOfALongBadToken) {
  const std::string long_run(1 << 16, 'a');
  struct Case {
    std::string text;
    std::string expected_end;  // how the error ends
  };
  const Case cases[] = {
      {"{\"x\":\"" + long_run + "\x01\"}", "aaaa<U+0001>'"},
      {"[0." + std::string(1 << 16, '1') + "x]", "1111x'; expected ']'"},
      {"[1," + std::string(1 << 16, '9') + "]", "9999'"},  // a number too large for a double
      {"[\"" + long_run + "\xc3\xa9\xff", "aa\xc3\xa9\xef\xbf\xbd'"},
      {"[\"" + long_run, "aaaa'"},
      {std::string(1 << 16, ' ') + "x", "  x'"},
  };
  for (const Case& c : cases) {
    const Result<Json> parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.ok());
    const std::string& error = parsed.error();
    EXPECT_LT(error.size(), 512u) << error.substr(0, 600);
    EXPECT_TRUE(utf8_valid(error)) << error;
    EXPECT_TRUE(error.ends_with(c.expected_end)) << error;
    EXPECT_NE(error.find("..."), std::string::npos) << error;
    // The words before the quote are the library's.
    const std::string library = library_answer(c.text, true);
    const std::size_t quote = library.find('\'');
    EXPECT_EQ("error " + error.substr(0, quote - 6), library.substr(0, quote)) << error;
  }
}

TEST(ReadJson, AStringTakesTheBufferReservedForItAndNothingElse) {
  // The receiver gets a buffer of the string's written size, which it may keep as the value.
  struct Strings : JsonEvents {
    std::vector<std::string> got;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool integer(std::int64_t) override { return true; }
    bool unsigned_integer(std::uint64_t) override { return true; }
    bool floating(double) override { return true; }
    bool string(std::string&& value) override {
      got.push_back(std::move(value));
      return true;
    }
    bool start_object() override { return true; }
    bool key(std::string&& key) override { return string(std::move(key)); }
    bool end_object() override { return true; }
    bool start_array() override { return true; }
    bool end_array() override { return true; }
  } strings;
  const std::string long_text(1000, 'z');
  std::string error;
  ASSERT_EQ(read_json("{\"" + long_text + "\":[\"\\u0041" + long_text + "\"]}", true, strings, error),
            JsonReadEnd::kRead);
  ASSERT_EQ(strings.got.size(), 2u);
  EXPECT_EQ(strings.got[0], long_text);
  EXPECT_EQ(strings.got[0].capacity(), long_text.size());
  EXPECT_EQ(strings.got[1], "A" + long_text);
  EXPECT_EQ(strings.got[1].capacity(), long_text.size() + 6);
}

}  // namespace
}  // namespace velkor
