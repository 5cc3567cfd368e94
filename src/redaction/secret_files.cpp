// Secrets told by where they are written or shown: a secret file's lines, a value alone on its line.
#include "redaction/secret_files.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

struct FileLine {
  size_t from = 0;
  size_t to = 0;  // before its "\r\n" or "\n"
};

std::vector<FileLine> text_lines(std::string_view text) {
  std::vector<FileLine> lines;
  size_t from = 0;
  while (from <= text.size()) {
    size_t to = text.find('\n', from);
    const size_t next = to == std::string_view::npos ? text.size() + 1 : to + 1;
    if (to == std::string_view::npos) to = text.size();
    if (to > from && text[to - 1] == '\r') --to;
    lines.push_back({from, to});
    from = next;
  }
  return lines;
}

// The line without the blanks around it.
FileLine trimmed(std::string_view text, FileLine line) {
  while (line.from < line.to && is_blank_or_tab(text[line.from])) ++line.from;
  while (line.to > line.from && is_blank_or_tab(text[line.to - 1])) --line.to;
  return line;
}

std::string_view line_text(std::string_view text, FileLine line) { return text.substr(line.from, line.to - line.from); }

// The blank-separated words of a line.
std::vector<FileLine> line_words(std::string_view text, FileLine line) {
  std::vector<FileLine> words;
  size_t at = line.from;
  while (at < line.to) {
    while (at < line.to && is_blank_or_tab(text[at])) ++at;
    const size_t start = at;
    while (at < line.to && !is_blank_or_tab(text[at])) ++at;
    if (at > start) words.push_back({start, at});
  }
  return words;
}

bool is_comment(std::string_view line) {
  return line.starts_with('#') || line.starts_with(';') || line.starts_with("//");
}

std::string_view unquoted(std::string_view word) {
  while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_quote(word.back())) word.remove_suffix(1);
  return word;
}

// The delimiter of a here document the line opens ("<<EOF", "<< 'EOF'", "<<-\"END\""), or empty.
std::string_view here_document_delimiter(std::string_view line) {
  size_t at = 0;
  while ((at = line.find("<<", at)) != std::string_view::npos) {
    const bool string = (at + 2 < line.size() && line[at + 2] == '<') || (at > 0 && line[at - 1] == '<');
    at += 2;
    if (string) {
      while (at < line.size() && line[at] == '<') ++at;
      continue;
    }
    if (at < line.size() && (line[at] == '-' || line[at] == '~')) ++at;
    while (at < line.size() && is_blank_or_tab(line[at])) ++at;
    if (at < line.size() && is_quote(line[at])) {
      const size_t close = line.find(line[at], at + 1);
      if (close == std::string_view::npos) return {};
      return line.substr(at + 1, close - at - 1);
    }
    size_t end = at;
    while (end < line.size() && (is_ascii_alnum(line[end]) || line[end] == '_')) ++end;
    return line.substr(at, end - at);
  }
  return {};
}

// Whether the line writes to a file named as a secret's: by a redirection ("> FILE", ">>FILE") or
// as the file of "tee".
bool writes_secret_file(std::string_view text, FileLine line) {
  const std::vector<FileLine> words = line_words(text, line);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = line_text(text, words[i]);
    const size_t name_end = word.rfind('/');
    const bool tee = word.substr(name_end == std::string_view::npos ? 0 : name_end + 1) == "tee";
    if (!word.starts_with('>') && !tee) continue;
    while (word.starts_with('>')) word.remove_prefix(1);
    size_t next = i + 1;
    while (tee && next < words.size() && text[words[next].from] == '-') ++next;
    if ((word.empty() || tee) && next < words.size())
      word = line_text(text, words[next]);
    else if (tee)
      continue;
    if (!word.empty() && names_secret_file(unquoted(word))) return true;
  }
  return false;
}

// Whether the line is a comment that opens with a secret file's path ("# /etc/postfix/sasl_passwd",
// "# /etc/rsyncd.secrets  (chmod 600)").
bool names_secret_file_alone(std::string_view line) {
  if (!is_comment(line)) return false;
  line.remove_prefix(line.starts_with("//") ? 2 : 1);
  line = trim_unicode(line);
  const std::string_view path = line.substr(0, line.find_first_of(" \t"));
  return path.find('/') != std::string_view::npos && names_secret_file(path);
}

// Hides a secret file's line from its first word that reads as no ordinary text to its end.
void hide_line_values(std::string_view text, FileLine line, HiddenRanges& hidden) {
  line = trimmed(text, line);
  if (line.from == line.to || is_comment(line_text(text, line))) return;
  for (const FileLine& word : line_words(text, line)) {
    size_t start = word.from;
    const std::string_view body = line_text(text, word);
    // "name=value", "name: value": the name stays.
    const size_t sep = body.find_first_of("=:");
    if (sep != std::string_view::npos && sep > 0 && is_ascii_alpha(body.front()) &&
        std::all_of(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(sep),
                    [](char c) { return is_word_char(c) || c == '.'; })) {
      start = word.from + sep + 1;
    }
    if (start >= word.to) continue;
    const std::string_view value = text.substr(start, word.to - start);
    if ((is_ordinary_value(value) && !is_value_shaped(value)) || is_reference_value(text, start)) continue;
    hidden.add(text, start, line.to);
    return;
  }
}

