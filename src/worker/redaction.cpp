#include "worker/redaction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.h"
#include "worker/redaction_commands.h"
#include "worker/redaction_ranges.h"
#include "worker/redaction_urls.h"
#include "worker/redaction_values.h"
#include "worker/redaction_vendors.h"

namespace velkor::worker {
namespace {

constexpr std::string_view kRedacted = kRedactionMarker;
constexpr std::string_view kRedactedPrivateKey = kPrivateKeyMarker;
constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPuttyHeader = "PuTTY-User-Key-File-";
constexpr std::string_view kPuttyPrivateLines = "Private-Lines:";
constexpr std::string_view kPuttyMacs[] = {"Private-MAC:", "Private-Hash:"};

constexpr std::string_view kBulkyKeys[] = {"content", "new_string", "old_string", "patch"};

// Objects whose members are environment variables or HTTP headers, named as the tools name them
// (lower case, without "_" and "-").
constexpr std::string_view kNamedValueLists[] = {
    "env",         "envs",         "environment",    "envvars",       "environmentvariables", "headers",
    "httpheaders", "extraheaders", "requestheaders", "customheaders", "defaultheaders",
};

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

// The value of a cookie header ("Cookie: a=1; b=2", "Set-Cookie: ...") runs to the end of its line
// or a quote and goes whole, every cookie in it; "cookie=..." and curl's "--cookie ..." lose their
// value up to white space, or their quoted value.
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

// Values of variables whose name says they hold a secret ("DB_PASS=...", "_auth=...",
// "client_secret=..."), and of "Name: value" lines with a compound, upper-case, quoted or
// line-opening name that says so ("X-Functions-Key: ...", "STRIPE_KEY: ..." in a YAML file,
// "\"auth\": ..." in a JSON text). A name that is certain loses any value; a likely one
// ("TOKEN_TTL_SECONDS=3600", "sort_key=name") only a value that is not ordinary text.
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

bool ends_pgpass_word(char c) {
  return is_blank_or_tab(c) || c == '\n' || c == '\r' || is_quote(c) || c == ';' || c == '|' || c == '&' || c == '<' ||
         c == '>' || c == '(' || c == ')' || c == '`';
}

// The password field of a .pgpass line ("host:port:database:user:password"; "\:" escapes a colon):
// a word of five fields whose host holds a letter, "." or "*" and whose port is a number or "*".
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
  return replace_ranges(text, blocks, kRedactedPrivateKey);
}

std::string redact_pem_blocks(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t begin = text.find(kPemBegin, pos);
    if (begin == std::string_view::npos) break;
    out.append(text.substr(pos, begin - pos));
    out.append(kRedactedPrivateKey);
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

// Values of elements whose name says they hold a secret: Maven's and NuGet's settings files
// ("<password>...</password>", "<privateKey>"), "<token>", "<apiKey>" and the like. A likely
// name ("<sortKey>name</sortKey>") loses only a value that is no ordinary text.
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

// Words that start every name that says it holds a secret (lower case).
constexpr std::string_view kSecretNameQuickWords[] = {
    "key", "token", "secret", "pass", "auth", "bearer", "signature", "cred", "pwd", "psk", "pat", "cookie", "team"};

bool may_name_secret(std::string_view word) {
  const std::string lower = ascii_lower(word);
  return std::any_of(std::begin(kSecretNameQuickWords), std::end(kSecretNameQuickWords),
                     [&lower](std::string_view quick) { return lower.find(quick) != std::string::npos; });
}

// The part of a word a value or name is: without quotes, brackets and punctuation around it.
std::pair<size_t, size_t> word_core(std::string_view text, size_t from, size_t to) {
  constexpr std::string_view kOpeners = "\"'([{<`";
  constexpr std::string_view kClosers = "\"')]}>`,.;:!?";
  while (from < to && kOpeners.find(text[from]) != std::string_view::npos) ++from;
  while (to > from && kClosers.find(text[to - 1]) != std::string_view::npos) --to;
  return {from, to};
}

// Generated-looking values within a few words after a word that names a secret, on the same line:
// "the Mailgun key is 3f9a...", "--token  for prod: Xk7Q...", "apikey=Xk7Q..." (a value glued to
// its name by "=" or ":" too). Without such a word a long random-looking value (a commit id, a
// UUID) is left alone.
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

size_t count_colons(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), ':')); }

