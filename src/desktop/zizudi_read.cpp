#include "desktop/zizudi_read.h"

#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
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

// A quoted tag from the request may be long or hold bad bytes: it is cut and escaped before it
// reaches an error text.
constexpr std::size_t kQuotedTagLimit = 64;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Where a refusal happened: the dotted path of fields from the top of the request, empty at the
// top itself.
std::string prefix(const std::string& path) { return path.empty() ? std::string() : path + ": "; }
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// What a JSON value is, in the words of an error text; the value itself is never repeated.
std::string_view kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::number_unsigned:
      return "an unsigned integer";
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case Json::value_t::number_float:
      return "a number with a fraction or exponent";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

Err expected(const std::string& path, std::string_view what, const Json& got) {
  return err(prefix(path) + "expected " + std::string(what) + ", got " + std::string(kind_of(got)));
}

std::string quote_tag(std::string_view text) {
  std::string cut(text.substr(0, kQuotedTagLimit));
  std::string out = Json(cut).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kQuotedTagLimit) out.insert(out.size() - 1, "...");
  return out;
}

// An integer written without fraction or exponent and not negative; nlohmann keeps such a number
// as unsigned, and a non-negative signed one can only come from a value built in memory.
std::optional<std::uint64_t> as_whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// One reader per member type, all declared before any is defined so that the record and union
// readers below find every overload.
Result<void> read_into(bool& out, const Json& v, const std::string& path);
Result<void> read_into(std::string& out, const Json& v, const std::string& path);
Result<void> read_into(double& out, const Json& v, const std::string& path);
Result<void> read_into(std::uint64_t& out, const Json& v, const std::string& path);
Result<void> read_into(std::uint32_t& out, const Json& v, const std::string& path);
Result<void> read_into(std::uint8_t& out, const Json& v, const std::string& path);
Result<void> read_into(Json& out, const Json& v, const std::string& path);
Result<void> read_into(DesktopTarget& out, const Json& v, const std::string& path);
template <class T>
Result<void> read_into(std::vector<T>& out, const Json& v, const std::string& path);
template <Record T>
Result<void> read_into(T& out, const Json& v, const std::string& path);
template <TaggedUnion T>
Result<void> read_into(T& out, const Json& v, const std::string& path);

Result<void> read_into(bool& out, const Json& v, const std::string& path) {
  if (!v.is_boolean()) return expected(path, "true or false", v);
  out = v.get<bool>();
  return ok();
}

Result<void> read_into(std::string& out, const Json& v, const std::string& path) {
  if (!v.is_string()) return expected(path, "a string", v);
  out = v.get_ref<const std::string&>();
  return ok();
}

Result<void> read_into(double& out, const Json& v, const std::string& path) {
  if (!v.is_number()) return expected(path, "a number", v);
  out = v.get<double>();
  return ok();
}

template <class U>
requires std::is_unsigned_v<U> &&
    (!std::is_same_v<U, bool>)Result<void> read_unsigned(U& out, const Json& v, const std::string& path,
                                                         std::string_view what) {
  std::optional<std::uint64_t> whole = as_whole(v);
  if (!whole) return expected(path, what, v);
  if (*whole > std::numeric_limits<U>::max()) {
    return err(prefix(path) + "expected " + std::string(what) + ", got an integer above " +
               std::to_string(std::numeric_limits<U>::max()));
  }
  out = static_cast<U>(*whole);
  return ok();
}

Result<void> read_into(std::uint64_t& out, const Json& v, const std::string& path) {
  return read_unsigned(out, v, path, "an unsigned integer");
}
Result<void> read_into(std::uint32_t& out, const Json& v, const std::string& path) {
  return read_unsigned(out, v, path, "an unsigned 32-bit integer");
}
Result<void> read_into(std::uint8_t& out, const Json& v, const std::string& path) {
  return read_unsigned(out, v, path, "an integer from 0 to 255");
}

Result<void> read_into(Json& out, const Json& v, const std::string&) {
  out = v;
  return ok();
}

template <class T>
Result<void> read_into(std::vector<T>& out, const Json& v, const std::string& path) {
  if (!v.is_array()) return expected(path, "a list", v);
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T element{};
    TRY_VOID(read_into(element, v[i], path + "[" + std::to_string(i) + "]"));
    out.push_back(std::move(element));
  }
  return ok();
}

// Reads the fields of a record from an object's members, or from an array's elements in declared
// order when the record may stand as an array. Stops at the first refusal.
template <class T>
class FieldReader {
 public:
  FieldReader(const Json& source, std::string path) : source_(source), path_(std::move(path)) {}

  template <class M>
  void operator()(std::string_view key, M& member) {
    if (!result_.ok()) return;
    const Json* slot = nullptr;
    if (source_.is_array()) {
      slot = &source_[index_++];
    } else {
      auto it = source_.find(key);
      if (it != source_.end()) slot = &*it;
    }
    if constexpr (IsOptional<M>::value) {
      member.reset();
      if (slot == nullptr || slot->is_null()) return;
      typename M::value_type value{};
      result_ = read_into(value, *slot, join(path_, key));
      if (result_.ok()) member = std::move(value);
    } else {
      if (slot == nullptr) {
        result_ =
            err(prefix(path_) + "missing field \"" + std::string(key) + "\" of " + std::string(RecordFields<T>::kName));
        return;
      }
      result_ = read_into(member, *slot, join(path_, key));
    }
  }

  Result<void> take() && { return std::move(result_); }

 private:
  const Json& source_;
  std::string path_;
  std::size_t index_ = 0;
  Result<void> result_;
};

struct FieldCounter {
  std::size_t count = 0;
  template <class M>
  void operator()(std::string_view, const M&) {
    ++count;
  }
};