constexpr std::string_view kOwnLineWords[] = {"token", "secret", "apikey", "passcode", "credential"};

// Whether the lower-case line names a secret, in English or as the clause pass's labels do in
// other languages ("credenziale nuova:", "Passwort:").
bool names_own_line_secret(std::string_view lower) {
  const auto holds = [&lower](std::string_view word) { return lower.find(word) != std::string_view::npos; };
  return std::any_of(std::begin(kOwnLineWords), std::end(kOwnLineWords), holds) || may_hold_clause_label(lower);
}

// A word that reads as a generated value: letters and digits both, eight characters or more, no
// path, and no ordinary text.
bool reads_as_generated(std::string_view word) {
  return word.size() >= 8 && std::any_of(word.begin(), word.end(), is_ascii_digit) &&
         std::any_of(word.begin(), word.end(), is_ascii_alpha) && word.find('/') == std::string_view::npos &&
         (!is_ordinary_value(word) || is_value_shaped(word));
}

}  // namespace

bool may_hold_secret_file_body(std::string_view text) {
  return text.find("<<") != std::string_view::npos || text.find("# ") != std::string_view::npos ||
         text.find("//") != std::string_view::npos;
}

std::string redact_secret_file_bodies(std::string_view text) {
  HiddenRanges hidden;
  const std::vector<FileLine> lines = text_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = line_text(text, trimmed(text, lines[i]));
    const std::string_view delimiter = here_document_delimiter(line);
    if (!delimiter.empty() && writes_secret_file(text, lines[i])) {
      while (++i < lines.size() && line_text(text, trimmed(text, lines[i])) != delimiter) {
        hide_line_values(text, lines[i], hidden);
      }
    } else if (names_secret_file_alone(line)) {
      // Comments before its first line are its header ("# ID  TYPE  KEY").
      bool body = false;
      while (i + 1 < lines.size()) {
        const std::string_view next = line_text(text, trimmed(text, lines[i + 1]));
        if (next.empty() || (is_comment(next) && body)) break;
        body = body || !is_comment(next);
        hide_line_values(text, lines[++i], hidden);
      }
    }
  }
  return hidden.applied(text);
}

bool may_hold_value_on_its_own_line(std::string_view lower) { return names_own_line_secret(lower); }

namespace {

// A list item's marker: "1.", "2)", "-", "*", "•".
bool is_list_marker(std::string_view word) {
  if (word == "-" || word == "*" || word == "•") return true;
  return word.size() >= 2 && word.size() <= 3 && (word.back() == '.' || word.back() == ')') &&
         std::all_of(word.begin(), word.end() - 1, is_ascii_digit);
}

}  // namespace

std::string redact_values_on_their_own_line(std::string_view text) {
  HiddenRanges hidden;
  const std::vector<FileLine> lines = text_lines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    FileLine value = trimmed(text, lines[i]);
    // One value, or a line of codes in groups ("4f7a2-9c1d8 b83e0-6a2f5"), perhaps an item of a
    // numbered or bulleted list ("1. 8f3a2-c91d4").
    std::vector<FileLine> words = line_words(text, value);
    if (words.size() == 2 && is_list_marker(line_text(text, words[0]))) {
      value = words[1];
      words.erase(words.begin());
    }
    const bool codes = words.size() > 1 && std::all_of(words.begin(), words.end(), [&text](const FileLine& word) {
                         return is_value_shaped(line_text(text, word));
                       });
    if (words.empty() || (!codes && (words.size() > 1 || !reads_as_generated(line_text(text, value))))) continue;
    size_t before = i - 1;
    if (before > 0 && trimmed(text, lines[before]).from == trimmed(text, lines[before]).to) --before;
    const std::string_view told = line_text(text, trimmed(text, lines[before]));
    if (!(told.ends_with(':') || told.starts_with("$ ")) || !names_own_line_secret(ascii_lower(told))) continue;
    hidden.add(text, value.from, value.to);
    // The lines after it of values of the same length go with it: a list of recovery codes.
    while (i + 1 < lines.size()) {
      FileLine next = trimmed(text, lines[i + 1]);
      if (const std::vector<FileLine> parts = line_words(text, next);
          parts.size() == 2 && is_list_marker(line_text(text, parts[0]))) {
        next = parts[1];
      }
      if (next.to - next.from != value.to - value.from || line_words(text, next).size() != 1 ||
          !reads_as_generated(line_text(text, next))) {
        break;
      }
      hidden.add(text, next.from, next.to);
      ++i;
    }
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
