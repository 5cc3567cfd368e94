// Where a value after a name or a label starts and ends, and whether it is a literal at all: the
// reading the passes that hide a value by what names it share.
#include "redaction/literals.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/ranges.h"

namespace velkor::redaction {
namespace {

// Whether the quote at `pos` closes the string a label stands in ("input('Password: ')",
// "read -p \"Token: \" TOKEN", "\"Enter the key: \" + x") rather than opening its value: white
// space, a closing bracket, a separator or a concatenation follows it.
bool closes_string(std::string_view text, size_t pos) {
  const size_t i = pos + 1;
  if (i == text.size() || std::string_view(" \t),;]}+%\n\r").find(text[i]) != std::string_view::npos) return true;
  return text[i] == '.' && i + 1 < text.size() && (is_blank_or_tab(text[i + 1]) || text[i + 1] == '$');
}

// How far a quoted value is read for what follows it.
constexpr size_t kCodeReach = 256;

// Calls that hand a literal on as it is ("String::from(\"...\")", "SecretStr('...')"): the literal
// inside is the value.
constexpr std::string_view kLiteralWrappers[] = {
    "String::from",
    "SecretString::new",
    "SecretString::from",
    "Secret::new",
    "SecretBox::new",
    "SecretStr",
    "SecretBytes",
    "Fernet",
    "Buffer.from",
    "bytes",
    "str",
    "String",
    "std::string",
    "Some",
    "base64.b64decode",
    "b64decode",
    "atob",
    "[]byte",
    "QStringLiteral",
    "Secret",
    "SecureString",
    "strdup",
    "NSString",
    "Cow::from",
};

}  // namespace

size_t quoted_value_end(std::string_view text, size_t start) {
  const size_t close = text.find(text[start], start + 1);
  return close == std::string_view::npos ? text.size() : close + 1;
}

size_t delimited_value_end(std::string_view text, size_t start) {
  if (start < text.size() && is_quote(text[start])) return quoted_value_end(text, start);
  size_t end = start;
  while (end < text.size() && !is_value_delimiter(text[end])) ++end;
  return end;
}

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

size_t bracketed_value_end(std::string_view text, size_t start, bool& call) {
  call = false;
  size_t depth = 0;
  char quote = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (is_quote(c)) {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    } else if (c == '(') {
      call = true;
    }
  }
  return text.size();
}

size_t line_value_end(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && (is_blank_or_tab(text[end]) || !is_value_delimiter(text[end])) &&
         !(text[end] == '#' && end > start && is_blank_or_tab(text[end - 1]))) {
    ++end;
  }
  while (end > start && is_blank_or_tab(text[end - 1])) --end;
  return end;
}

// Only a bounded start of the value is read, so that judging many values never reads a long one
// again and again: code is told by how it opens, and setting words are short.
ValueKind value_kind(std::string_view text, size_t start) {
  constexpr size_t kLongestSetting = 32;
  if (start >= text.size() || (is_value_delimiter(text[start]) && !is_quote(text[start]))) return ValueKind::kNone;
  if (is_quote(text[start]) &&
      (start + 1 == text.size() || text[start + 1] == text[start] || closes_string(text, start))) {
    return ValueKind::kNone;
  }
  if (is_code_value(text, start)) return ValueKind::kNone;
  // A bracketed expression ("(Invoke-WebRequest -Uri $u).Content", "(await getToken())").
  if (text[start] == '(' && start + 1 < text.size() && is_code_value(text, start + 1)) return ValueKind::kNone;
  if (is_quote(text[start])) {
    // A prefix joined to a variable ("'Bearer ' + token", "\"https://\" + host").
    const size_t close = text.substr(0, start + kCodeReach).find(text[start], start + 1);
    if (close != std::string_view::npos && close > start + 1 &&
        std::string_view(" :/=").find(text[close - 1]) != std::string_view::npos) {
      size_t after = close + 1;
      while (after < text.size() && is_blank_or_tab(text[after])) ++after;
      if (after < text.size() && text[after] == '+') return ValueKind::kNone;
    }
  }
  const size_t from = start + (is_quote(text[start]) ? 1 : 0);
  size_t end = from;
  while (end < text.size() && end - from <= kLongestSetting && !is_value_delimiter(text[end])) ++end;
  if (end - from <= kLongestSetting && is_setting_word(text.substr(from, end - from))) return ValueKind::kNone;
  return ValueKind::kLiteral;
}

