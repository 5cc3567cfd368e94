// The roads a worker's argument takes into the log, for the redaction tests and the handset bench:
// a text is sent down one of them and read back as the log keeps it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "redaction/redaction.h"

namespace velkor::testing {

// The text without its white space: the log collapses runs of it and the word pass joins words by
// single blanks, which changes no meaning.
inline std::string without_white_space(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The texts of a logged JSON value, one after another, each ended by a line break.
inline void gather_texts(const Json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    out += '\n';
  } else if (value.is_array() || value.is_object()) {
    for (const auto& element : value) gather_texts(element, out);
  }
}

// The text as the log keeps it, sent down one road (taken modulo three): a top-level member, an
// element of a list, a member of a nested object.
inline std::string logged(const std::string& text, std::size_t road) {
  Json args;
  switch (road % 3) {
    case 0:
      args = Json{{"command", text}};
      break;
    case 1:
      args = Json{{"args", Json::array({text})}};
      break;
    default:
      args = Json{{"options", Json{{"note", text}}}};
      break;
  }
  std::string out;
  gather_texts(Json::parse(redaction::redact_tool_args_log_text(args)), out);
  out.pop_back();  // the line break gather_texts ends the one text with
  return out;
}

}  // namespace velkor::testing
