#include "common/json.h"

#include <stdexcept>

#include "common/json_escape.h"

namespace velkor {
namespace {

// SAX handler that builds the DOM through nlohmann's own builder while refusing deep nesting.
class DepthLimitedSax {
 public:
  explicit DepthLimitedSax(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kJsonMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string error_;
  int depth_ = 0;
};

Result<Json> parse_with(std::string_view text, bool strict) {
  Json out;
  DepthLimitedSax sax(out);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (!ok) return err(sax.error().empty() ? "invalid JSON" : sax.error());
  return out;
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
