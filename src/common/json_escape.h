// Writing JSON text a piece at a time, byte for byte as dump_lossy writes it, for writers that
// send a large text without building the whole line first.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velkor {

// Appends what dump_lossy writes for a string value holding the text, quotes included.
void append_json_string_lossy(std::string& out, std::string_view text);

// For a text that is valid UTF-8: what dump_lossy writes between its quotes, appended, and its
// length. Every escape stands for one byte, so a text may be written a slice at a time.
void append_json_string_body(std::string& out, std::string_view valid_text);
std::size_t json_string_body_bytes(std::string_view valid_text);

// For an object or an array: appends its framing as dump_lossy writes it (brackets, commas, and
// each member's key), calling `item(const Json& member)` to write each member in its place, and
// answers true; for any other value appends nothing and answers false.
template <typename Item>
bool append_json_container(std::string& out, const Json& value, Item&& item) {
  bool first = true;
  if (value.is_object()) {
    out += '{';
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!first) out += ',';
      first = false;
      append_json_string_lossy(out, key);
      out += ':';
      item(member);
    }
    out += '}';
    return true;
  }
  if (value.is_array()) {
    out += '[';
    for (const Json& member : value.get_ref<const Json::array_t&>()) {
      if (!first) out += ',';
      first = false;
      item(member);
    }
    out += ']';
    return true;
  }
  return false;
}

}  // namespace velkor
