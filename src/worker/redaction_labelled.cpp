// The passes of the worker log's redaction that hide a value by what names it: the values after
// credential labels, of variables, headers and elements named as secrets, of cookies and of .pgpass
// lines, generated-looking values near a word that names a secret, and private key blocks.
#include "worker/redaction_labelled.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.h"
#include "worker/redaction_ranges.h"
#include "worker/redaction_values.h"

namespace velkor::worker {
namespace {

// The boundaries of PEM blocks and the lines of PuTTY key files.
constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPuttyHeader = "PuTTY-User-Key-File-";
constexpr std::string_view kPuttyPrivateLines = "Private-Lines:";
constexpr std::string_view kPuttyMacs[] = {"Private-MAC:", "Private-Hash:"};

// Authorization schemes kept in front of the hidden credential, the way "Bearer" always was.
constexpr std::string_view kAuthSchemes[] = {"bearer", "basic", "bot", "token"};

// The end of a value that opens with a quote at `start`: just past its closing quote, or the end
// of the text when it never closes (blanks and all belong to it).
size_t quoted_value_end(std::string_view text, size_t start) {
  const size_t close = text.find(text[start], start + 1);
  return close == std::string_view::npos ? text.size() : close + 1;
}

// The end of a value starting at `start`: through its closing quote when it opens with one, else
// up to the next delimiter.
size_t delimited_value_end(std::string_view text, size_t start) {
  if (start < text.size() && is_quote(text[start])) return quoted_value_end(text, start);
  size_t end = start;
  while (end < text.size() && !is_value_delimiter(text[end])) ++end;
  return end;
}

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// Where the hidden part of a header's value starts and ends when the value at `value_start` may
// open with an authorization scheme ("Bearer", "Digest", "SSWS", "AWS4-HMAC-SHA256", any word):
// the scheme stays and what follows it goes, a run of "name=value, ..." parameters whole; a
// value without a scheme goes whole as a delimited value.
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

// White space, quotes and the characters of shell syntax end a word that may be a .pgpass line.
constexpr CharSet kPgpassWordEnds = char_set(" \t\n\r\"';|&<>()`");
bool ends_pgpass_word(char c) { return in_set(kPgpassWordEnds, c); }

// The next occurrence of a needle at or after a position, searched again only once passed, so
// that many blocks cost one walk over the text.
class NextOccurrence {
 public:
  NextOccurrence(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  size_t at_or_after(size_t pos) {
    if (found_ == std::string_view::npos) return found_;
    if (!searched_ || found_ < pos) {
      found_ = text_.find(needle_, pos);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  size_t found_ = 0;
  bool searched_ = false;
};

// PuTTY key files: from the header (or a "Private-Lines:" without one) through the value of the
// next "Private-MAC:" or "Private-Hash:", or to the next key file or the end of the text.
std::string redact_putty_key_files(std::string_view text) {
  NextOccurrence headers(text, kPuttyHeader);
  NextOccurrence private_lines(text, kPuttyPrivateLines);
  std::array<NextOccurrence, 2> macs = {NextOccurrence(text, kPuttyMacs[0]), NextOccurrence(text, kPuttyMacs[1])};
  std::vector<std::pair<size_t, size_t>> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = std::min(headers.at_or_after(pos), private_lines.at_or_after(pos));
    if (start == std::string_view::npos) break;
    const size_t next_file = headers.at_or_after(start + 1);
    size_t stop = next_file == std::string_view::npos ? text.size() : next_file;
    bool mac_found = false;
    for (size_t k = 0; k < macs.size(); ++k) {
      const size_t mac = macs[k].at_or_after(start);
      if (mac == std::string_view::npos || mac >= stop) continue;
      size_t end = mac + kPuttyMacs[k].size();
      while (end < text.size() && is_blank_or_tab(text[end])) ++end;
      while (end < text.size() && is_ascii_alnum(text[end])) ++end;
      stop = end;
      mac_found = true;
    }
    if (!mac_found) {
      // Without its MAC line the key still ends where a quote closes the text holding it
      // ("printf 'Private-Lines: ...' >> id.ppk"); the private lines never hold a quote.
      const size_t lines = private_lines.at_or_after(start);
      if (lines != std::string_view::npos && lines < stop) {
        for (size_t i = lines; i < stop; ++i) {
          if (is_quote(text[i])) {
            stop = i;
            break;
          }
        }
      }
    }
    blocks.emplace_back(start, stop);
    pos = std::max(stop, start + 1);
  }
  return replace_ranges(text, blocks, kPrivateKeyMarker);
}

std::string redact_pem_blocks(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t begin = text.find(kPemBegin, pos);
    if (begin == std::string_view::npos) break;
    out.append(text.substr(pos, begin - pos));
    out.append(kPrivateKeyMarker);
    size_t stop = text.size();
    const size_t end = text.find(kPemEnd, begin + kPemBegin.size());
    if (end != std::string_view::npos) {
      const size_t dashes = text.find(kPemDashes, end + kPemEnd.size());
      if (dashes != std::string_view::npos) {
        // An end boundary that never closes must not swallow the start of the next block.
        if (text.substr(dashes, kPemBegin.size()) == kPemBegin) {
          stop = dashes;
        } else {
          stop = dashes + kPemDashes.size();
          while (stop < text.size() && text[stop] == '-') ++stop;
        }
      }
    }
    pos = stop;
  }
  out.append(text.substr(pos));
  return out;
}

// Words that start every name that says it holds a secret (lower case).
constexpr std::string_view kSecretNameQuickWords[] = {
    "key", "token", "secret", "pass", "auth", "bearer", "signature", "cred", "pwd", "psk", "pat", "cookie", "team"};

bool may_name_secret(std::string_view word) { return holds_secret_name_word(ascii_lower(word)); }

// The part of a word a value or name is: without quotes, brackets and punctuation around it.
std::pair<size_t, size_t> word_core(std::string_view text, size_t from, size_t to) {
  constexpr std::string_view kOpeners = "\"'([{<`";
  constexpr std::string_view kClosers = "\"')]}>`,.;:!?";
  while (from < to && kOpeners.find(text[from]) != std::string_view::npos) ++from;
  while (to > from && kClosers.find(text[to - 1]) != std::string_view::npos) --to;
  return {from, to};
}

}  // namespace

bool may_hold_private_key(std::string_view text) {
  return text.find(kPemBegin) != std::string_view::npos || text.find(kPuttyHeader) != std::string_view::npos ||
         text.find(kPuttyPrivateLines) != std::string_view::npos;
}

bool holds_secret_name_word(std::string_view lower) {
  return std::any_of(std::begin(kSecretNameQuickWords), std::end(kSecretNameQuickWords),
                     [&lower](std::string_view quick) { return lower.find(quick) != std::string_view::npos; });
}

std::string redact_cookie_values(std::string_view text) {
  constexpr std::string_view kCookie = "cookie";
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  size_t search = 0;
  while (true) {
    const size_t found = lower.find(kCookie, search);
    if (found == std::string::npos) break;
    search = found + kCookie.size();
    size_t i = search;
    if (i < text.size() && is_word_char(text[i])) continue;  // "cookies", "cookie_jar"
    if (i < text.size() && is_quote(text[i])) ++i;
    const bool flag = found >= 2 && text.substr(found - 2, 2) == "--";
    const size_t before_separator = i;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    bool header = false;
    if (i < text.size() && text[i] == ':') {
      header = true;
      ++i;
    } else if (i < text.size() && text[i] == '=') {
      ++i;
    } else if (!flag || i == before_separator) {
      continue;
    }
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    const size_t value_start = i;
    size_t value_end = value_start;
    if (value_start < text.size() && is_quote(text[value_start])) {
      value_end = quoted_value_end(text, value_start);
    } else if (header) {
      while (value_end < text.size() && text[value_end] != '\n' && text[value_end] != '\r' &&
             !is_quote(text[value_end])) {
        ++value_end;
      }
      while (value_end > value_start && is_blank_or_tab(text[value_end - 1])) --value_end;
    } else {
      while (value_end < text.size() && !is_value_delimiter(text[value_end])) ++value_end;
    }
    if (value_end == value_start || is_marker_at(text, value_start)) continue;
    hidden.add(text, value_start, value_end);
    search = value_end;
  }
  return hidden.applied(text);
}

std::string redact_named_values(std::string_view text) {
  HiddenRanges hidden;
  size_t floor = 0;  // names are looked for back only to here, so each character is read a bounded number of times
  size_t i = 0;
  while (i < text.size()) {
    const char separator = text[i];
    if (separator != '=' && separator != ':') {
      ++i;
      continue;
    }
    // A quoted name ("STRIPE_KEY": ...) counts when its opening quote is there too.
    size_t name_end = i;
    char quote = 0;
    if (name_end > floor && is_quote(text[name_end - 1])) quote = text[--name_end];
    size_t start = name_end;
    while (start > floor && is_name_char(text[start - 1])) --start;
    const bool opened = quote == 0 || (start > floor && text[start - 1] == quote);
    const std::string_view name = opened ? text.substr(start, name_end - start) : std::string_view();
    size_t line_start = start;
    while (line_start > floor && is_blank_or_tab(text[line_start - 1])) --line_start;
    const bool opens_line = line_start == 0 || text[line_start - 1] == '\n' || text[line_start - 1] == '\r';
    floor = i + 1;
    const bool upper = !name.empty() &&
                       std::none_of(name.begin(), name.end(), [](char c) { return is_ascii_lower(c) || c == '-'; }) &&
                       is_ascii_alpha(name.front());
    const bool compound = name.find_first_of("-_") != std::string_view::npos && is_ascii_alpha(name.front());
    const bool assignment = separator == '=' && !name.empty() && (is_ascii_alpha(name.front()) || name.front() == '_');
    const bool quoted = quote != 0 || (start > 0 && is_quote(text[start - 1]));  // "-H 'auth: ...'"
    const bool line = separator == ':' && (upper || compound || quoted || opens_line) && !name.empty() &&
                      i + 1 < text.size() && text[i + 1] != ':' && text[i + 1] != '/';
    // Cookie headers are the cookie pass's: their value runs over ";" to the end of the line.
    const std::string lower_name = ascii_lower(name);
    const NameSecrecy secrecy =
        (assignment || line) && !lower_name.ends_with("cookie") ? name_secrecy(name) : NameSecrecy::kNone;
    if (secrecy == NameSecrecy::kNone) {
      ++i;
      continue;
    }
    size_t value_start = i + 1;
    if (line) {
      while (value_start < text.size() && is_blank_or_tab(text[value_start])) ++value_start;
    }
    // An authorization header or variable keeps its scheme ("Authorization=Bearer [REDACTED]").
    const bool scheme = secrecy == NameSecrecy::kCertain && lower_name.find("auth") != std::string::npos;
    auto [from, to] = scheme ? scheme_credential_range(text, value_start)
                             : std::pair<size_t, size_t>{value_start, delimited_value_end(text, value_start)};
    if (secrecy == NameSecrecy::kLikely && is_ordinary_value(text.substr(from, to - from))) {
      // The rest of an ordinary value is made of the same ordinary pieces: it is read once.
      i = std::max(to, i + 1);
      floor = i;
      continue;
    }
    hidden.add(text, from, to);
    i = std::max(to, i + 1);
    floor = i;
  }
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

std::string redact_secret_elements(std::string_view text) {
  HiddenRanges hidden;
  size_t open = text.find('<');
  while (open != std::string_view::npos) {
    const size_t name_start = open + 1;
    size_t name_end = name_start;
    while (name_end < text.size() && (is_name_char(text[name_end]) || text[name_end] == '.' || text[name_end] == ':')) {
      ++name_end;
    }
    if (name_end == name_start || name_end >= text.size() || text[name_end] != '>') {
      open = text.find('<', name_start);
      continue;
    }
    const std::string_view name = text.substr(name_start, name_end - name_start);
    const size_t value_start = name_end + 1;
    const size_t value_end = text.find('<', value_start);
    if (value_end == std::string_view::npos) break;
    if (text.substr(value_end, 2) == "</" && text.substr(value_end + 2, name.size()) == name &&
        text.substr(value_end + 2 + name.size(), 1) == ">") {
      const std::string_view value = text.substr(value_start, value_end - value_start);
      const NameSecrecy secrecy = name_secrecy(name);
      if (!is_blank(value) &&
          (secrecy == NameSecrecy::kCertain || (secrecy == NameSecrecy::kLikely && !is_ordinary_value(value)))) {
        hidden.add(text, value_start, value_end);
      }
    }
    open = value_end;
  }
  return hidden.applied(text);
}

std::string redact_tokens_near_secret_words(std::string_view text) {
  constexpr int kReach = 4;
  HiddenRanges hidden;
  int reach = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '\r') reach = 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') ++end;
    auto [from, to] = word_core(text, i, end);
    while (from < to && text[from] == '-') ++from;  // a flag's name
    if (reach > 0) {
      --reach;
      if (is_token_shaped(text.substr(from, to - from))) hidden.add(text, from, to);
    }
    const std::string_view word = text.substr(from, to - from);
    if (!word.empty() && may_name_secret(word)) {
      const size_t glue = word.find_first_of("=:");
      const std::string_view name = word.substr(0, glue);
      if (name_secrecy(name) != NameSecrecy::kNone) {
        reach = kReach;
        if (glue != std::string_view::npos) {
          auto [value_from, value_to] = word_core(text, from + glue + 1, to);
          if (is_token_shaped(text.substr(value_from, value_to - value_from))) hidden.add(text, value_from, value_to);
        }
      }
    }
    i = end;
  }
  return hidden.applied(text);
}

bool text_may_hold_label(std::string_view lower) {
  for (const std::string_view word : kLabelQuickWords) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool name_says_secret(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_name_char(c) || c == '.'; })) {
    return false;
  }
  return name_secrecy(name) == NameSecrecy::kCertain;
}

