#include "desktop/zizudi_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/detail/conversions/to_chars.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "desktop/zizudi_fields.h"

namespace velkor::desktop {
namespace {

using wire::Record;
using wire::RecordFields;
using wire::TaggedUnion;
using wire::UnionFields;

// ---- As a JSON value (keys sorted by the object itself) ----------------------------------------

Json value_of(bool v);
Json value_of(const std::string& v);
Json value_of(double v);
Json value_of(std::uint64_t v);
Json value_of(std::uint32_t v);
Json value_of(std::uint8_t v);
Json value_of(const Json& v);
Json value_of(const DesktopTarget& v);
template <class T>
Json value_of(const std::optional<T>& v);
template <class T>
Json value_of(const std::vector<T>& v);
template <Record T>
Json value_of(const T& v);
template <TaggedUnion T>
Json value_of(const T& v);

Json value_of(bool v) { return v; }
Json value_of(const std::string& v) { return v; }
// A non-finite number has no JSON form: it is written as null.
Json value_of(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json value_of(std::uint64_t v) { return v; }
Json value_of(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
Json value_of(std::uint8_t v) { return static_cast<std::uint64_t>(v); }
Json value_of(const Json& v) { return v; }

template <class T>
Json value_of(const std::optional<T>& v) {
  return v ? value_of(*v) : Json(nullptr);
}

template <class T>
Json value_of(const std::vector<T>& v) {
  Json out = Json::array();
  auto& elements = out.get_ref<Json::array_t&>();
  elements.reserve(v.size());
  for (const T& element : v) elements.push_back(value_of(element));
  return out;
}

// The most fields a record has (DesktopNode); checked where the key order is computed.
constexpr std::size_t kMaxFields = 20;

// Collects a record's members in declared order; they are then inserted in ascending key order
// with an end hint, which spares the sorted object a search per key.
struct ValueFields {
  std::array<Json, kMaxFields>* members;
  std::size_t count = 0;
  template <class M>
  void operator()(std::string_view, const M& member) {
    (*members)[count++] = value_of(member);
  }
};

struct KeyCollector {
  std::vector<std::string>* keys;
  template <class M>
  void operator()(std::string_view key, const M&) {
    keys->emplace_back(key);
  }
};

// A record's keys in declared order, and their declared positions in ascending byte order.
struct SortedFields {
  std::vector<std::string> keys;
  std::vector<std::size_t> order;
};

template <Record T>
const SortedFields& sorted_fields() {
  static const SortedFields fields = [] {
    SortedFields out;
    T probe{};
    KeyCollector collect{&out.keys};
    RecordFields<T>::each(probe, collect);
    if (out.keys.size() > kMaxFields) std::abort();  // a record grew past the member buffer
    out.order.resize(out.keys.size());
    for (std::size_t i = 0; i < out.order.size(); ++i) out.order[i] = i;
    std::sort(out.order.begin(), out.order.end(),
              [&](std::size_t a, std::size_t b) { return out.keys[a] < out.keys[b]; });
    return out;
  }();
  return fields;
}

template <Record T>
Json fields_value(const T& v, Json out = Json::object()) {
  const SortedFields& sorted = sorted_fields<T>();
  std::array<Json, kMaxFields> members;
  ValueFields visit{&members};
  RecordFields<T>::each(v, visit);
  auto& object = out.get_ref<Json::object_t&>();
  for (std::size_t position : sorted.order) {
    object.emplace_hint(object.end(), sorted.keys[position], std::move(members[position]));
  }
  return out;
}

template <Record T>
Json value_of(const T& v) {
  return fields_value(v);
}

template <TaggedUnion T>
Json value_of(const T& v) {
  return std::visit(
      [&](const auto& alternative) {
        Json out = Json::object();
        out["kind"] = std::string(UnionFields<T>::kKinds[v.variant.index()]);
        return fields_value(alternative, std::move(out));
      },
      v.variant);
}

Json value_of(const DesktopTarget& v) {
  return std::visit([](const auto& form) { return fields_value(form); }, v.form);
}

// ---- Straight to compact text, keys in declared order -------------------------------------------

void text_of(std::string& out, bool v);
void text_of(std::string& out, const std::string& v);
void text_of(std::string& out, double v);
void text_of(std::string& out, std::uint64_t v);
void text_of(std::string& out, std::uint32_t v);
void text_of(std::string& out, std::uint8_t v);
void text_of(std::string& out, const Json& v);
void text_of(std::string& out, const DesktopTarget& v);
template <class T>
void text_of(std::string& out, const std::optional<T>& v);
template <class T>
void text_of(std::string& out, const std::vector<T>& v);
template <Record T>
void text_of(std::string& out, const T& v);
template <TaggedUnion T>
void text_of(std::string& out, const T& v);

void text_of(std::string& out, bool v) { out += v ? "true" : "false"; }

// Plain text (printable ASCII without quote or backslash) is copied as it is; anything else goes
// through the JSON library's own escaping, with U+FFFD for bytes that are not UTF-8, so that both
// writings escape alike.
void text_of(std::string& out, const std::string& v) {
  bool plain = true;
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += v;
    out += '"';
    return;
  }
  out += Json(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The JSON library's own shortest round-trip form, so both writings print a number alike: a whole
// value keeps ".0", very large or small ones take an exponent.
void text_of(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += number_text(v);
}

void text_of(std::string& out, std::uint64_t v) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v);
  (void)ec;  // 24 bytes hold every 64-bit number
  out.append(buffer, end);
}
void text_of(std::string& out, std::uint32_t v) { text_of(out, static_cast<std::uint64_t>(v)); }
void text_of(std::string& out, std::uint8_t v) { text_of(out, static_cast<std::uint64_t>(v)); }
void text_of(std::string& out, const Json& v) { out += v.dump(-1, ' ', false, Json::error_handler_t::replace); }

template <class T>
void text_of(std::string& out, const std::optional<T>& v) {
  if (v) {
    text_of(out, *v);
  } else {
    out += "null";
  }
}

template <class T>
void text_of(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    text_of(out, v[i]);
  }
  out += ']';
}

struct TextFields {
  std::string* out;
  bool first;
  template <class M>
  void operator()(std::string_view key, const M& member) {
    if (!first) *out += ',';
    first = false;
    *out += '"';
    *out += key;
    *out += "\":";
    text_of(*out, member);
  }
};

template <Record T>
void fields_text(std::string& out, const T& v, bool first = true) {
  TextFields visit{&out, first};
  RecordFields<T>::each(v, visit);
}

template <Record T>
void text_of(std::string& out, const T& v) {
  out += '{';
  fields_text(out, v);
  out += '}';
}

template <TaggedUnion T>
void text_of(std::string& out, const T& v) {
  out += "{\"kind\":\"";
  out += UnionFields<T>::kKinds[v.variant.index()];
  out += '"';
  std::visit([&](const auto& alternative) { fields_text(out, alternative, false); }, v.variant);
  out += '}';
}

void text_of(std::string& out, const DesktopTarget& v) {
  std::visit([&](const auto& form) { text_of(out, form); }, v.form);
}

template <class T>
std::string text_top(const T& v) {
  std::string out;
  out.reserve(256);
  text_of(out, v);
  return out;
}

}  // namespace

std::string number_text(double v) {
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof(buffer), v);
  return std::string(buffer, end);
}

#define VELKOR_ZIZUDI_WRITERS(T)                                   \
  Json to_json_value(const T& record) { return value_of(record); } \
  std::string to_declared_text(const T& record) { return text_top(record); }
VELKOR_ZIZUDI_WRITTEN_RECORDS(VELKOR_ZIZUDI_WRITERS)
#undef VELKOR_ZIZUDI_WRITERS

Json to_json_value(const std::vector<DesktopNode>& nodes) { return value_of(nodes); }
Json to_json_value(const std::optional<DesktopNode>& node) { return value_of(node); }

}  // namespace velkor::desktop