template <Record T>
std::size_t field_count() {
  static const std::size_t count = [] {
    T probe{};
    FieldCounter counter;
    RecordFields<T>::each(probe, counter);
    return counter.count;
  }();
  return count;
}

template <Record T>
Result<void> read_record(T& out, const Json& v, const std::string& path, bool array_form) {
  const std::size_t count = field_count<T>();
  if (v.is_array() && array_form) {
    if (v.size() != count) {
      return err(prefix(path) + "expected " + std::string(RecordFields<T>::kName) + " as an array of " +
                 std::to_string(count) + " elements, got " + std::to_string(v.size()));
    }
  } else if (!v.is_object()) {
    std::string what = std::string(RecordFields<T>::kName) + " as an object";
    if (array_form) what += " or an array of " + std::to_string(count) + " elements";
    return expected(path, what, v);
  }
  FieldReader<T> reader(v, path);
  RecordFields<T>::each(out, reader);
  return std::move(reader).take();
}

template <Record T>
Result<void> read_into(T& out, const Json& v, const std::string& path) {
  return read_record(out, v, path, true);
}

// The variant at a tag's index, read from the same object ("kind" is no field of any variant and
// is skipped like any unknown member).
template <class Variant, std::size_t... I>
Result<void> read_variant(Variant& out, std::size_t index, const Json& v, const std::string& path,
                          std::index_sequence<I...>) {
  Result<void> result = ok();
  auto attempt = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (J != index) return;
    std::variant_alternative_t<J, Variant> alternative{};
    result = read_record(alternative, v, path, false);
    if (result.ok()) out.template emplace<J>(std::move(alternative));
  };
  (attempt(std::integral_constant<std::size_t, I>{}), ...);
  return result;
}

template <TaggedUnion T>
Result<void> read_into(T& out, const Json& v, const std::string& path) {
  const std::string_view name = UnionFields<T>::kName;
  if (!v.is_object()) return expected(path, std::string(name) + " as an object with \"kind\"", v);
  auto kind = v.find("kind");
  if (kind == v.end()) return err(prefix(path) + "missing field \"kind\" of " + std::string(name));
  if (!kind->is_string()) return expected(join(path, "kind"), "a string", *kind);
  const std::string& tag = kind->get_ref<const std::string&>();
  const auto& kinds = UnionFields<T>::kKinds;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == tag) {
      using Variant = decltype(out.variant);
      return read_variant(out.variant, i, v, path, std::make_index_sequence<std::variant_size_v<Variant>>{});
    }
  }
  std::string message = prefix(join(path, "kind")) + "unknown variant " + quote_tag(tag) + " of " + std::string(name) +
                        ", expected one of ";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) message += ", ";
    message += "\"" + std::string(kinds[i]) + "\"";
  }
  return err(std::move(message));
}

// The Node form is tried first; when it fails for any reason the Selector form is tried on the
// same object, and when both fail one error says so without the two attempts' own errors.
Result<void> read_into(DesktopTarget& out, const Json& v, const std::string& path) {
  if (v.is_object()) {
    DesktopTarget::Node node;
    if (read_record(node, v, path, false).ok()) {
      out.form = std::move(node);
      return ok();
    }
    DesktopTarget::Selector selector;
    if (read_record(selector, v, path, false).ok()) {
      out.form = std::move(selector);
      return ok();
    }
  }
  return err(prefix(path) + "data matched no form of DesktopTarget (Node with \"nodeId\", or Selector with " +
             "\"selector\")");
}

// The entry of every public reader: the top of the request has an empty path. A JSON library
// exception is a fault of this file, but it must not escape a reader: it refuses the request.
template <class T>
Result<T> read_top(const Json& v) {
  try {
    T out{};
    TRY_VOID(read_into(out, v, std::string()));
    return out;
  } catch (const std::exception& e) {
    return err(std::string("The request could not be read: ") + e.what());
  }
}

}  // namespace

Result<DesktopClock> read_desktop_clock(const Json& value) { return read_top<DesktopClock>(value); }
Result<DesktopRect> read_desktop_rect(const Json& value) { return read_top<DesktopRect>(value); }
Result<DesktopPoint> read_desktop_point(const Json& value) { return read_top<DesktopPoint>(value); }
Result<DesktopScope> read_desktop_scope(const Json& value) { return read_top<DesktopScope>(value); }
Result<DesktopSelector> read_desktop_selector(const Json& value) { return read_top<DesktopSelector>(value); }
Result<DesktopTarget> read_desktop_target(const Json& value) { return read_top<DesktopTarget>(value); }
Result<DesktopAction> read_desktop_action(const Json& value) { return read_top<DesktopAction>(value); }
Result<DesktopPredicate> read_desktop_predicate(const Json& value) { return read_top<DesktopPredicate>(value); }
Result<DesktopReadDependency> read_desktop_read_dependency(const Json& value) {
  return read_top<DesktopReadDependency>(value);
}
Result<DesktopTransactionStep> read_desktop_transaction_step(const Json& value) {
  return read_top<DesktopTransactionStep>(value);
}
Result<DesktopTransaction> read_desktop_transaction(const Json& value) { return read_top<DesktopTransaction>(value); }
Result<ObserveRequest> read_observe_request(const Json& value) { return read_top<ObserveRequest>(value); }
Result<QueryRequest> read_query_request(const Json& value) { return read_top<QueryRequest>(value); }
Result<InspectRequest> read_inspect_request(const Json& value) { return read_top<InspectRequest>(value); }
Result<CropRequest> read_crop_request(const Json& value) { return read_top<CropRequest>(value); }
Result<WatchRequest> read_watch_request(const Json& value) { return read_top<WatchRequest>(value); }
Result<ActionRequest> read_action_request(const Json& value) { return read_top<ActionRequest>(value); }

}  // namespace velkor::desktop