// Every pass but the word pass and the decoding of URLs. Each pass gives back a text that lacks
// what it looks for unchanged, and most texts (cells, names, code) lack it, so a pass runs only
// when its quick check on the text as sent finds a start of what it looks for. Earlier passes only
// ever put markers in, and no quick-check word holds a marker's characters, so a pass whose check
// fails on the text as sent would find nothing on the text it is handed either.
std::string redact_passes(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string current(text);
  if (text.find(kPemBegin) != std::string_view::npos || text.find(kPuttyHeader) != std::string_view::npos ||
      text.find(kPuttyPrivateLines) != std::string_view::npos) {
    current = redact_private_key_blocks(current);
  }
  if (text.find("://") != std::string_view::npos) {
    current = redact_url_passwords(current);
    if (lower.find("hook") != std::string::npos) current = redact_webhook_paths(current);
  }
  if (lower.find("hooks.") != std::string::npos || lower.find("discord") != std::string::npos ||
      lower.find("webhook") != std::string::npos || lower.find("/with/key/") != std::string::npos ||
      lower.find("ifttt") != std::string::npos) {
    current = redact_secret_url_paths(current);
  }
  if (lower.find("sig") != std::string::npos) current = redact_signature_parameters(current);
  if (text_may_hold_label(lower)) {
    for (const std::string_view label : kRedactionLabels) current = redact_label_value(current, label);
  }
  if (text.find('=') != std::string_view::npos || text.find(':') != std::string_view::npos) {
    current = redact_named_values(current);
  }
  if (lower.find("cookie") != std::string::npos) current = redact_cookie_values(current);
  if (may_hold_command_password(text)) current = redact_command_passwords(current);
  if (count_colons(text) >= 4) current = redact_pgpass_lines(current);
  if (text.find("</") != std::string_view::npos) current = redact_secret_elements(current);
  if (lower.find(kAtlasInfix) != std::string::npos) current = redact_atlas_tokens(current);
  if (text_holds_embedded_token(current)) current = redact_embedded_tokens(current);
  if (std::any_of(std::begin(kSecretNameQuickWords), std::end(kSecretNameQuickWords),
                  [&lower](std::string_view quick) { return lower.find(quick) != std::string::npos; })) {
    current = redact_tokens_near_secret_words(current);
  }
  return current;
}

}  // namespace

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
    const size_t marker_end = value_start + kRedacted.size();
    if (text.substr(value_start, kRedacted.size()) == kRedacted &&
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

std::string redact_text(std::string_view text) {
  std::string current = redact_passes(text);
  if (current.find("://") != std::string::npos) current = redact_encoded_urls(current, redact_passes);
  if (!words_unchanged(current)) current = redact_words(current);
  return current;
}

namespace {

// Whether an object's members are environment variables or headers, by the name of its member.
enum class Members { kPlain, kNamed };

Members members_under(std::string_view key) {
  std::string folded;
  for (const char c : key) {
    if (c != '_' && c != '-') folded += ascii_lower(c);
  }
  return std::find(std::begin(kNamedValueLists), std::end(kNamedValueLists), folded) != std::end(kNamedValueLists)
             ? Members::kNamed
             : Members::kPlain;
}

size_t count_markers(std::string_view text) {
  size_t count = 0;
  for (size_t at = text.find(kRedacted.substr(0, 9)); at != std::string_view::npos;
       at = text.find(kRedacted.substr(0, 9), at + 1)) {
    ++count;
  }
  return count;
}

// The key as the log shows it: its redacted text when redaction hides something in it.
std::string logged_key(const std::string& key) {
  std::string redacted = redact_text(key);
  return count_markers(redacted) > count_markers(key) ? redacted : key;
}

// Whether a member, variable or header of that name is logged as a marker with that value: always
// when the name is certain to name a secret ("password", "Authorization", "DB_PASS", "auth"), and
// when it is likely to, a text that reads as no ordinary text and that the text passes leave as it
// is ("key": "Xk7Qp2Lm9..."; "key": "Enter" and a private key block under "key" go their own way).
bool hides_value(std::string_view name, const Json& value) {
  switch (name_secrecy(name)) {
    case NameSecrecy::kNone:
      return false;
    case NameSecrecy::kCertain:
      return true;
    case NameSecrecy::kLikely:
      break;
  }
  constexpr size_t kJudgedBytes = 64 * 1024;  // past it the log keeps the member's size alone
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() <= kJudgedBytes && !is_ordinary_value(text) && redact_text(text) == text;
}

// An entry of an environment or header list that names its variable: ["NAME", value] or
// {"name"/"key": NAME, "value": value}. Whether its value is hidden by its name.
bool names_secret_entry(const Json::object_t& object) {
  const auto value = object.find("value");
  if (value == object.end()) return false;
  for (const char* field : {"name", "key"}) {
    const auto name = object.find(field);
    if (name != object.end() && name->second.is_string() &&
        hides_value(name->second.get_ref<const std::string&>(), value->second)) {
      return true;
    }
  }
  return false;
}

bool is_secret_pair(const Json& element) {
  if (!element.is_array() || element.size() != 2 || !element[0].is_string()) return false;
  return hides_value(element[0].get_ref<const std::string&>(), element[1]);
}

struct LoggedMember {
  const std::string* key;  // as sent
  std::string name;        // as logged
  const Json* value;
  bool hidden;      // the value is logged as a marker
  Members members;  // what the value's own members are, when it is an object
};

// The members of an object as the log keeps them, in the log's order: names redacted (and
// numbered apart when redaction makes two alike), values to hide marked.
std::vector<LoggedMember> logged_members(const Json::object_t& object, Members members) {
  std::vector<LoggedMember> out;
  out.reserve(object.size());
  const bool entry = members == Members::kNamed && names_secret_entry(object);
  bool renamed = false;
  for (const auto& [key, value] : object) {
    const bool hidden = hides_value(key, value) || (entry && key == "value");
    out.push_back(LoggedMember{&key, logged_key(key), &value, hidden, members_under(key)});
    renamed = renamed || out.back().name != key;
  }
  if (!renamed) return out;
  std::set<std::string> used;
  for (const LoggedMember& member : out) {
    if (member.name == *member.key) used.insert(member.name);
  }
  for (LoggedMember& member : out) {
    if (member.name == *member.key) continue;
    std::string name = member.name;
    for (int n = 2; used.count(name) != 0; ++n) name = member.name + " (" + std::to_string(n) + ")";
    used.insert(name);
    member.name = std::move(name);
  }
  std::sort(out.begin(), out.end(), [](const LoggedMember& a, const LoggedMember& b) { return a.name < b.name; });
  return out;
}

Json redact_json_value_in(const Json& value, Members members) {
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const auto& element : value) {
      if (members == Members::kNamed && is_secret_pair(element)) {
        elements.push_back(
            Json::array({redact_text(element[0].get_ref<const std::string&>()), std::string(kRedacted)}));
      } else {
        elements.push_back(redact_json_value_in(element, members));
      }
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const LoggedMember& member : logged_members(value.get_ref<const Json::object_t&>(), members)) {
      out[member.name] =
          member.hidden ? Json(std::string(kRedacted)) : redact_json_value_in(*member.value, member.members);
    }
    return out;
  }
  return value;
}

}  // namespace

