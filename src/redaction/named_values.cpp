// The values of variables, members and header lines whose name says they hold a secret.
#include "redaction/named_values.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/literals.h"
#include "redaction/placeholders.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// Characters before a "=" that make it part of an operator ("==", "!=", "<=", "+=", "=>" is
// looked at after it) rather than an assignment.
constexpr std::string_view kOperatorsBeforeEquals = "=!<>+-*/%&|^~";

// Whether the "=" at `i` is PHP's and Ruby's "'password' => '...'": a quoted name before the arrow
// names the member.
bool is_member_arrow(std::string_view text, size_t i, size_t floor) {
  if (text[i] != '=' || i + 1 >= text.size() || text[i + 1] != '>') return false;
  size_t before = i;
  while (before > floor && is_blank_or_tab(text[before - 1])) --before;
  return before > floor && is_quote(text[before - 1]);
}

// Whether the "=" at `i` is part of an operator ("==", "!=", "=>") rather than an assignment.
bool is_comparison(std::string_view text, size_t i, size_t floor) {
  return (i + 1 < text.size() && (text[i + 1] == '=' || text[i + 1] == '>')) ||
         (i > floor && kOperatorsBeforeEquals.find(text[i - 1]) != std::string_view::npos);
}

// The name before a "=" or ":" and how it stands there.
struct NameBefore {
  std::string lower_name;  // the name in lower case; empty when what stands there is no name that can hold a value
  size_t name_end = 0;     // where the name (or its closing quote or bracket) ends
  NameSecrecy secrecy = NameSecrecy::kNone;
  bool arrow = false;       // "'password' => ..."
  bool spaced = false;      // blanks between the name and the separator
  bool line = false;        // a "Name: value" line or member
  bool opens_line = false;  // the name opens its line
};

// Reads the name before the separator at `i` back no further than `floor`, and how sure it is that
// the value after it is a secret.
NameBefore read_name_before(std::string_view text, size_t i, size_t floor, bool arrow) {
  const char separator = text[i];
  NameBefore read;
  read.arrow = arrow;
  size_t name_end = i;
  // Go's ":=", make's ":=", "::=" and "?=".
  if (separator == '=' && !arrow && name_end > floor && (text[name_end - 1] == ':' || text[name_end - 1] == '?')) {
    --name_end;
    if (name_end > floor && text[name_end - 1] == ':') --name_end;
  }
  // Code and configuration files put blanks around "=" ("SECRET_KEY = '...'", "password := x").
  const size_t before_blanks = name_end;
  while (name_end > floor && is_blank_or_tab(text[name_end - 1])) --name_end;
  read.spaced = name_end < before_blanks;
  // An index by a quoted key ("os.environ['API_KEY'] = ...") or by a constant's name
  // ("env[DB_PASSWORD] = ..." of php-fpm's pools).
  const bool indexed = separator == '=' && name_end > floor + 1 && text[name_end - 1] == ']' &&
                       (is_quote(text[name_end - 2]) || is_ascii_upper(text[name_end - 2]) ||
                        is_ascii_digit(text[name_end - 2]) || text[name_end - 2] == '_');
  if (indexed) --name_end;
  // A quoted name ("STRIPE_KEY": ...) counts when its opening quote is there too.
  char quote = 0;
  if (name_end > floor && is_quote(text[name_end - 1])) quote = text[--name_end];
  read.name_end = name_end;
  size_t start = name_end;
  while (start > floor && is_name_char(text[start - 1])) --start;
  // A name inside a path ("/run/secrets/db_password:ro") names a file.
  const bool in_path = start > 0 && (text[start - 1] == '/' || text[start - 1] == '\\');
  const bool opened = !in_path && (quote == 0 || (start > floor && text[start - 1] == quote));
  const bool constant_index = indexed && quote == 0 && start > floor && text[start - 1] == '[' &&
                              std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                                          text.begin() + static_cast<std::ptrdiff_t>(name_end),
                                          [](char c) { return is_ascii_upper(c) || is_ascii_digit(c) || c == '_'; });
  const bool usable =
      opened && (!indexed || quote != 0 || constant_index) && (!read.spaced || separator == '=' || quote != 0);
  const std::string_view name = usable ? text.substr(start, name_end - start) : std::string_view();
  size_t line_start = start;
  while (line_start > floor && is_blank_or_tab(text[line_start - 1])) --line_start;
  read.opens_line = line_start == 0 || text[line_start - 1] == '\n' || text[line_start - 1] == '\r';
  // A member of an object or struct literal ("Config{SecretKey: \"...\"}", "{user: u, pwd: p}").
  const bool member = line_start > 0 && (text[line_start - 1] == '{' || text[line_start - 1] == ',');
  const bool upper = !name.empty() &&
                     std::none_of(name.begin(), name.end(), [](char c) { return is_ascii_lower(c) || c == '-'; }) &&
                     is_ascii_alpha(name.front());
  const bool compound = name.find_first_of("-_") != std::string_view::npos && is_ascii_alpha(name.front());
  const bool assignment = separator == '=' && !name.empty() && (is_ascii_alpha(name.front()) || name.front() == '_');
  const bool quoted = quote != 0 || (start > 0 && is_quote(text[start - 1]));  // "-H 'auth: ...'"
  read.line = separator == ':' && (upper || compound || quoted || read.opens_line || member) && !name.empty() &&
              i + 1 < text.size() && text[i + 1] != ':' && text[i + 1] != '/';
  // Cookie headers are the cookie pass's: their value runs over ";" to the end of the line.
  read.lower_name = ascii_lower(name);
  read.secrecy =
      (assignment || read.line) && !read.lower_name.ends_with("cookie") ? name_secrecy(name) : NameSecrecy::kNone;
  // "pwd" alone is the shell's working folder too ("PWD=/home/dev"); as a member of an object
  // ("{user: u, pwd: p}") or a quoted key it is a password.
  if (read.secrecy == NameSecrecy::kLikely && read.lower_name == "pwd" && (member || quoted)) {
    read.secrecy = NameSecrecy::kCertain;
  }
  return read;
}