std::string redact_label_value(std::string_view text, std::string_view label) {
  if (label.empty()) return std::string(text);
  const std::string lower = ascii_lower(text);
  const bool authorization = label == "authorization" || label == "authentication";
  HiddenRanges hidden;
  size_t search = 0;
  while (true) {
    const size_t found = lower.find(label, search);
    if (found == std::string::npos) break;
    const size_t label_end = found + label.size();
    search = label_end;
    size_t i = label_end;
    // A label that runs on into a longer word ("tokens") is not a label.
    if (i < text.size() && is_word_char(text[i])) continue;
    if (i < text.size() && is_quote(text[i])) ++i;  // the closing quote of a quoted key
    const size_t blanks = i;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    const bool assigned = i < text.size() && (text[i] == ':' || text[i] == '=');
    if (assigned) {
      ++i;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    } else if (found > 0 && is_ascii_alnum(text[found - 1])) {
      continue;  // the end of a longer word ("htpasswd", "chpasswd") with no value assigned
    } else if (i == blanks) {
      continue;  // glued to what follows ("secret/app", "token%20bucket"): no word of its own
    }
    size_t value_start = i;
    size_t value_end = 0;
    if (assigned && authorization) {
      std::tie(value_start, value_end) = scheme_credential_range(text, i);
    } else {
      for (const std::string_view scheme : kAuthSchemes) {
        const size_t after = i + scheme.size();
        if (starts_with_ascii_ci(text, i, scheme) && after < text.size() && is_blank_or_tab(text[after])) {
          i = after;
          while (i < text.size() && is_blank_or_tab(text[i])) ++i;
          break;
        }
      }
      value_start = i;
      value_end = delimited_value_end(text, value_start);
    }
    if (value_end == value_start) continue;
    // A value that is already a marker (from a longer label such as "auth_token" before "token")
    // is left as it is instead of being wrapped a second time.
    const size_t marker_end = value_start + kRedactionMarker.size();
    if (text.substr(value_start, kRedactionMarker.size()) == kRedactionMarker &&
        (marker_end == text.size() || is_value_delimiter(text[marker_end]))) {
      search = marker_end;
      continue;
    }
    if (!assigned) {
      // Without ":" or "=" the label may be a word of a sentence ("password reset page", "token
      // bucket", "docker secret ls", "grep 'api_key' src/"): the next word is its value only when
      // it is no ordinary word, number, path or flag. After a flag ("--password X") it is one
      // unless it is the next flag.
      const bool flag = found > 0 && text[found - 1] == '-';
      const std::string_view value = text.substr(value_start, value_end - value_start);
      if (flag ? value.front() == '-' : is_ordinary_value(value)) {
        search = value_end;
        continue;
      }
    }
    hidden.add(text, value_start, value_end);
    search = value_end;
  }
  return hidden.applied(text);
}

std::string redact_private_key_blocks(std::string_view text) {
  std::string current(text);
  if (current.find(kPemBegin) != std::string::npos) current = redact_pem_blocks(current);
  if (current.find(kPuttyHeader) != std::string::npos || current.find(kPuttyPrivateLines) != std::string::npos) {
    current = redact_putty_key_files(current);
  }
  return current;
}

}  // namespace velkor::worker
