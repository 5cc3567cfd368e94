// The text as its reader reads it (escapes, continued lines, split literals and wrapped tokens),
// and the markers the passes put into it laid back onto the text as sent.
#include "redaction/unfolded.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "common/text.h"
#include "redaction/ranges.h"
#include "redaction/vendors.h"

namespace velkor::redaction {
namespace {

// Appends `bytes` to the unfolded text, each byte coming from `source` in the text as sent.
void append_from(Unfolded& out, std::string_view bytes, size_t source) {
  out.text.append(bytes);
  out.origin.insert(out.origin.end(), bytes.size(), source);
}

// The code unit of a "\uXXXX" escape at `pos`, or nothing when four hex digits do not follow.
std::optional<char32_t> unicode_escape_at(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    if (!is_ascii_hex_digit(text[i])) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(hex_digit_value(text[i]));
  }
  return unit;
}

// Reads the escape at `pos` (a backslash) into `out`; gives back how many bytes it took, or 0 when
// the backslash escapes nothing this reading knows (it then stands for itself).
size_t read_escape(std::string_view text, size_t pos, Unfolded& out) {
  if (pos + 1 >= text.size()) return 0;
  switch (text[pos + 1]) {
    case 'n':
      append_from(out, "\n", pos);
      return 2;
    case 'r':
      append_from(out, "\r", pos);
      return 2;
    case 't':
      append_from(out, "\t", pos);
      return 2;
    case '"':
    case '\\':
    case '\'':
    case '/':
      append_from(out, text.substr(pos + 1, 1), pos);
      return 2;
    case '\n': {
      // A line continued: the two lines are one. Where the break falls inside a word (a properties
      // file's "erp.password=Erp-Conn-\" then "    Kingfisher-4471"), the next line's indentation
      // is no part of it.
      size_t taken = 2;
      if (pos > 0 && !is_blank_or_tab(text[pos - 1]) && text[pos - 1] != '\n') {
        while (pos + taken < text.size() && is_blank_or_tab(text[pos + taken])) ++taken;
      }
      return taken;
    }
    case 'u':
      break;
    default:
      return 0;
  }
  const std::optional<char32_t> unit = unicode_escape_at(text, pos);
  if (!unit) return 0;
  char32_t code = *unit;
  size_t taken = 6;
  if (code >= 0xD800 && code < 0xDC00) {
    const std::optional<char32_t> low = unicode_escape_at(text, pos + 6);
    if (!low || *low < 0xDC00 || *low >= 0xE000) return 0;
    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    taken = 12;
  } else if (code >= 0xDC00 && code < 0xE000) {
    return 0;
  }
  std::string bytes;
  append_utf8(bytes, code == 0 ? U' ' : code);
  append_from(out, bytes, pos);
  return taken;
}

// The escapes read through and continued lines joined.
Unfolded read_escapes(std::string_view text) {
  Unfolded out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      if (const size_t taken = read_escape(text, i, out); taken > 0) {
        i += taken;
        continue;
      }
    }
    append_from(out, text.substr(i, 1), i);
    ++i;
  }
  out.origin.push_back(text.size());
  return out;
}

// A character a piece of a split token or literal is made of: no blank, quote or bracket.
bool is_piece_char(char c) {
  return !is_value_delimiter(c) && c != '(' && c != '[' && c != '{' && c != '`' && c != '+' && c != '=';
}

// Where a string literal that starts with the quote at `pos` ends (its closing quote), when its
// text is one piece of a value: no blank, no other quote, not a flag, on one line. npos otherwise.
// A piece that goes on from another may open with a "-" when it is no short flag
// ("\"xoxp-5422-9531\" \"-9351-bf29...\"").
size_t piece_literal_end(std::string_view text, size_t pos, bool continuing = false) {
  constexpr size_t kLongestFlag = 8;
  const char quote = text[pos];
  size_t i = pos + 1;
  const bool dash = i < text.size() && text[i] == '-';
  while (i < text.size() && text[i] != quote && is_piece_char(text[i])) ++i;
  if (i >= text.size() || text[i] != quote || i == pos + 1) return std::string_view::npos;
  if (dash && (!continuing || i - pos <= kLongestFlag)) return std::string_view::npos;
  return i;
}

// Where the literal after a closing quote at `close` opens, when only white space and at most one
// "+" stand between them ("'abc' 'def'", "\"abc\" +\n  \"def\""); npos otherwise.
size_t next_literal_open(std::string_view text, size_t close) {
  size_t i = close + 1;
  bool plus = false;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r') {
      ++i;
    } else if (text[i] == '+' && !plus) {
      plus = true;
      ++i;
    } else {
      break;
    }
  }
  if (i >= text.size() || i == close + 1 || !is_quote(text[i])) return std::string_view::npos;
  return i;
}

// A piece this short may be a word of code ("'-'", "'a'"), not part of a credential.
constexpr size_t kShortestJoinedValue = 16;

// Whether the line that ends at `eol` ends in the middle of a token of a known prefix.
bool line_ends_mid_token(std::string_view text, size_t eol) {
  size_t start = eol;
  while (start > 0 && is_piece_char(text[start - 1])) --start;
  for (size_t at = start; at < eol; ++at) {
    if ((at == start || !is_ascii_alnum(text[at - 1])) && known_prefix_length(text.substr(at, eol - at)) > 0) {
      return true;
    }
  }
  return false;
}