// Where the value after the separator at `i` starts: past blanks where the name's form allows
// them, past a type annotation, and inside a call that hands a literal on as it is.
size_t named_value_start(std::string_view text, size_t i, const NameBefore& read) {
  const char separator = text[i];
  size_t value_start = i + (read.arrow ? 2 : 1);
  if (read.line || read.spaced || read.arrow || (separator == '=' && read.name_end + 1 < i)) {
    while (value_start < text.size() && is_blank_or_tab(text[value_start])) ++value_start;
  }
  if (separator == ':') {
    if (const size_t annotated = annotated_value_start(text, value_start); annotated != std::string_view::npos) {
      value_start = annotated;  // "PASSWORD: str = '...'": the value after the type
    }
  }
  if (const size_t inner = wrapped_literal_start(text, value_start); inner != std::string_view::npos) {
    value_start = inner;  // "String::from(\"...\")": the literal inside
  }
  return value_start;
}

// Whether a value is a program's message about the secret, not one: three words or more of
// letters, the first a secret's word ("passwd: password updated successfully", "token: token
// expired, log in again").
bool is_message_about_secret(std::string_view value) {
  size_t words = 0;
  bool first_names = false;
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find(' ', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view word = value.substr(start, end - start);
    while (!word.empty() && std::string_view(".,!").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    if (!word.empty()) {
      if (!std::all_of(word.begin(), word.end(), is_ascii_lower)) return false;
      if (words++ == 0) first_names = name_secrecy(word) == NameSecrecy::kCertain;
    }
    start = end + 1;
  }
  return words >= 3 && first_names;
}

// Hides the value a secret's name at the separator `i` names, when it is a literal the name's
// secrecy hides; gives back where the walk goes on, past what was read of the value.
size_t hide_named_value_at(std::string_view text, size_t i, size_t value_start, const NameBefore& read,
                           HiddenRanges& hidden) {
  if (const size_t end = hide_concatenated_literal(text, value_start, hidden); end != std::string_view::npos) {
    return std::max(end, i + 1);
  }
  if (value_kind(text, value_start) == ValueKind::kNone ||
      (text[i] == ':' && value_start > i + 1 && reads_as_prose(text, value_start))) {
    return std::max(code_word_end(text, value_start), i + 1);
  }
  // A prefixed literal ("b'...'", "f\"...\"") keeps its prefix and quotes; its text goes.
  if (const size_t prefix = literal_prefix_length(text, value_start); prefix > 0) {
    const auto [from, to] = prefixed_literal_text(text, value_start, prefix);
    const std::string_view literal = text.substr(from, to - from);
    if (!reads_as_path(literal) && !is_reference_value(text, from) &&
        (read.secrecy == NameSecrecy::kCertain || !is_ordinary_value(literal))) {
      hidden.add(text, from, to);
    }
    return std::max(to, i + 1);
  }
  bool code = false;
  const size_t whole_end = literal_value_end(text, value_start, code);
  if (code) return std::max(whole_end, i + 1);  // a list built by a call or a comprehension
  // An object that describes the secret's field holds no secret: its members are read for their names.
  if (describes_a_field(text, value_start, whole_end)) return value_start + 1;
  // A likely name's bracketed value over many lines, or holding objects, is a structure
  // ("PASSWORD_RULES = [ { re: ..., msg: ... } ]", a key set's "keys": [{"kty": ...}]), not a
  // secret: its own members are read for their names.
  if (read.secrecy == NameSecrecy::kLikely && opens_bracket(text, value_start)) {
    const std::string_view bracketed = text.substr(value_start, whole_end - value_start);
    if (bracketed.find('\n') != std::string_view::npos || bracketed.find('{', 1) != std::string_view::npos) {
      return value_start + 1;
    }
  }
  // An authorization header or variable keeps its scheme ("Authorization=Bearer [REDACTED]").
  const bool scheme = read.secrecy == NameSecrecy::kCertain && read.lower_name.find("auth") != std::string::npos &&
                      !opens_bracket(text, value_start);
  auto [from, to] =
      scheme ? scheme_credential_range(text, value_start) : std::pair<size_t, size_t>{value_start, whole_end};
  if (scheme && from > value_start && is_reference_value(text, from)) {  // "Authorization: Bearer $TOKEN"
    return std::max(to, i + 1);
  }
  // A word of a sentence after the first ("auth: user bob logged in via password") is none.
  if (scheme && from > value_start && is_ordinary_value(text.substr(from, to - from))) {
    size_t after = to;
    while (after < text.size() && is_blank_or_tab(text[after])) ++after;
    if (after < text.size() && is_ascii_alpha(text[after])) return std::max(to, i + 1);
  }
  // A YAML, INI or properties line's unquoted value runs to the end of the line; the first
  // word may already be a label pass's marker ("password: [REDACTED] battery staple").
  if (!scheme && ((read.opens_line && read.line) || read.spaced) && !is_quote(text[value_start]) &&
      !opens_bracket(text, value_start)) {
    if (text.substr(value_start).starts_with(kRedactionMarker)) {
      const size_t rest = value_start + kRedactionMarker.size();
      to = line_value_end(text, rest);
      if (to > rest) hidden.take_in(value_start, to);
      return std::max(std::max(to, rest), i + 1);
    }
    to = std::max(from, line_value_end(text, from));
  }
  // The rest of an ordinary value is made of the same ordinary pieces: it is read once. Brackets
  // or quotes with nothing in them ("[]ssh.AuthMethod{...}", "\"\"") hold no value.
  const std::string_view value = text.substr(from, to - from);
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return std::string_view("[]{}()\"'").find(c) != std::string_view::npos; }) ||
      (text[i] == ':' && is_message_about_secret(value))) {
    return std::max(to, i + 1);
  }
  // The name of a key inside a store where a secret is kept ("userKey: admin-user" of a chart's
  // values names the key of a Kubernetes Secret): words joined by "-" or "_".
  if (read.lower_name.ends_with("key") && value.find_first_of("-_") != std::string_view::npos &&
      std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_lower(c) || c == '-' || c == '_'; })) {
    return std::max(to, i + 1);
  }
  // Code that goes on after a variable named for the secret ("guard let token = refreshToken else {").
  size_t first_end = from;
  while (first_end < to && !is_blank_or_tab(text[first_end])) ++first_end;
  if (first_end < to && is_never_secret(text, from, first_end)) return std::max(to, i + 1);
  if (!(read.secrecy == NameSecrecy::kLikely && is_ordinary_value(value)) && !reads_as_path(value)) {
    hidden.add(text, from, to);
  }
  return std::max(to, i + 1);
}