size_t code_word_end(std::string_view text, size_t start) {
  if (start < text.size() && is_quote(text[start])) {
    // A closing quote: what follows is read again. A quoted reference ("\"${KEY:?unset}\"") ends
    // at its own closing quote.
    if (closes_string(text, start)) return start;
    const size_t close = text.substr(0, start + kCodeReach).find(text[start], start + 1);
    return close == std::string_view::npos ? start : close + 1;
  }
  size_t end = start;
  while (end < text.size() && end - start < kCodeReach && !is_value_delimiter(text[end])) ++end;
  return end;
}

bool opens_bracket(std::string_view text, size_t pos) {
  return pos < text.size() && (text[pos] == '[' || text[pos] == '{') && !is_marker_at(text, pos);
}

size_t literal_value_end(std::string_view text, size_t start, bool& code) {
  code = false;
  if (opens_bracket(text, start)) return bracketed_value_end(text, start, code);
  return delimited_value_end(text, start);
}

bool describes_a_field(std::string_view text, size_t from, size_t to) {
  if (from >= text.size() || text[from] != '{' || to <= from) return false;
  const std::string_view object = text.substr(from, to - from);
  // One that gives a value ("value", "default") may give the secret itself.
  if (object.find("value") != std::string_view::npos || object.find("default") != std::string_view::npos) return false;
  return object.find("\"type\"") != std::string_view::npos || object.find("type:") != std::string_view::npos;
}

size_t grouped_literal_start(std::string_view text, size_t open) {
  constexpr size_t kGroupReach = 512;
  const auto skip_space = [&text](size_t pos) {
    while (pos < text.size() && (is_blank_or_tab(text[pos]) || text[pos] == '\n' || text[pos] == '\r')) ++pos;
    return pos;
  };
  const size_t literal = skip_space(open + 1);
  if (literal >= text.size() || !is_quote(text[literal])) return std::string_view::npos;
  const size_t close = text.substr(literal + 1, kGroupReach).find(text[literal]);
  if (close == std::string_view::npos) return std::string_view::npos;
  const size_t after = skip_space(literal + close + 2);
  return after < text.size() && text[after] == ')' ? literal : std::string_view::npos;
}

size_t wrapped_literal_start(std::string_view text, size_t start) {
  // Rust's macros that build bytes from a literal ("hex!(\"...\")", "b64!(...)").
  for (const std::string_view macro : {"hex!(", "hex_literal::hex!(", "b64!(", "base64!("}) {
    if (text.substr(start, macro.size()) != macro) continue;
    size_t i = start + macro.size();
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    if (i < text.size() && is_quote(text[i])) return i;
  }
  for (const std::string_view wrapper : kLiteralWrappers) {
    if (text.substr(start, wrapper.size()) != wrapper) continue;
    size_t i = start + wrapper.size();
    if (i >= text.size() || text[i] != '(') continue;
    ++i;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    const size_t prefix = literal_prefix_length(text, i);
    if (i + prefix < text.size() && is_quote(text[i + prefix])) return i;
  }
  return std::string_view::npos;
}

size_t annotated_value_start(std::string_view text, size_t start) {
  constexpr size_t kLongestType = 64;
  size_t i = start;
  while (i < text.size() && i - start < kLongestType &&
         (is_ascii_alnum(text[i]) || std::string_view("_.<>[]&?:|, ").find(text[i]) != std::string_view::npos) &&
         text[i] != '=') {
    ++i;
  }
  if (i == start || !is_ascii_alpha(text[start]) || i >= text.size() || text[i] != '=' ||
      (i + 1 < text.size() && (text[i + 1] == '=' || text[i + 1] == '>')) || !is_blank_or_tab(text[i - 1])) {
    return std::string_view::npos;
  }
  ++i;
  while (i < text.size() && is_blank_or_tab(text[i])) ++i;
  return i;
}