Json redact_json_value(const Json& value) { return redact_json_value_in(value, Members::kPlain); }

namespace {

void append_text(std::string& out, std::string text) { append_json_lossy(out, Json(std::move(text))); }

// Writes an object of the redacted copy: a hidden value as the marker, every other member through
// `member(key, value, members)` with the key as sent.
template <class WriteMember>
void append_redacted_object(std::string& out, const Json::object_t& object, Members members, WriteMember&& member) {
  out += '{';
  bool first = true;
  for (const LoggedMember& logged : logged_members(object, members)) {
    if (!first) out += ',';
    first = false;
    append_text(out, logged.name);
    out += ':';
    if (logged.hidden) {
      append_text(out, std::string(kRedacted));
    } else {
      member(*logged.key, *logged.value, logged.members);
    }
  }
  out += '}';
}

// Appends the compact text of redact_json_value(value), or, for a bulky member of the top-level
// object, of its size marker.
void append_redacted(std::string& out, const Json& value, bool bulky, Members members) {
  switch (value.type()) {
    case Json::value_t::string: {
      std::string redacted = redact_text(value.get_ref<const std::string&>());
      if (bulky) redacted = std::string(kRedacted) + " (" + std::to_string(redacted.size()) + " bytes)";
      append_text(out, std::move(redacted));
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (members == Members::kNamed && is_secret_pair(element)) {
          out += '[';
          append_text(out, redact_text(element[0].get_ref<const std::string&>()));
          out += ',';
          append_text(out, std::string(kRedacted));
          out += ']';
        } else {
          append_redacted(out, element, false, members);
        }
      }
      out += ']';
      return;
    }
    case Json::value_t::object:
      break;  // below
    default:
      append_json_lossy(out, value);
      return;
  }
  append_redacted_object(
      out, value.get_ref<const Json::object_t&>(), members,
      [&out](const std::string&, const Json& member, Members inner) { append_redacted(out, member, false, inner); });
}

}  // namespace

