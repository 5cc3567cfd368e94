/*
 * Turns the JSON arguments of an IPC call into C++ values, or into a rejection text naming the
 * command and the key. A reader checks the JSON type and answers a bare reason; read_required_arg,
 * take_required_arg or read_optional finds the key, runs the reader and wraps that reason with
 * invalid_arg_text. The arg_ functions each pair one reader with one of these wrappers. No state
 * is shared between calls, and only take_arg_value changes the call it is given.
 */
#include "ipc/ipc_args.h"

#include <limits>

namespace velkor::ipc {
namespace {

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return err(invalid_type_reason(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return err(invalid_type_reason(v, "a boolean"));
  return v.get<bool>();
}

template <class T>
Result<T> read_unsigned(const Json& v, std::string_view name) {
  // This test comes first because is_number_integer is true for unsigned values as well; parsed
  // integers of zero or more are stored as unsigned.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Checked before the cast, which would wrap: 70000 read as u16 is refused, where the cast
    // would give 4464.
    if (n > std::numeric_limits<T>::max()) {
      return err("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
    }
    return static_cast<T>(n);
  }
  // Only signed values get this far, so -1 is told as an invalid value, not an invalid type.
  if (v.is_number_integer()) {
    return err("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " + std::string(name));
  }
  // Floats end here even when whole: 5.0 gives "invalid type: floating point `5.0`, expected u16".
  return err(invalid_type_reason(v, name));
}

// Optional kinds: an absent key or null is "none"; anything else must pass the reader.
template <class T, class Reader>
Result<std::optional<T>> read_optional(const app::IpcCall& call, std::string_view key, Reader reader) {
  const Json* v = json_member(call.args, key);
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto r = reader(*v);
  if (!r.ok()) return err(invalid_arg_text(call.command, key, r.error()));
  return std::optional<T>(std::move(r).value());
}

std::string format_float(double d) {
  // The JSON writer gives the shortest text that reads back as the same double and keeps ".0" on
  // whole numbers, where std::to_string would give "5.000000".
  Json j = d;
  return j.dump();
}

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string:
      // No backticks here: the dumped JSON text brings its own quotes.
      return "string " + dump_lossy(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_reason(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Result<std::string> arg_text(const app::IpcCall& call, std::string_view key) {
  return read_required_arg<std::string>(call, key, read_text);
}

Result<std::optional<std::string>> arg_opt_text(const app::IpcCall& call, std::string_view key) {
  return read_optional<std::string>(call, key, read_text);
}

Result<bool> arg_bool(const app::IpcCall& call, std::string_view key) {
  return read_required_arg<bool>(call, key, read_bool);
}

Result<std::optional<bool>> arg_opt_bool(const app::IpcCall& call, std::string_view key) {
  return read_optional<bool>(call, key, read_bool);
}

Result<std::uint16_t> arg_u16(const app::IpcCall& call, std::string_view key) {
  return read_required_arg<std::uint16_t>(call, key,
                                          [](const Json& v) { return read_unsigned<std::uint16_t>(v, "u16"); });
}

Result<std::uint32_t> arg_u32(const app::IpcCall& call, std::string_view key) {
  return read_required_arg<std::uint32_t>(call, key,
                                          [](const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); });
}

Result<std::optional<std::vector<std::string>>> arg_opt_text_list(const app::IpcCall& call, std::string_view key) {
  return read_optional<std::vector<std::string>>(call, key, [](const Json& v) -> Result<std::vector<std::string>> {
    if (!v.is_array()) return err(invalid_type_reason(v, "a sequence"));
    std::vector<std::string> out;
    // One item that is not a string refuses the whole list, and the reason describes that item
    // without its position. An empty array gives an empty list, which differs from none.
    for (const auto& item : v) {
      if (!item.is_string()) return err(invalid_type_reason(item, "a string"));
      out.push_back(item.get<std::string>());
    }
    return out;
  });
}

Result<Json> take_arg_value(app::IpcCall& call, std::string_view key) {
  // The key stays in call.args with its value moved out, so any other read of it must come before
  // this one.
  return take_required_arg<Json>(call, key, [](Json&& v) -> Result<Json> { return std::move(v); });
}

}  // namespace velkor::ipc
