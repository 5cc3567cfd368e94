#include "common/json.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/json_escape.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace velkor {
namespace {

// ---- reading ----

enum class Token : std::uint8_t {
  kUninitialized,
  kTrue,
  kFalse,
  kNull,
  kString,
  kUnsigned,
  kInteger,
  kFloat,
  kBeginArray,
  kBeginObject,
  kEndArray,
  kEndObject,
  kNameSeparator,
  kValueSeparator,
  kError,
  kEnd,
  kLiteralOrValue,
};

// The library's names of its tokens, as its errors give them.
const char* token_name(Token token) {
  switch (token) {
    case Token::kUninitialized:
      return "<uninitialized>";
    case Token::kTrue:
      return "true literal";
    case Token::kFalse:
      return "false literal";
    case Token::kNull:
      return "null literal";
    case Token::kString:
      return "string literal";
    case Token::kUnsigned:
    case Token::kInteger:
    case Token::kFloat:
      return "number literal";
    case Token::kBeginArray:
      return "'['";
    case Token::kBeginObject:
      return "'{'";
    case Token::kEndArray:
      return "']'";
    case Token::kEndObject:
      return "'}'";
    case Token::kNameSeparator:
      return "':'";
    case Token::kValueSeparator:
      return "','";
    case Token::kError:
      return "<parse error>";
    case Token::kEnd:
      return "end of input";
    case Token::kLiteralOrValue:
      return "'[', '{', or a literal";
  }
  return "unknown token";
}

constexpr const char* kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                                           "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                           "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

std::string hex4(unsigned value) {
  char text[5];
  std::snprintf(text, sizeof text, "%.4X", value);
  return text;
}

// A quoted piece of the input this long or shorter is quoted whole; a longer one by its first and
// last bytes, which hold where it began and where it went wrong.
constexpr std::size_t kQuotedWhole = 160;
constexpr std::size_t kQuotedHead = 48;
constexpr std::size_t kQuotedTail = 96;

// Bytes of input as an error quotes them: control bytes as <U+00XX>, as the library writes them,
// and bytes that are not UTF-8 as U+FFFD, so the text is valid UTF-8.
void append_quoted(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20) {
      out += "<U+" + hex4(c) + ">";
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t ignored = 0;
    const std::size_t length = decode_utf8(bytes, i, ignored);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.data() + i, length);
      i += length;
    }
  }
}

// The start of a UTF-8 character at or after `i` (at most three bytes on), so a cut never splits one.
std::size_t character_start(std::string_view bytes, std::size_t i) {
  for (int step = 0; step < 3 && i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80; ++step) {
    ++i;
  }
  return i;
}

std::string quoted_excerpt(std::string_view bytes) {
  std::string out;
  if (bytes.size() <= kQuotedWhole) {
    append_quoted(out, bytes);
    return out;
  }
  const std::size_t head_end = character_start(bytes, kQuotedHead);
  const std::size_t tail_start = character_start(bytes, bytes.size() - kQuotedTail);
  append_quoted(out, bytes.substr(0, head_end));
  out += "...";
  append_quoted(out, bytes.substr(tail_start));
  return out;
}

