// Literals given to a secret's variable by a fallback, a typed declaration, a Terraform default or
// a decoded command substitution.
#include "redaction/declarations.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/placeholders.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// How far back on its line an operator's left side, or a declaration's name, is read.
constexpr size_t kLookBack = 160;
// How far a Terraform variable block is read for its default.
constexpr size_t kBlockReach = 2048;

constexpr std::size_t npos = std::string_view::npos;

// What the finders collect, in any order; sorted before they are hidden. A literal inside a
// command substitution or an expansion's default is the code's own, not a template hole to be
// filled in ("$(vault read x)"), so the question whether it is never a secret leaves holes out.
struct Found {
  size_t from;
  size_t to;
  bool in_hole;
  bool operator<(const Found& other) const { return from < other.from; }
};
using Ranges = std::vector<Found>;

// The operators a fallback value follows, in the languages that write them so.
constexpr std::string_view kFallbackOperators[] = {"||", "??", "?:", " or "};
// Calls that take a name and then the value to fall back on.
constexpr std::string_view kGetters[] = {"getenv", "get", "fetch", "getOrDefault", "getProperty", "env", "config"};
// Keyword arguments that name the value to fall back on ("fallback='X'", "default=\"X\"").
constexpr std::string_view kDefaultKeywords[] = {"fallback", "default"};

bool names_secret(std::string_view name) { return name_secrecy(name) == NameSecrecy::kCertain; }

size_t line_begin(std::string_view text, size_t pos) {
  const size_t low = pos > kLookBack ? pos - kLookBack : 0;
  const size_t newline = text.substr(low, pos - low).rfind('\n');
  return newline == npos ? low : low + newline + 1;
}

// The inner range of the quoted literal at `pos` (blanks and a literal's prefix letters first),
// on one line; {npos, npos} when none starts there.
std::pair<size_t, size_t> quoted_literal(std::string_view text, size_t pos) {
  while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
  pos += literal_prefix_length(text, pos);
  if (pos >= text.size() || (!is_quote(text[pos]) && text[pos] != '`')) return {npos, npos};
  // Read no further than a literal's reach, so that many openings cost one walk over the text.
  constexpr size_t kLiteralReach = 512;
  const size_t inner = text.substr(pos + 1, kLiteralReach).find(text[pos]);
  if (inner == npos || text.substr(pos, inner + 1).find('\n') != npos) return {npos, npos};
  return {pos + 1, pos + 1 + inner};
}

void hide_literal(std::string_view text, std::pair<size_t, size_t> literal, Ranges& hidden, bool in_hole = false) {
  if (literal.first == npos || literal.second <= literal.first) return;
  if (is_reference_value(text, literal.first)) return;
  hidden.push_back(Found{literal.first, literal.second, in_hole});
}

// A fallback literal: one of letters alone is a stand-in or a message ("'dev'", "'Password is
// required'"), not the secret a real value would be.
void hide_fallback(std::string_view text, std::pair<size_t, size_t> literal, Ranges& hidden, bool in_hole = false) {
  if (literal.first == npos) return;
  const std::string_view value = text.substr(literal.first, literal.second - literal.first);
  const bool words = std::all_of(value.begin(), value.end(), [](char c) {
    return is_ascii_alpha(c) || c == ' ' || c == '-' || c == '_' || c == '.' || c == ',';
  });
  if (!words) hide_literal(text, literal, hidden, in_hole);
}

bool is_operand_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '$'; }

// The expression that ends at `end` (blanks before it aside): names, members, indexes and calls
// ("process.env.DB_PASS", "ENV['API_KEY']", "System.getenv(\"BOT_TOKEN\")").
std::string_view left_operand(std::string_view text, size_t from, size_t end) {
  while (end > from && is_blank_or_tab(text[end - 1])) --end;
  size_t start = end;
  while (start > from &&
         (is_operand_char(text[start - 1]) || std::string_view("[]()'\"-").find(text[start - 1]) != npos)) {
    --start;
  }
  return text.substr(start, end - start);
}

// The name a line assigns to before `end` ("const dbPass = ...", "token := ..."), or empty.
std::string_view assigned_name(std::string_view text, size_t from, size_t end) {
  for (size_t i = from; i < end; ++i) {
    if (text[i] != '=' || (i + 1 < end && (text[i + 1] == '=' || text[i + 1] == '>'))) continue;
    if (i > from && std::string_view("=!<>").find(text[i - 1]) != npos) continue;
    return left_operand(text, from, i > from && text[i - 1] == ':' ? i - 1 : i);
  }
  return {};
}

