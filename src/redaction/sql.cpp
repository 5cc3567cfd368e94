// Passwords of SQL statements and of .pgpass lines.
#include "redaction/sql.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/literals.h"
#include "redaction/ranges.h"

namespace velkor::redaction {
namespace {

// White space, quotes and the characters of shell syntax end a word that may be a .pgpass line.
constexpr CharSet kPgpassWordEnds = char_set(" \t\n\r\"';|&<>()`");
bool ends_pgpass_word(char c) { return in_set(kPgpassWordEnds, c); }

}  // namespace

bool may_hold_sql_password(std::string_view lower) {
  return lower.find("identified by") != std::string_view::npos ||
         lower.find("identified with") != std::string_view::npos ||
         lower.find(" password '") != std::string_view::npos || lower.find(" password \"") != std::string_view::npos ||
         lower.find("set password") != std::string_view::npos;
}

std::string redact_sql_passwords(std::string_view text) {
  // Where SQL puts a user's password: "IDENTIFIED BY [PASSWORD] x" and "[WITH] [ENCRYPTED]
  // PASSWORD 'x'". After "password" a quoted literal only, when the keyword is in upper case or
  // follows "with" or "encrypted" ("grep password 'src/'" is a search); after "identified by" an
  // unquoted word only when it is in upper case as statements are ("the user identified by the
  // token" is a sentence).
  constexpr std::string_view kIdentifiedBy = "identified by";
  constexpr std::string_view kPassword = "password";
  const std::string lower = ascii_lower(text);
  std::vector<std::pair<size_t, size_t>> values;
  auto value_after = [&](size_t pos, bool unquoted) {
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    if (pos >= text.size() || is_reference_value(text, pos)) return;
    if (is_quote(text[pos])) {
      if (pos + 1 < text.size() && text[pos + 1] != text[pos]) values.emplace_back(pos, quoted_value_end(text, pos));
      return;
    }
    const size_t end = delimited_value_end(text, pos);
    if (unquoted && end > pos && text[pos] != ':' && text[pos] != '?') values.emplace_back(pos, end);
  };
  for (size_t at = lower.find(kIdentifiedBy); at != std::string::npos; at = lower.find(kIdentifiedBy, at + 1)) {
    if (at > 0 && is_ascii_alnum(text[at - 1])) continue;
    size_t pos = at + kIdentifiedBy.size();
    if (pos < text.size() && !is_blank_or_tab(text[pos])) continue;
    const bool statement = text.substr(at, 10) == "IDENTIFIED";
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    if (lower.compare(pos, kPassword.size(), kPassword) == 0) continue;  // the "password" keyword's own value follows
    value_after(pos, statement);
  }
  // "IDENTIFIED WITH plugin BY 'x'": the literal after the "BY" that follows the plugin's name.
  constexpr std::string_view kIdentifiedWith = "identified with ";
  for (size_t at = lower.find(kIdentifiedWith); at != std::string::npos; at = lower.find(kIdentifiedWith, at + 1)) {
    size_t pos = at + kIdentifiedWith.size();
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    while (pos < text.size() && (is_word_char(text[pos]) || is_quote(text[pos]))) ++pos;  // the plugin
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    if (lower.compare(pos, 3, "by ") == 0) value_after(pos + 3, false);
  }
  for (size_t at = lower.find(kPassword); at != std::string::npos; at = lower.find(kPassword, at + 1)) {
    const size_t end = at + kPassword.size();
    if ((at > 0 && is_word_char(text[at - 1])) || end >= text.size() || !is_blank_or_tab(text[end])) continue;
    // The keyword of a statement: written in upper case, or after "with" or "encrypted".
    size_t word_end = at;
    while (word_end > 0 && is_blank_or_tab(text[word_end - 1])) --word_end;
    size_t word_start = word_end;
    while (word_start > 0 && word_end - word_start < 16 && is_ascii_alpha(text[word_start - 1])) --word_start;
    const std::string_view before = std::string_view(lower).substr(word_start, word_end - word_start);
    if (text.substr(at, kPassword.size()) != "PASSWORD" && before != "with" && before != "encrypted") continue;
    size_t pos = end;
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    if (pos < text.size() && is_quote(text[pos])) value_after(pos, false);
  }
  // "SET PASSWORD [FOR user] = 'x'", "SET PASSWORD = PASSWORD('x')": the literal after the "=" of
  // the statement, within its line.
  constexpr std::string_view kSetPassword = "set password";
  constexpr size_t kStatementReach = 256;
  for (size_t at = lower.find(kSetPassword); at != std::string::npos; at = lower.find(kSetPassword, at + 1)) {
    if (at > 0 && is_word_char(text[at - 1])) continue;
    size_t pos = at + kSetPassword.size();
    const size_t reach = std::min(text.size(), pos + kStatementReach);
    while (pos < reach && text[pos] != '=' && text[pos] != ';' && text[pos] != '\n') ++pos;
    if (pos >= reach || text[pos] != '=') continue;
    ++pos;
    while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
    for (const std::string_view function : {std::string_view("password("), std::string_view("old_password(")}) {
      if (lower.compare(pos, function.size(), function) == 0) pos += function.size();
    }
    value_after(pos, false);
  }
  std::sort(values.begin(), values.end());
  HiddenRanges hidden;
  for (const auto& [from, to] : values) hidden.add(text, from, to);
  return hidden.applied(text);
}

std::string redact_pgpass_lines(std::string_view text) {
  HiddenRanges hidden;
  size_t i = 0;
  while (i < text.size()) {
    if (ends_pgpass_word(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    std::array<size_t, 5> field_starts{};
    size_t fields = 1;
    field_starts[0] = i;
    while (end < text.size() && !ends_pgpass_word(text[end])) {
      if (text[end] == '\\' && end + 1 < text.size()) {
        end += 2;
        continue;
      }
      if (text[end] == ':') {
        if (fields < field_starts.size()) field_starts[fields] = end + 1;
        ++fields;
      }
      ++end;
    }
    if (fields == 5) {
      const std::string_view host = text.substr(field_starts[0], field_starts[1] - 1 - field_starts[0]);
      const std::string_view port = text.substr(field_starts[1], field_starts[2] - 1 - field_starts[1]);
      const bool host_ok =
          std::any_of(host.begin(), host.end(), [](char c) { return is_ascii_alpha(c) || c == '.' || c == '*'; });
      const bool port_ok =
          port == "*" || (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_ascii_digit));
      const bool named = field_starts[3] - 1 > field_starts[2] && field_starts[4] - 1 > field_starts[3];
      if (host_ok && port_ok && named) hidden.add(text, field_starts[4], end);
    }
    i = end;
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