std::pair<size_t, size_t> prefixed_literal_text(std::string_view text, size_t start, size_t prefix) {
  const size_t open = start + prefix;
  size_t close = open + 1;
  while (close < text.size() && text[close] != text[open] && text[close] != '\n' && text[close] != '\r') ++close;
  return {open + 1, close};
}

std::pair<size_t, size_t> scheme_credential_range(std::string_view text, size_t value_start) {
  size_t i = value_start;
  while (i < text.size() && is_name_char(text[i])) ++i;
  const std::string_view scheme = text.substr(value_start, i - value_start);
  size_t credential = i;
  while (credential < text.size() && is_blank_or_tab(text[credential])) ++credential;
  const bool has_scheme = !scheme.empty() && scheme.size() <= 32 && is_ascii_alpha(scheme.front()) && credential > i &&
                          credential < text.size() && !is_value_delimiter(text[credential]) &&
                          is_ordinary_value(scheme) && !is_marker_at(text, value_start);
  if (!has_scheme) return {value_start, delimited_value_end(text, value_start)};
  size_t end = delimited_value_end(text, credential);
  // Parameters ("Digest username=..., response=...", "AWS4-HMAC-SHA256 Credential=..., Signature=...")
  // run to the end of the header's line or the quote that holds it; base64 padding ("...==") is none.
  size_t name_end = credential;
  while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
  const bool parameters = name_end > credential && name_end + 1 < text.size() && text[name_end] == '=' &&
                          text[name_end + 1] != '=' && !is_blank_or_tab(text[name_end + 1]) &&
                          (text[name_end + 1] == '"' || !is_value_delimiter(text[name_end + 1]));
  if (parameters) {
    end = credential;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '\'') ++end;
    while (end > credential && is_blank_or_tab(text[end - 1])) --end;
  }
  return {credential, end};
}

bool hides_named_literal(std::string_view text, size_t from, size_t to, NameSecrecy secrecy) {
  if (secrecy == NameSecrecy::kNone || to <= from || is_blank(text.substr(from, to - from))) return false;
  if (is_reference_value(text, from) || is_setting_word(text.substr(from, to - from))) return false;
  return secrecy == NameSecrecy::kCertain || !is_ordinary_value(text.substr(from, to - from));
}

std::pair<size_t, size_t> concatenated_literal(std::string_view text, size_t value_start) {
  constexpr size_t kNpos = std::string_view::npos;
  constexpr size_t kLongestName = 64;
  size_t i = value_start;
  while (i < text.size() && i - value_start < kLongestName && (is_ascii_alnum(text[i]) || text[i] == '_')) ++i;
  if (i == value_start || !is_ascii_alpha(text[value_start])) return {kNpos, kNpos};
  while (i < text.size() && is_blank_or_tab(text[i])) ++i;
  if (i >= text.size() || text[i] != '+') return {kNpos, kNpos};
  ++i;
  while (i < text.size() && (is_blank_or_tab(text[i]) || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || !is_quote(text[i])) return {kNpos, kNpos};
  const size_t close = text.find(text[i], i + 1);
  if (close == std::string_view::npos || close == i + 1) return {kNpos, kNpos};
  return {i + 1, close};
}

size_t hide_concatenated_literal(std::string_view text, size_t value_start, HiddenRanges& hidden) {
  const auto [from, to] = concatenated_literal(text, value_start);
  if (from == std::string_view::npos) return std::string_view::npos;
  if (!is_reference_value(text, from) && reads_as_told_value(text.substr(from, to - from))) hidden.add(text, from, to);
  return to;
}

}  // namespace velkor::redaction