// "X || 'lit'" and its kin: the literal after the operator, when the left side or the variable
// assigned names a secret.
void hide_after_operators(std::string_view text, Ranges& hidden) {
  for (const std::string_view op : kFallbackOperators) {
    for (size_t at = text.find(op); at != npos; at = text.find(op, at + op.size())) {
      const std::pair<size_t, size_t> literal = quoted_literal(text, at + op.size());
      if (literal.first == npos) continue;
      const size_t from = line_begin(text, at);
      if (names_secret(left_operand(text, from, at)) || names_secret(assigned_name(text, from, at))) {
        hide_fallback(text, literal, hidden);
      }
    }
  }
}

// A getter's arguments: the literal (or "fallback=" literal) after a quoted argument that names a
// secret ("getenv('API_TOKEN', 'lit')", "config.get('db', 'password', fallback='lit')").
void hide_getter_defaults(std::string_view text, size_t open, Ranges& hidden) {
  bool named = false;
  size_t pos = open + 1;
  for (int argument = 0; argument < 6 && pos < text.size(); ++argument) {
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    size_t value = pos;
    while (value < text.size() && is_word_char(text[value])) ++value;
    const bool keyword =
        value < text.size() && text[value] == '=' && one_of(text.substr(pos, value - pos), kDefaultKeywords);
    const std::pair<size_t, size_t> literal = quoted_literal(text, keyword ? value + 1 : pos);
    if (literal.first == npos) return;
    const std::string_view inner = text.substr(literal.first, literal.second - literal.first);
    if (named && (argument > 0 || keyword)) hide_fallback(text, literal, hidden);
    named = named || names_secret(inner);
    pos = literal.second + 1;
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != ',') return;
    ++pos;
  }
}

void hide_getters(std::string_view text, Ranges& hidden) {
  for (size_t open = text.find('('); open != npos; open = text.find('(', open + 1)) {
    size_t start = open;
    while (start > 0 && is_word_char(text[start - 1])) --start;
    if (one_of(text.substr(start, open - start), kGetters)) hide_getter_defaults(text, open, hidden);
  }
}

// "${NAME:-lit}", "${NAME:=lit}", "${NAME-lit}": the default of a secret's variable.
void hide_expansion_defaults(std::string_view text, Ranges& hidden) {
  for (size_t at = text.find("${"); at != npos; at = text.find("${", at + 2)) {
    size_t name_end = at + 2;
    while (name_end < text.size() && is_word_char(text[name_end])) ++name_end;
    size_t value = name_end;
    if (value < text.size() && text[value] == ':') ++value;
    if (value >= text.size() || (text[value] != '-' && text[value] != '=')) continue;
    ++value;
    constexpr size_t kDefaultReach = 200;
    const size_t inner = text.substr(value, kDefaultReach).find('}');
    if (inner == npos || !names_secret(text.substr(at + 2, name_end - at - 2))) continue;
    const size_t close = value + inner;
    size_t from = value;
    size_t to = close;
    if (to > from + 1 && is_quote(text[from]) && text[to - 1] == text[from]) {
      ++from;
      --to;
    }
    if (to > from && text.substr(from, to - from).find('\n') == npos) hide_fallback(text, {from, to}, hidden, true);
  }
}

// "const STAGING_PASS: &str = \"lit\"", "val token: String = \"lit\"", "apiKey?: string = 'lit'":
// a name that says secret, a type, then "=" and a literal.
void hide_typed_declarations(std::string_view text, Ranges& hidden) {
  constexpr size_t kTypeReach = 40;
  for (size_t eq = text.find(" = "); eq != npos; eq = text.find(" = ", eq + 3)) {
    const size_t from = line_begin(text, eq);
    const size_t low = eq - from > kTypeReach ? eq - kTypeReach : from;
    const size_t colon = text.substr(low, eq - low).rfind(':');
    if (colon == npos) continue;
    const std::string_view type = text.substr(low + colon + 1, eq - low - colon - 1);
    if (type.find_first_of("=;,{}()\"'") != npos || (low + colon > 0 && text[low + colon - 1] == ':')) continue;
    size_t name_end = low + colon;
    if (name_end > from && text[name_end - 1] == '?') --name_end;
    if (names_secret(left_operand(text, from, name_end))) hide_literal(text, quoted_literal(text, eq + 3), hidden);
  }
}