// Hides the value a secret's name at the separator `i` names (see hide_named_value_at). A tuple
// ("auth=('admin', '...')") is read by the call pass, element by element; a literal alone in
// brackets ("SECRET_KEY = (\n  \"...\"\n)", Python's way to split one over lines) is the value.
size_t hide_named_value(std::string_view text, size_t i, const NameBefore& read, HiddenRanges& hidden) {
  const size_t value_start = named_value_start(text, i, read);
  if (value_start < text.size() && text[value_start] == '(' && value_kind(text, value_start) != ValueKind::kNone) {
    const size_t inner = grouped_literal_start(text, value_start);
    return inner == std::string_view::npos ? value_start + 1 : hide_named_value_at(text, i, inner, read, hidden);
  }
  return hide_named_value_at(text, i, value_start, read, hidden);
}

}  // namespace

std::string redact_named_values(std::string_view text) {
  HiddenRanges hidden;
  size_t floor = 0;  // names are looked for back only to here, so each character is read a bounded number of times
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '=' && text[i] != ':') {
      ++i;
      continue;
    }
    // The ":" of ":=" and "::=" is part of the "=" after it; LDIF's "name:: " gives a value in
    // base64, read from its second ":".
    const bool ldif_base64 = text[i] == ':' && i + 2 < text.size() && text[i + 1] == ':' && text[i + 2] == ' ' &&
                             (i == 0 || is_ascii_alnum(text[i - 1]));
    if (!ldif_base64 && text[i] == ':' && i + 1 < text.size() && (text[i + 1] == '=' || text[i + 1] == ':')) {
      ++i;
      continue;
    }
    if (ldif_base64) {
      NameBefore read = read_name_before(text, i, floor, false);
      read.line = read.opens_line && !read.lower_name.empty();
      read.secrecy = read.line ? name_secrecy(read.lower_name) : NameSecrecy::kNone;
      i = read.secrecy == NameSecrecy::kNone ? i + 2 : hide_named_value(text, i + 1, read, hidden);
      floor = i;
      continue;
    }
    const bool arrow = is_member_arrow(text, i, floor);
    if (text[i] == '=' && !arrow && is_comparison(text, i, floor)) {
      i += 2;  // the operator's second character is no separator either
      floor = std::min(i, text.size());
      continue;
    }
    const NameBefore read = read_name_before(text, i, floor, arrow);
    i = read.secrecy == NameSecrecy::kNone ? i + 1 : hide_named_value(text, i, read, hidden);
    floor = i;
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