// Whether the line that starts at `pos` is the rest of a wrapped token: a run of letters and
// digits at its very start, up to its end or a closing quote.
bool line_is_token_rest(std::string_view text, size_t pos) {
  size_t i = pos;
  while (i < text.size() && is_base64url_char(text[i])) ++i;
  if (i - pos < 4) return false;
  while (i < text.size() && (is_quote(text[i]) || text[i] == ';' || text[i] == ',' || text[i] == ')')) ++i;
  return i == text.size() || text[i] == '\n' || text[i] == '\r';
}

// Adjacent literals made one and wrapped tokens joined, each byte keeping its source.
Unfolded join_pieces(const Unfolded& read) {
  const std::string_view text = read.text;
  Unfolded out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size() + 1);
  size_t copied = 0;  // what of `text` is already in `out`
  const auto copy_to = [&](size_t end) {
    out.text.append(text.substr(copied, end - copied));
    out.origin.insert(out.origin.end(), read.origin.begin() + static_cast<std::ptrdiff_t>(copied),
                      read.origin.begin() + static_cast<std::ptrdiff_t>(end));
    copied = end;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_quote(text[i]) && (i == 0 || !is_ascii_alnum(text[i - 1]))) {
      size_t close = piece_literal_end(text, i);
      if (close == std::string_view::npos) continue;
      const size_t first = i;
      // A run of pieces: each closing quote, the gap and the next opening quote drop out.
      size_t open = next_literal_open(text, close);
      size_t next_close = open == std::string_view::npos ? open : piece_literal_end(text, open, true);
      if (next_close == std::string_view::npos || next_close - first < kShortestJoinedValue) {
        i = close;
        continue;
      }
      while (next_close != std::string_view::npos) {
        copy_to(close);
        copied = open + 1;
        close = next_close;
        open = next_literal_open(text, close);
        next_close = open == std::string_view::npos ? open : piece_literal_end(text, open, true);
      }
      i = close;
    } else if (text[i] == '\n' && i > 0 && line_is_token_rest(text, i + 1) &&
               line_ends_mid_token(text, text[i - 1] == '\r' ? i - 1 : i)) {
      copy_to(text[i - 1] == '\r' ? i - 1 : i);
      copied = i + 1;
    }
  }
  copy_to(text.size());
  out.origin.push_back(read.origin.back());
  return out;
}

// A marker that starts at `pos`, or an empty view.
std::string_view marker_at(std::string_view text, size_t pos) {
  for (const std::string_view marker : {kPrivateKeyMarker, kRedactionMarker}) {
    if (text.substr(pos, marker.size()) == marker) return marker;
  }
  return {};
}

// The ranges of `before` that became markers in `after`, when `after` is `before` with ranges
// replaced by markers and nothing else changed: each stretch of `after` between two markers is
// found again in `before`, after the hidden range that ends where it starts.
std::optional<std::vector<std::pair<size_t, size_t>>> hidden_ranges(std::string_view before, std::string_view after) {
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t i = 0;
  size_t j = 0;
  while (j < after.size()) {
    const std::string_view marker = marker_at(after, j);
    if (marker.empty() || before.substr(i, marker.size()) == marker) {
      if (i >= before.size() || before[i] != after[j]) return std::nullopt;
      ++i;
      ++j;
      continue;
    }
    const size_t stretch = j + marker.size();
    size_t stretch_end = stretch;
    while (stretch_end < after.size() && marker_at(after, stretch_end).empty()) ++stretch_end;
    const std::string_view kept = after.substr(stretch, stretch_end - stretch);
    size_t resume = 0;
    if (stretch_end == after.size()) {
      if (before.size() < i + 1 + kept.size() || !before.ends_with(kept)) return std::nullopt;
      resume = before.size() - kept.size();
    } else {
      if (kept.empty()) return std::nullopt;  // two markers side by side: where one ends is unknown
      resume = before.find(kept, i + 1);
      if (resume == std::string_view::npos) return std::nullopt;
    }
    ranges.emplace_back(i, resume);
    i = resume;
    j = stretch;
  }
  if (i != before.size()) return std::nullopt;
  return ranges;
}

}  // namespace

bool may_unfold(std::string_view text) {
  return text.find('\\') != std::string_view::npos ||
         (text.find_first_of("\"'") != std::string_view::npos && text.size() >= kShortestJoinedValue) ||
         text.find('\n') != std::string_view::npos;
}

Unfolded unfold(std::string_view text) { return join_pieces(read_escapes(text)); }

std::string redact_unfolded(std::string_view text, const std::function<std::string(std::string_view)>& passes) {
  const Unfolded view = unfold(text);
  if (view.text == text) return std::string(text);
  const std::string redacted = passes(view.text);
  const auto ranges = hidden_ranges(view.text, redacted);
  if (!ranges || ranges->empty()) return std::string(text);
  HiddenRanges hidden;
  for (const auto& [from, to] : *ranges) {
    const size_t start = view.origin[from];
    const size_t end = view.origin[to];
    // The markers of the text as sent stand as they are; a range that overlaps one gives way.
    hidden.take_in(start, end);
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
