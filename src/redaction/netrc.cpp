// The password and account values of .netrc entries, written over one line or many.
#include "redaction/netrc.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "redaction/literals.h"
#include "redaction/ranges.h"

namespace velkor::redaction {
namespace {

// The keywords of a .netrc file: a password's value runs up to the next of them.
constexpr std::string_view kNetrcKeywords[] = {"machine", "default", "login", "password", "account", "macdef"};

bool is_netrc_keyword(std::string_view word) { return one_of(word, kNetrcKeywords); }

// A word as a keyword of a file written by a command: without the quotes around it and without
// what an assignment or a query glues before it ("SETTING=machine", "?cmd=machine").
std::string_view bare_word(std::string_view word) {
  if (const size_t cut = word.find_last_of("=?"); cut != std::string_view::npos) word.remove_prefix(cut + 1);
  while (!word.empty() && (is_quote(word.front()) || word.front() == '(')) word.remove_prefix(1);
  while (!word.empty() && (is_quote(word.back()) || word.back() == ')' || word.back() == ';')) word.remove_suffix(1);
  return word;
}

// A host a "machine" names: a dotted or numbered name, or "localhost".
bool is_host_like(std::string_view word) {
  return word == "localhost" || word.find_first_of(".:0123456789") != std::string_view::npos;
}

bool ends_netrc_value(char c) { return std::string_view(" \t\n\r\"';|&<>()`").find(c) != std::string_view::npos; }

}  // namespace

bool may_hold_netrc_entry(std::string_view lower) {
  return (lower.find("machine") != std::string_view::npos || lower.find("default") != std::string_view::npos) &&
         (lower.find("password") != std::string_view::npos || lower.find("account") != std::string_view::npos);
}

std::string redact_netrc_passwords(std::string_view text) {
  HiddenRanges hidden;
  bool entry = false;  // a "machine <host>" or "default login" was read
  std::string_view before_last;
  std::string_view last;
  size_t i = 0;
  while (i < text.size()) {
    if (is_blank_or_tab(text[i]) || text[i] == '\n' || text[i] == '\r') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !is_blank_or_tab(text[end]) && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view word = bare_word(text.substr(i, end - i));
    if (last == "machine" || (last == "default" && (word == "login" || word == "password"))) entry = true;
    const bool keyword = word == "password" || word == "account";
    const bool after_login =
        entry && (before_last == "login" || before_last == "account" || before_last == "password" || last == "default");
    const bool after_host = before_last == "machine" && is_host_like(last);
    if (!keyword || !(after_login || after_host)) {
      before_last = last;
      last = word;
      i = end;
      continue;
    }
    // The value: a quoted one whole; an unquoted one up to the next keyword, the end of its line,
    // a quote or a character of shell syntax ("password correct horse battery" in a file that
    // lacks quotes), and only its first word when a flag, a path or a URL follows it.
    size_t from = end;
    while (from < text.size() && (is_blank_or_tab(text[from]) || text[from] == '\n' || text[from] == '\r')) ++from;
    size_t to = from;
    if (from < text.size() && is_quote(text[from])) {
      to = quoted_value_end(text, from);
    } else {
      while (to < text.size() && !ends_netrc_value(text[to])) ++to;
      while (true) {
        size_t next = to;
        while (next < text.size() && is_blank_or_tab(text[next])) ++next;
        size_t next_end = next;
        while (next_end < text.size() && !ends_netrc_value(text[next_end])) ++next_end;
        const std::string_view next_word = text.substr(next, next_end - next);
        const bool more = next > to && next_end > next &&
                          (next_end == text.size() || is_blank_or_tab(text[next_end]) || text[next_end] == '\n' ||
                           text[next_end] == '\r' || is_quote(text[next_end]));
        if (!more || is_netrc_keyword(next_word) || next_word.front() == '-' ||
            next_word.find_first_of("/:\\=") != std::string_view::npos) {
          break;
        }
        to = next_end;
      }
    }
    hidden.add(text, from, to);
    before_last = word;
    last = text.substr(from, to - from);
    i = std::max(to, end);
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