// A JSON text's tokens, read as the library's lexer reads them. Positions follow the library's
// count of characters read: the one a fault was found at counts, and so does the end of the text
// once read, one past its last byte.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token scan() {
    if (!started_) {
      started_ = true;
      if (!skip_bom()) {
        message_ = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
        return Token::kError;
      }
    }
    ungot_line_feed_ = false;
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    const int c = get();
    switch (c) {
      case '[':
        return Token::kBeginArray;
      case ']':
        return Token::kEndArray;
      case '{':
        return Token::kBeginObject;
      case '}':
        return Token::kEndObject;
      case ':':
        return Token::kNameSeparator;
      case ',':
        return Token::kValueSeparator;
      case 't':
        return literal("true", Token::kTrue);
      case 'f':
        return literal("false", Token::kFalse);
      case 'n':
        return literal("null", Token::kNull);
      case '"':
        return scan_string();
      case '\0':
      case kEof:
        return Token::kEnd;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return scan_number();
        message_ = "invalid literal";
        return Token::kError;
    }
  }

  std::string& string() { return string_; }
  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_integer() const { return unsigned_; }
  double floating() const { return floating_; }
  const std::string& message() const { return message_; }

  // The library's position text: " at line L, column C".
  std::string position() const {
    const std::size_t read = read_count();
    const std::string_view seen = text_.substr(0, std::min(read, text_.size()));
    const auto lines = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
    const std::size_t last_line = seen.rfind('\n');
    std::size_t column = last_line == std::string_view::npos ? read : read - last_line - 1;
    // The library's count after it puts back a line feed that ended a number: the line's count
    // is restored and its column left at 0.
    if (ungot_line_feed_) column = 0;
    return " at line " + std::to_string(lines + 1) + ", column " + std::to_string(column);
  }

  // What the library quotes as last read: everything read since the last string or number began.
  std::string last_read() const {
    const std::size_t end = std::min(read_count(), text_.size());
    return quoted_excerpt(text_.substr(token_start_, end - token_start_));
  }

 private:
  static constexpr int kEof = -1;

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  std::size_t read_count() const { return pos_ + (at_end_ ? 1 : 0); }

  int get() {
    if (pos_ < text_.size()) return static_cast<unsigned char>(text_[pos_++]);
    at_end_ = true;
    return kEof;
  }

  bool skip_bom() {
    if (text_.empty() || static_cast<unsigned char>(text_[0]) != 0xEF) return true;
    pos_ = 1;
    return get() == 0xBB && get() == 0xBF;
  }

  Token literal(std::string_view word, Token token) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (get() != static_cast<unsigned char>(word[i])) {
        message_ = "invalid literal";
        return Token::kError;
      }
    }
    return token;
  }

  Token number_fault(const char* message) {
    get();  // the library read the byte that ended the number wrongly
    message_ = message;
    return Token::kError;
  }

  Token scan_number() {
    const std::size_t start = pos_ - 1;
    token_start_ = start;
    const std::string_view text = text_;
    const auto digit_at = [&text](std::size_t i) { return i < text.size() && is_digit(text[i]); };
    const bool negative = text[start] == '-';
    if (negative && !digit_at(pos_)) return number_fault("invalid number; expected digit after '-'");
    if (negative) ++pos_;
    if (text[pos_ - 1] != '0') {
      while (digit_at(pos_)) ++pos_;
    }
    bool fraction = false;
    if (pos_ < text.size() && text[pos_] == '.') {
      fraction = true;
      ++pos_;
      if (!digit_at(pos_)) return number_fault("invalid number; expected digit after '.'");
      while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < text.size() && (text[pos_] == 'e' || text[pos_] == 'E')) {
      fraction = true;
      ++pos_;
      if (pos_ < text.size() && (text[pos_] == '+' || text[pos_] == '-')) {
        ++pos_;
        if (!digit_at(pos_)) return number_fault("invalid number; expected digit after exponent sign");
      } else if (!digit_at(pos_)) {
        return number_fault("invalid number; expected '+', '-', or digit after exponent");
      }
      while (digit_at(pos_)) ++pos_;
    }
    ungot_line_feed_ = pos_ < text.size() && text[pos_] == '\n';
    const std::string_view written = text.substr(start, pos_ - start);
    if (!fraction) {
      // Integers as the library keeps them: unsigned when not negative, signed when negative,
      // and a float when they do not fit.
      const std::string_view digits = written.substr(negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (fault == std::errc{} && end == digits.data() + digits.size()) {
        if (!negative) {
          unsigned_ = magnitude;
          return Token::kUnsigned;
        }
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          integer_ = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
          return Token::kInteger;
        }
      }
    }
    // An integer of more digits than the largest double's 309 is past it: no need to copy them.
    if (!fraction && written.size() - (negative ? 1 : 0) > 309) {
      floating_ = negative ? -HUGE_VAL : HUGE_VAL;
      return Token::kFloat;
    }
    // The digits alone, ended for strtod, in the C locale whatever the process's is.
    digits_.assign(written);
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    floating_ = ::strtod_l(digits_.c_str(), nullptr, c_locale);
    if (digits_.size() > kQuotedWhole) std::string().swap(digits_);
    return Token::kFloat;
  }

  Token string_fault(std::string message) {
    message_ = std::move(message);
    return Token::kError;
  }

  // Four hex digits after "\u", or -1 at the first byte that is not one (read, as the library reads it).
  int codepoint() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = get();
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  void add_codepoint(std::uint32_t cp) {
    if (!build_) return;
    if (cp < 0x80) {
      string_ += static_cast<char>(cp);
    } else if (cp <= 0x7FF) {
      string_ += static_cast<char>(0xC0 | (cp >> 6));
      string_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
      string_ += static_cast<char>(0xE0 | (cp >> 12));
      string_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      string_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      string_ += static_cast<char>(0xF0 | (cp >> 18));
      string_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      string_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      string_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One UTF-8 character whose first byte `lead` was read, its bytes checked as the library checks
  // them (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
  bool utf8_character(int lead) {
    int low = 0x80;
    int high = 0xBF;
    int following = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      following = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      following = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      following = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    const std::size_t first = pos_ - 1;
    for (int i = 0; i < following; ++i) {
      const int c = get();
      if (c < low || c > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    if (build_) string_.append(text_.data() + first, pos_ - first);
    return true;
  }

  Token scan_string() {
    token_start_ = pos_ - 1;
    const std::string_view text = text_;
    // The closing quote is the first one after an even run of backslashes: until it is found the
    // string cannot be whole, and nothing is built of it; once found, its written bytes are the
    // most its text can take.
    const char* close = text.data() + pos_;
    const char* const end = text.data() + text.size();
    build_ = false;
    while ((close = static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(end - close)))) !=
           nullptr) {
      const char* run = close;
      while (run > text.data() + pos_ && run[-1] == '\\') --run;
      if ((close - run) % 2 == 0) {
        build_ = true;
        break;
      }
      ++close;
    }
    string_ = std::string();
    if (build_) string_.reserve(static_cast<std::size_t>(close - (text.data() + pos_)));
    while (true) {
      std::size_t plain = pos_;
      while (plain < text.size()) {
        const auto c = static_cast<unsigned char>(text[plain]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++plain;
      }
      if (build_) string_.append(text.data() + pos_, plain - pos_);
      pos_ = plain;
      const int c = get();
      if (c == kEof) return string_fault("invalid string: missing closing quote");
      if (c == '"') return Token::kString;
      if (c < 0x20) {
        std::string message = "invalid string: control character U+" + hex4(static_cast<unsigned>(c)) + " (" +
                              kControlNames[c] + ") must be escaped to \\u" + hex4(static_cast<unsigned>(c));
        const char* shorter = c == '\b'   ? "b"
                              : c == '\t' ? "t"
                              : c == '\n' ? "n"
                              : c == '\f' ? "f"
                              : c == '\r' ? "r"
                                          : "";
        if (*shorter != '\0') message += std::string(" or \\") + shorter;
        return string_fault(std::move(message));
      }
      if (c >= 0x80) {
        if (!utf8_character(c)) return string_fault("invalid string: ill-formed UTF-8 byte");
        continue;
      }
      // A backslash.
      const int escaped = get();
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          if (build_) string_ += static_cast<char>(escaped);
          break;
        case 'b':
          if (build_) string_ += '\b';
          break;
        case 'f':
          if (build_) string_ += '\f';
          break;
        case 'n':
          if (build_) string_ += '\n';
          break;
        case 'r':
          if (build_) string_ += '\r';
          break;
        case 't':
          if (build_) string_ += '\t';
          break;
        case 'u': {
          const int first = codepoint();
          if (first == -1) return string_fault("invalid string: '\\u' must be followed by 4 hex digits");
          std::uint32_t cp = static_cast<std::uint32_t>(first);
          if (first >= 0xD800 && first <= 0xDBFF) {
            if (!(get() == '\\' && get() == 'u')) {
              return string_fault("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
            }
            const int second = codepoint();
            if (second == -1) return string_fault("invalid string: '\\u' must be followed by 4 hex digits");
            if (second < 0xDC00 || second > 0xDFFF) {
              return string_fault("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
            }
            cp = (static_cast<std::uint32_t>(first) << 10) + static_cast<std::uint32_t>(second) - 0x35FDC00u;
          } else if (first >= 0xDC00 && first <= 0xDFFF) {
            return string_fault("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
          }
          add_codepoint(cp);
          break;
        }
        default:
          return string_fault("invalid string: forbidden character after backslash");
      }
    }
  }

  const std::string_view text_;
  std::size_t pos_ = 0;  // the next byte to read
  bool at_end_ = false;  // the end was read, which counts as one more character
  bool started_ = false;
  bool ungot_line_feed_ = false;
  std::size_t token_start_ = 0;
  bool build_ = false;
  std::string string_;
  std::string digits_;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double floating_ = 0;
  std::string message_;
};

// The parser's state machine, as the library's runs it: the same events in the same order, and the
// same words for the same fault.
class Reader {
 public:
  Reader(std::string_view text, JsonEvents& events, std::string& error)
      : lexer_(text), events_(events), error_(error) {}

  JsonReadEnd read(bool whole) {
    next();
    const JsonReadEnd end = value_tree();
    if (end != JsonReadEnd::kRead || !whole) return end;
    if (next() != Token::kEnd) return syntax_error(Token::kEnd, "value");
    return JsonReadEnd::kRead;
  }

 private:
  Token next() { return last_ = lexer_.scan(); }

  JsonReadEnd syntax_error(Token expected, const char* context) {
    error_ = "[json.exception.parse_error.101] parse error" + lexer_.position() + ": syntax error while parsing " +
             context + " - ";
    if (last_ == Token::kError) {
      error_ += lexer_.message() + "; last read: '" + lexer_.last_read() + "'";
    } else {
      error_ += std::string("unexpected ") + token_name(last_);
    }
    if (expected != Token::kUninitialized) error_ += std::string("; expected ") + token_name(expected);
    return JsonReadEnd::kInvalid;
  }

  static JsonReadEnd stopped_unless(bool went_on) { return went_on ? JsonReadEnd::kRead : JsonReadEnd::kStopped; }

  // Reads the value whose first token was just scanned, with everything inside it.
  JsonReadEnd value_tree() {
    std::vector<bool> states;  // true for an array, false for an object
    bool evaluate_state = false;
    while (true) {
      if (!evaluate_state) {
        switch (last_) {
          case Token::kBeginObject:
            if (!events_.start_object()) return JsonReadEnd::kStopped;
            if (next() == Token::kEndObject) {
              if (!events_.end_object()) return JsonReadEnd::kStopped;
              break;
            }
            if (last_ != Token::kString) return syntax_error(Token::kString, "object key");
            if (!events_.key(std::move(lexer_.string()))) return JsonReadEnd::kStopped;
            if (next() != Token::kNameSeparator) return syntax_error(Token::kNameSeparator, "object separator");
            states.push_back(false);
            next();
            continue;
          case Token::kBeginArray:
            if (!events_.start_array()) return JsonReadEnd::kStopped;
            if (next() == Token::kEndArray) {
              if (!events_.end_array()) return JsonReadEnd::kStopped;
              break;
            }
            states.push_back(true);
            continue;
          case Token::kFloat: {
            const double value = lexer_.floating();
            if (!std::isfinite(value)) {
              error_ = "[json.exception.out_of_range.406] number overflow parsing '" + lexer_.last_read() + "'";
              return JsonReadEnd::kInvalid;
            }
            if (!events_.floating(value)) return JsonReadEnd::kStopped;
            break;
          }
          case Token::kFalse:
            if (!events_.boolean(false)) return JsonReadEnd::kStopped;
            break;
          case Token::kTrue:
            if (!events_.boolean(true)) return JsonReadEnd::kStopped;
            break;
          case Token::kNull:
            if (!events_.null()) return JsonReadEnd::kStopped;
            break;
          case Token::kInteger:
            if (!events_.integer(lexer_.integer())) return JsonReadEnd::kStopped;
            break;
          case Token::kUnsigned:
            if (!events_.unsigned_integer(lexer_.unsigned_integer())) return JsonReadEnd::kStopped;
            break;
          case Token::kString:
            if (!events_.string(std::move(lexer_.string()))) return JsonReadEnd::kStopped;
            break;
          case Token::kError:
            return syntax_error(Token::kUninitialized, "value");
          default:
            return syntax_error(Token::kLiteralOrValue, "value");
        }
      } else {
        evaluate_state = false;
      }
      if (states.empty()) return JsonReadEnd::kRead;
      if (states.back()) {
        if (next() == Token::kValueSeparator) {
          next();
          continue;
        }
        if (last_ == Token::kEndArray) {
          if (!events_.end_array()) return JsonReadEnd::kStopped;
          states.pop_back();
          evaluate_state = true;
          continue;
        }
        return syntax_error(Token::kEndArray, "array");
      }
      if (next() == Token::kValueSeparator) {
        if (next() != Token::kString) return syntax_error(Token::kString, "object key");
        if (!events_.key(std::move(lexer_.string()))) return JsonReadEnd::kStopped;
        if (next() != Token::kNameSeparator) return syntax_error(Token::kNameSeparator, "object separator");
        next();
        continue;
      }
      if (last_ == Token::kEndObject) {
        if (!events_.end_object()) return JsonReadEnd::kStopped;
        states.pop_back();
        evaluate_state = true;
        continue;
      }
      return syntax_error(Token::kEndObject, "object");
    }
  }

  Lexer lexer_;
  JsonEvents& events_;
  std::string& error_;
  Token last_ = Token::kUninitialized;
};

// Builds the library's value from the events, refusing nesting deeper than kJsonMaxDepth.
class ValueBuilder final : public JsonEvents {
 public:
  explicit ValueBuilder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool integer(std::int64_t value) override { return put(Json(value)); }
  bool unsigned_integer(std::uint64_t value) override { return put(Json(value)); }
  bool floating(double value) override { return put(Json(value)); }
  bool string(std::string&& value) override { return put(Json(std::move(value))); }
  bool start_object() override { return open(Json::value_t::object); }
  bool key(std::string&& key) override {
    member_ = &open_.back()->get_ref<Json::object_t&>()[std::move(key)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array() override { return open(Json::value_t::array); }
  bool end_array() override { return close(); }

  bool too_deep() const { return too_deep_; }

 private:
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json::value_t type) {
    if (open_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(Json(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool too_deep_ = false;
};

Result<Json> parse_with(std::string_view text, bool whole) {
  Json out;
  ValueBuilder builder(out);
  std::string error;
  JsonReadEnd end = JsonReadEnd::kInvalid;
  try {
    end = read_json(text, whole, builder, error);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (end == JsonReadEnd::kRead) return out;
  if (end == JsonReadEnd::kStopped || builder.too_deep()) return err("recursion limit exceeded");
  return err(error.empty() ? "invalid JSON" : error);
}

// What the library's serialiser writes for one byte of valid UTF-8 text: two-character escapes
// for the usual controls, \u00xx (lower-case hex) for the others, '"' and '\\' escaped; 0 for a
// byte written as it is (every byte of a multi-byte character among them).
int escape_of(unsigned char c, char (&escaped)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c >= 0x20 && c != '"' && c != '\\') return 0;
  escaped[0] = '\\';
  switch (c) {
    case '"':
      escaped[1] = '"';
      return 2;
    case '\\':
      escaped[1] = '\\';
      return 2;
    case '\b':
      escaped[1] = 'b';
      return 2;
    case '\f':
      escaped[1] = 'f';
      return 2;
    case '\n':
      escaped[1] = 'n';
      return 2;
    case '\r':
      escaped[1] = 'r';
      return 2;
    case '\t':
      escaped[1] = 't';
      return 2;
    default:
      escaped[1] = 'u';
      escaped[2] = '0';
      escaped[3] = '0';
      escaped[4] = kHex[c >> 4];
      escaped[5] = kHex[c & 0xF];
      return 6;
  }
}

// Writes a string as the library's serialiser does. Text with any byte at or above 0x80 goes to
// the library, which also replaces invalid UTF-8; pure ASCII (base64 screenshots, most replies)
// is written here in one pass, several times faster.
void append_string_lossy(std::string& out, std::string_view text) {
  bool ascii = true;
  bool plain = true;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    ascii &= c < 0x80;
    plain &= (c >= 0x20) & (c != '"') & (c != '\\');
  }
  if (!ascii) {
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  if (plain) {
    out += text;
  } else {
    out.reserve(out.size() + text.size() + text.size() / 8 + 1);
    append_json_string_body(out, text);
  }
  out += '"';
}

Result<std::string> dump_checked(const Json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

}  // namespace

JsonReadEnd read_json(std::string_view text, bool whole, JsonEvents& events, std::string& error) {
  Reader reader(text, events, error);
  return reader.read(whole);
}

Result<Json> parse_json(std::string_view text) { return parse_with(text, true); }

Result<Json> parse_leading_json(std::string_view text) { return parse_with(text, false); }

Result<std::string> dump_pretty(const Json& value) { return dump_checked(value, 2); }

Result<std::string> dump_compact(const Json& value) { return dump_checked(value, -1); }

std::string dump_lossy(const Json& value) {
  std::string out;
  append_json_lossy(out, value);
  return out;
}

void append_json_string_lossy(std::string& out, std::string_view text) { append_string_lossy(out, text); }

void append_json_lossy(std::string& out, const Json& value) {
  if (append_json_container(out, value, [&out](const Json& item) { append_json_lossy(out, item); })) return;
  if (value.is_string()) {
    append_string_lossy(out, value.get_ref<const std::string&>());
  } else {
    // Numbers, booleans, null and binary keep the library's own forms.
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

void append_json_string_body(std::string& out, std::string_view valid_text) {
  std::size_t run = 0;  // start of the plain characters not yet copied
  char escaped[6];
  for (std::size_t i = 0; i < valid_text.size(); ++i) {
    const int length = escape_of(static_cast<unsigned char>(valid_text[i]), escaped);
    if (length == 0) continue;
    out.append(valid_text.data() + run, i - run);
    out.append(escaped, static_cast<std::size_t>(length));
    run = i + 1;
  }
  out.append(valid_text.data() + run, valid_text.size() - run);
}

std::size_t json_string_body_bytes(std::string_view valid_text) {
  std::size_t bytes = valid_text.size();
  char escaped[6];
  for (const char c : valid_text) {
    // An escape stands for one byte of the text.
    if (const int length = escape_of(static_cast<unsigned char>(c), escaped); length > 0) {
      bytes += static_cast<std::size_t>(length) - 1;
    }
  }
  return bytes;
}

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    const auto as_int = [](const Json& v, bool& neg) -> std::uint64_t {
      if (v.is_number_unsigned()) {
        neg = false;
        return v.get<std::uint64_t>();
      }
      const auto i = v.get<std::int64_t>();
      neg = i < 0;
      return neg ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
    };
    bool na = false;
    bool nb = false;
    const auto ma = as_int(a, na);
    const auto mb = as_int(b, nb);
    return na == nb && ma == mb;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

bool json_same_document(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.is_number_float() == b.is_number_float() && json_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_same_document(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_same_document(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

namespace {

void add_text_bytes(const Json& value, std::size_t enough, std::size_t& sum) {
  switch (value.type()) {
    case Json::value_t::string:
      sum += value.get_ref<const std::string&>().size();
      return;
    case Json::value_t::binary:
      sum += value.get_binary().size();
      return;
    case Json::value_t::object:
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (sum >= enough) return;
        sum += key.size();
        add_text_bytes(item, enough, sum);
      }
      return;
    case Json::value_t::array:
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (sum >= enough) return;
        add_text_bytes(item, enough, sum);
      }
      return;
    default:
      return;
  }
}

}  // namespace

std::size_t json_text_bytes(const Json& value, std::size_t enough) {
  std::size_t sum = 0;
  add_text_bytes(value, enough, sum);
  return sum;
}

}  // namespace velkor