// The "default" of a Terraform variable whose name says secret: "variable \"db_password\" {
// ... default = \"lit\" }".
void hide_variable_defaults(std::string_view text, Ranges& hidden) {
  constexpr std::string_view kVariable = "variable \"";
  for (size_t at = text.find(kVariable); at != npos; at = text.find(kVariable, at + kVariable.size())) {
    const size_t name = at + kVariable.size();
    const size_t name_size = text.substr(name, 80).find('"');
    if (name_size == npos || !names_secret(text.substr(name, name_size))) continue;
    const size_t close = name + name_size;
    const size_t brace = text.substr(close, 4).find('{');
    if (brace == npos) continue;
    const size_t open = close + brace;
    int depth = 0;
    for (size_t i = open; i < text.size() && i < open + kBlockReach; ++i) {
      depth += text[i] == '{' ? 1 : text[i] == '}' ? -1 : 0;
      if (depth == 0) break;
      if (depth != 1 || text.compare(i, 7, "default") != 0 || (i > 0 && is_word_char(text[i - 1]))) continue;
      size_t eq = i + 7;
      while (eq < text.size() && is_blank_or_tab(text[eq])) ++eq;
      if (eq < text.size() && text[eq] == '=') hide_literal(text, quoted_literal(text, eq + 1), hidden);
    }
  }
}

// "VPN_PASS=$(echo 'lit' | base64 -d)": what echo or printf prints in a command substitution
// assigned to a secret's variable.
void hide_decoded_substitutions(std::string_view text, Ranges& hidden) {
  for (size_t at = text.find("$("); at != npos; at = text.find("$(", at + 2)) {
    size_t eq = at;
    if (eq > 0 && text[eq - 1] == '"') --eq;
    if (eq == 0 || text[eq - 1] != '=') continue;
    if (!names_secret(left_operand(text, line_begin(text, eq - 1), eq - 1))) continue;
    size_t pos = at + 2;
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    const bool echo = text.compare(pos, 5, "echo ") == 0;
    if (!echo && text.compare(pos, 7, "printf ") != 0) continue;
    pos += echo ? 5 : 7;
    // Options and a format come first: "-n", "'%s'"; they are read within a command's reach.
    constexpr size_t kCommandReach = 256;
    const size_t reach = std::min(text.size(), pos + kCommandReach);
    while (pos < reach && (text[pos] == '-' || text.compare(pos, 4, "'%s'") == 0 || text.compare(pos, 2, "%s") == 0)) {
      while (pos < reach && !is_blank_or_tab(text[pos])) ++pos;
      while (pos < reach && is_blank_or_tab(text[pos])) ++pos;
    }
    std::pair<size_t, size_t> literal = quoted_literal(text, pos);
    if (literal.first == npos) {
      size_t end = pos;
      while (end < reach && !is_blank_or_tab(text[end]) && text[end] != '|' && text[end] != ')') ++end;
      literal = {pos, end};
    }
    hide_literal(text, literal, hidden, true);
  }
}

// The text with what the finders collect hidden, in order.
std::string hidden_in(std::string_view text, std::initializer_list<void (*)(std::string_view, Ranges&)> finders) {
  Ranges ranges;
  for (const auto finder : finders) finder(text, ranges);
  std::sort(ranges.begin(), ranges.end());
  HiddenRanges hidden;
  for (const Found& found : ranges) {
    // A hole's question aside, a range is asked the rest: a mask or a placeholder word stays.
    const std::string_view value = text.substr(found.from, found.to - found.from);
    if (!found.in_hole) {
      hidden.add(text, found.from, found.to);
    } else if (!is_never_secret(value, 0, value.size())) {
      hidden.take_in(found.from, found.to);
    }
  }
  return hidden.applied(text);
}

}  // namespace

bool may_hold_secret_declaration(std::string_view lower) {
  for (const std::string_view piece : {"||", "??", "?:", " or ", "(", "${", "default", ": "}) {
    if (lower.find(piece) != npos) return true;
  }
  return false;
}

std::string redact_fallback_literals(std::string_view text) {
  return hidden_in(text, {hide_after_operators, hide_getters, hide_expansion_defaults});
}

std::string redact_declared_literals(std::string_view text) {
  return hidden_in(text, {hide_typed_declarations, hide_variable_defaults, hide_decoded_substitutions});
}

}  // namespace velkor::redaction