namespace {

// The log keeps up to 300 entries and is rewritten whole on every append, so a call's arguments
// are held to a size a log can carry: a member past the first bound is logged by its size alone,
// like the bulky file contents (a workbook's rows run to megabytes), and arguments still past the
// second bound are logged as one size marker.
constexpr std::size_t kLoggedMemberLimit = 64 * 1024;
constexpr std::size_t kLoggedArgsLimit = 256 * 1024;

std::string size_marker(std::size_t bytes) { return std::string(kRedacted) + " (" + std::to_string(bytes) + " bytes)"; }

// One member of the logged arguments, held to kLoggedMemberLimit. A bulky text's size is that of
// the redacted text, whatever its length. Any other member already past the bound as sent is not
// redacted at all (nothing of it is logged): its size is that of its compact text as sent (a
// text's own bytes); one that only redaction takes past the bound, that of its redacted text.
void append_logged_member(std::string& out, const Json& member, bool bulky, Members members) {
  if (!bulky && json_text_bytes(member, kLoggedMemberLimit + 1) > kLoggedMemberLimit) {
    append_text(
        out, size_marker(member.is_string() ? member.get_ref<const std::string&>().size() : dump_lossy(member).size()));
    return;
  }
  if (member.is_string()) {
    std::string redacted = redact_text(member.get_ref<const std::string&>());
    if (bulky || redacted.size() > kLoggedMemberLimit) redacted = size_marker(redacted.size());
    append_text(out, std::move(redacted));
    return;
  }
  const std::size_t mark = out.size();
  append_redacted(out, member, false, members);
  const std::size_t written = out.size() - mark;
  if (written <= kLoggedMemberLimit) return;
  out.resize(mark);
  append_text(out, size_marker(written));
}

}  // namespace

std::string redact_tool_args_log_text(const Json& args) {
  std::string out;
  if (!args.is_object()) {
    append_logged_member(out, args, false, Members::kPlain);
    return out;
  }
  append_redacted_object(out, args.get_ref<const Json::object_t&>(), Members::kPlain,
                         [&out](const std::string& key, const Json& member, Members members) {
                           const bool bulky =
                               member.is_string() &&
                               std::find(std::begin(kBulkyKeys), std::end(kBulkyKeys), key) != std::end(kBulkyKeys);
                           append_logged_member(out, member, bulky, members);
                         });
  if (out.size() > kLoggedArgsLimit) {
    const std::size_t written = out.size();
    out.clear();
    append_text(out, size_marker(written));
  }
  return out;
}

Json redact_tool_args_for_log(const Json& args) {
  Json out = redact_json_value(args);
  if (!out.is_object()) return out;
  for (const std::string_view key : kBulkyKeys) {
    auto it = out.find(std::string(key));
    if (it == out.end() || !it->is_string()) continue;
    const size_t bytes = it->get_ref<const std::string&>().size();
    *it = std::string(kRedacted) + " (" + std::to_string(bytes) + " bytes)";
  }
  return out;
}

}  // namespace velkor::worker
