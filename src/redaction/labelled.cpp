// The passes of the worker log's redaction that hide a value by what names it: the values after
// credential labels, of variables, headers and elements named as secrets, of cookies and of .pgpass
// lines, generated-looking values near a word that names a secret, and private key blocks.
#include "redaction/labelled.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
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

// The end of a bracketed value ("[...]", "{...}") starting at `start`: just past its matching
// bracket, with quotes and escapes inside it read as JSON reads them, or the end of the text when
// it never closes. `call` tells whether a "(" stands outside its quotes: a call or a
// comprehension, which is code.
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

// Whether the quote at `pos` closes the string a label stands in ("input('Password: ')",
// "read -p \"Token: \" TOKEN", "\"Enter the key: \" + x") rather than opening its value: white
// space, a closing bracket, a separator or a concatenation follows it.
bool closes_string(std::string_view text, size_t pos) {
  const size_t i = pos + 1;
  if (i == text.size() || std::string_view(" \t),;]}+%\n\r").find(text[i]) != std::string_view::npos) return true;
  return text[i] == '.' && i + 1 < text.size() && (is_blank_or_tab(text[i + 1]) || text[i + 1] == '$');
}

// The end of a value that runs on over blanks, as an unquoted value of a YAML, INI or properties
// line does ("password: correct horse battery"): up to the end of the line, a " #" comment or a
// character that ends a value (a quote, a bracket, ",", ";", "&", "|"), without the blanks before it.
size_t line_value_end(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && (is_blank_or_tab(text[end]) || !is_value_delimiter(text[end])) &&
         !(text[end] == '#' && end > start && is_blank_or_tab(text[end - 1]))) {
    ++end;
  }
  while (end > start && is_blank_or_tab(text[end - 1])) --end;
  return end;
}

// What a value after a name or a label is, judged from its start.
enum class ValueKind {
  kLiteral,  // a value to hide
  kNone,     // nothing to hide: empty (""), the close of the string the name stands in, code or a setting
};

// How far a quoted value is read for what follows it.
constexpr size_t kCodeReach = 256;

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

// Whether a bracketed value ("[...]", "{...}") starts at `pos`; a marker an earlier pass left is none.
// The end of the code or reference that stands where a value would ("${TOKEN:-}",
// "getpass.getpass("), read no further than kCodeReach: what it holds is no name of its own.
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

// The end of a value that starts at `start`: a quoted or bracketed value whole, any other up to
// the next delimiter. `code` tells whether a bracketed value holds a call.
size_t literal_value_end(std::string_view text, size_t start, bool& code) {
  code = false;
  if (opens_bracket(text, start)) return bracketed_value_end(text, start, code);
  return delimited_value_end(text, start);
}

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

// Where the literal that a wrapper call at `start` holds opens (its prefix, if any), or npos.
size_t wrapped_literal_start(std::string_view text, size_t start) {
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

// Where the value of an annotated declaration starts ("PASSWORD: str = '...'", "api_key: String =
// ...", "token: Option<&str> = ..."): after the type and its "=", or npos when `start` holds no
// type followed by "=".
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

// The text of a prefixed literal ("b'...'" at `start`, its prefix `prefix` long): from after its
// opening quote to its closing one, or to the end of the line when it never closes.
std::pair<size_t, size_t> prefixed_literal_text(std::string_view text, size_t start, size_t prefix) {
  const size_t open = start + prefix;
  size_t close = open + 1;
  while (close < text.size() && text[close] != text[open] && text[close] != '\n' && text[close] != '\r') ++close;
  return {open + 1, close};
}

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

// The labels of PEM blocks that hold nothing secret: public keys and certificates are made to be
// handed out.
constexpr std::string_view kPublicPemLabels[] = {
    "PUBLIC KEY",
    "CERTIFICATE",
    "CERTIFICATE REQUEST",
    "NEW CERTIFICATE REQUEST",
    "TRUSTED CERTIFICATE",
    "X509 CRL",
    "PGP SIGNATURE",
    "SIGNATURE",
    "PKCS7",
    "CMS",
};

// Whether the block whose "-----BEGIN" starts at `begin` is public: its label ("-----BEGIN RSA
// PUBLIC KEY-----", "-----BEGIN CERTIFICATE-----") names a public key or a certificate.
bool is_public_pem_block(std::string_view text, size_t begin) {
  constexpr size_t kLongestLabel = 64;
  size_t from = begin + kPemBegin.size();
  if (from >= text.size() || text[from] != ' ') return false;
  ++from;
  const size_t dashes = text.substr(0, from + kLongestLabel).find(kPemDashes, from);
  if (dashes == std::string_view::npos) return false;
  const std::string_view label = text.substr(from, dashes - from);
  if (label.ends_with("PUBLIC KEY") || label.ends_with("PUBLIC KEY BLOCK")) return true;
  return one_of(label, kPublicPemLabels);
}

std::string redact_pem_blocks(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t begin = text.find(kPemBegin, pos);
    if (begin == std::string_view::npos) break;
    const bool kept = is_public_pem_block(text, begin);
    out.append(text.substr(pos, begin - pos));
    if (!kept) out.append(kPrivateKeyMarker);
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
    if (kept) out.append(text.substr(begin, stop - begin));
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
    // A map ("cookie: { secure: true }" of a session's settings) is the cookie map pass's.
    if (value_start < text.size() && text[value_start] == '{') continue;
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

// Characters before a "=" that make it part of an operator ("==", "!=", "<=", "+=", "=>" is
// looked at after it) rather than an assignment.
constexpr std::string_view kOperatorsBeforeEquals = "=!<>+-*/%&|^~";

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
    size_t name_end = i;
    // PHP's and Ruby's "'password' => '...'": a quoted name before the arrow names the member.
    bool arrow = false;
    if (separator == '=' && i + 1 < text.size() && text[i + 1] == '>') {
      size_t before = i;
      while (before > floor && is_blank_or_tab(text[before - 1])) --before;
      arrow = before > floor && is_quote(text[before - 1]);
    }
    if (separator == '=' && !arrow) {
      const bool comparison = (i + 1 < text.size() && (text[i + 1] == '=' || text[i + 1] == '>')) ||
                              (i > floor && kOperatorsBeforeEquals.find(text[i - 1]) != std::string_view::npos);
      if (comparison) {
        i += 2;  // the operator's second character is no separator either
        floor = std::min(i, text.size());
        continue;
      }
      if (name_end > floor && text[name_end - 1] == ':') --name_end;  // Go's ":="
    }
    // Code and configuration files put blanks around "=" ("SECRET_KEY = '...'", "password := x").
    const size_t before_blanks = name_end;
    while (name_end > floor && is_blank_or_tab(text[name_end - 1])) --name_end;
    const bool spaced = name_end < before_blanks;
    // An index by a quoted key ("os.environ['API_KEY'] = ...").
    const bool indexed =
        separator == '=' && name_end > floor + 1 && text[name_end - 1] == ']' && is_quote(text[name_end - 2]);
    if (indexed) --name_end;
    // A quoted name ("STRIPE_KEY": ...) counts when its opening quote is there too.
    char quote = 0;
    if (name_end > floor && is_quote(text[name_end - 1])) quote = text[--name_end];
    size_t start = name_end;
    while (start > floor && is_name_char(text[start - 1])) --start;
    // A name inside a path ("/run/secrets/db_password:ro") names a file.
    const bool in_path = start > 0 && (text[start - 1] == '/' || text[start - 1] == '\\');
    const bool opened = !in_path && (quote == 0 || (start > floor && text[start - 1] == quote));
    const bool usable = opened && (!indexed || quote != 0) && (!spaced || separator == '=' || quote != 0);
    const std::string_view name = usable ? text.substr(start, name_end - start) : std::string_view();
    size_t line_start = start;
    while (line_start > floor && is_blank_or_tab(text[line_start - 1])) --line_start;
    const bool opens_line = line_start == 0 || text[line_start - 1] == '\n' || text[line_start - 1] == '\r';
    // A member of an object or struct literal ("Config{SecretKey: \"...\"}", "{user: u, pwd: p}").
    const bool member = line_start > 0 && (text[line_start - 1] == '{' || text[line_start - 1] == ',');
    floor = i + 1;
    const bool upper = !name.empty() &&
                       std::none_of(name.begin(), name.end(), [](char c) { return is_ascii_lower(c) || c == '-'; }) &&
                       is_ascii_alpha(name.front());
    const bool compound = name.find_first_of("-_") != std::string_view::npos && is_ascii_alpha(name.front());
    const bool assignment = separator == '=' && !name.empty() && (is_ascii_alpha(name.front()) || name.front() == '_');
    const bool quoted = quote != 0 || (start > 0 && is_quote(text[start - 1]));  // "-H 'auth: ...'"
    const bool line = separator == ':' && (upper || compound || quoted || opens_line || member) && !name.empty() &&
                      i + 1 < text.size() && text[i + 1] != ':' && text[i + 1] != '/';
    // Cookie headers are the cookie pass's: their value runs over ";" to the end of the line.
    const std::string lower_name = ascii_lower(name);
    NameSecrecy secrecy =
        (assignment || line) && !lower_name.ends_with("cookie") ? name_secrecy(name) : NameSecrecy::kNone;
    // "pwd" alone is the shell's working folder too ("PWD=/home/dev"); as a member of an object
    // ("{user: u, pwd: p}") or a quoted key it is a password.
    if (secrecy == NameSecrecy::kLikely && lower_name == "pwd" && (member || quoted)) secrecy = NameSecrecy::kCertain;
    if (secrecy == NameSecrecy::kNone) {
      ++i;
      continue;
    }
    size_t value_start = i + (arrow ? 2 : 1);
    if (line || spaced || arrow || (separator == '=' && name_end + 1 < i)) {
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
    if (value_kind(text, value_start) == ValueKind::kNone ||
        (separator == ':' && value_start > i + 1 && reads_as_prose(text, value_start))) {
      i = std::max(code_word_end(text, value_start), i + 1);
      floor = i;
      continue;
    }
    // A tuple ("auth=('admin', '...')") is read by the call pass, element by element.
    if (value_start < text.size() && text[value_start] == '(') {
      i = value_start + 1;
      floor = i;
      continue;
    }
    // A prefixed literal ("b'...'", "f\"...\"") keeps its prefix and quotes; its text goes.
    if (const size_t prefix = literal_prefix_length(text, value_start); prefix > 0) {
      const auto [from, to] = prefixed_literal_text(text, value_start, prefix);
      const std::string_view literal = text.substr(from, to - from);
      if (!reads_as_path(literal) && !is_reference_value(text, from) &&
          (secrecy == NameSecrecy::kCertain || !is_ordinary_value(literal))) {
        hidden.add(text, from, to);
      }
      i = std::max(to, i + 1);
      floor = i;
      continue;
    }
    bool code = false;
    const size_t whole_end = literal_value_end(text, value_start, code);
    if (code) {  // a list built by a call or a comprehension
      i = std::max(whole_end, i + 1);
      floor = i;
      continue;
    }
    // An authorization header or variable keeps its scheme ("Authorization=Bearer [REDACTED]").
    const bool scheme = secrecy == NameSecrecy::kCertain && lower_name.find("auth") != std::string::npos &&
                        !opens_bracket(text, value_start);
    auto [from, to] =
        scheme ? scheme_credential_range(text, value_start) : std::pair<size_t, size_t>{value_start, whole_end};
    if (scheme && from > value_start && is_reference_value(text, from)) {  // "Authorization: Bearer $TOKEN"
      i = std::max(to, i + 1);
      floor = i;
      continue;
    }
    // A YAML, INI or properties line's unquoted value runs to the end of the line; the first
    // word may already be a label pass's marker ("password: [REDACTED] battery staple").
    if (!scheme && ((opens_line && line) || spaced) && !is_quote(text[value_start]) &&
        !opens_bracket(text, value_start)) {
      if (text.substr(value_start).starts_with(kRedactionMarker)) {
        const size_t rest = value_start + kRedactionMarker.size();
        to = line_value_end(text, rest);
        if (to > rest) hidden.take_in(value_start, to);
        i = std::max(std::max(to, rest), i + 1);
        floor = i;
        continue;
      }
      to = std::max(from, line_value_end(text, from));
    }
    if ((secrecy == NameSecrecy::kLikely && is_ordinary_value(text.substr(from, to - from))) ||
        reads_as_path(text.substr(from, to - from))) {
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

namespace {

// An attribute of an element: its name and where its quoted value's text starts and ends.
struct Attribute {
  std::string_view name;
  size_t from = 0;
  size_t to = 0;
};

// Reads the attributes of the element whose name ends at `pos`, up to its ">" (or the next "<",
// or the end of the text); returns where they end.
size_t read_attributes(std::string_view text, size_t pos, std::vector<Attribute>& attributes) {
  attributes.clear();
  size_t i = pos;
  while (i < text.size() && text[i] != '>' && text[i] != '<') {
    if (!is_name_char(text[i])) {
      ++i;
      continue;
    }
    const size_t name_start = i;
    while (i < text.size() && (is_name_char(text[i]) || text[i] == ':' || text[i] == '.')) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    size_t j = i;
    while (j < text.size() && is_blank_or_tab(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') continue;
    ++j;
    while (j < text.size() && is_blank_or_tab(text[j])) ++j;
    if (j >= text.size() || !is_quote(text[j])) continue;
    const size_t close = text.find(text[j], j + 1);
    if (close == std::string_view::npos) return text.size();
    attributes.push_back(Attribute{name, j + 1, close});
    i = close + 1;
  }
  return i;
}

const Attribute* attribute_named(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& attribute : attributes) {
    if (ascii_iequals(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

// Whether a value named by a name of that secrecy is hidden: a certain name hides any literal, a
// likely one only a literal that is no ordinary text.
bool hides_named_literal(std::string_view text, size_t from, size_t to, NameSecrecy secrecy) {
  if (secrecy == NameSecrecy::kNone || to <= from || is_blank(text.substr(from, to - from))) return false;
  if (is_reference_value(text, from) || is_setting_word(text.substr(from, to - from))) return false;
  return secrecy == NameSecrecy::kCertain || !is_ordinary_value(text.substr(from, to - from));
}

}  // namespace

std::string redact_secret_attributes(std::string_view text) {
  HiddenRanges hidden;
  std::vector<Attribute> attributes;
  size_t open = text.find('<');
  while (open != std::string_view::npos) {
    size_t name_end = open + 1;
    while (name_end < text.size() && (is_name_char(text[name_end]) || text[name_end] == ':')) ++name_end;
    if (name_end == open + 1) {
      open = text.find('<', open + 1);
      continue;
    }
    const size_t end = read_attributes(text, name_end, attributes);
    const Attribute* key = attribute_named(attributes, "key");
    if (key == nullptr) key = attribute_named(attributes, "name");
    const NameSecrecy secrecy =
        key == nullptr ? NameSecrecy::kNone : name_secrecy(text.substr(key->from, key->to - key->from));
    if (secrecy != NameSecrecy::kNone) {
      if (const Attribute* value = attribute_named(attributes, "value"); value != nullptr) {
        if (hides_named_literal(text, value->from, value->to, secrecy)) hidden.add(text, value->from, value->to);
      } else if (end < text.size() && text[end] == '>' && text[end - 1] != '/') {
        // "<entry key=\"password\">...</entry>": the element's text is the value.
        const size_t content_end = std::min(text.find('<', end + 1), text.size());
        if (hides_named_literal(text, end + 1, content_end, secrecy)) hidden.add(text, end + 1, content_end);
      }
    }
    open = end < text.size() ? text.find('<', end) : std::string_view::npos;
  }
  return hidden.applied(text);
}

// Whether the call whose "(" is at `open` reads a value with a default rather than setting one
// ("os.environ.get('SECRET_KEY', 'dev')", "getenv(...)", "env('DB_PASSWORD', '')").
bool calls_a_getter(std::string_view text, size_t open) {
  constexpr size_t kLongestCallee = 64;
  size_t start = open;
  while (start > 0 && open - start < kLongestCallee && (is_ascii_alnum(text[start - 1]) || text[start - 1] == '_')) {
    --start;
  }
  const std::string callee = ascii_lower(text.substr(start, open - start));
  return callee.starts_with("get") || callee == "env" || callee == "config";
}

std::string redact_secret_arguments(std::string_view text) {
  constexpr size_t kLongestName = 128;
  HiddenRanges hidden;
  size_t open = text.find('(');
  while (open != std::string_view::npos) {
    if (calls_a_getter(text, open)) {
      open = text.find('(', open + 1);
      continue;
    }
    size_t i = open + 1;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    size_t next = i;
    if (i < text.size() && is_quote(text[i])) {
      const char quote = text[i];
      const size_t name_start = i + 1;
      size_t name_end = name_start;
      while (name_end < text.size() && name_end - name_start <= kLongestName &&
             (is_name_char(text[name_end]) || text[name_end] == '.' || text[name_end] == ':')) {
        ++name_end;
      }
      size_t j = name_end + 1;
      while (j < text.size() && is_blank_or_tab(text[j])) ++j;
      const bool named = name_end > name_start && name_end < text.size() && text[name_end] == quote &&
                         j < text.size() && text[j] == ',';
      const NameSecrecy secrecy =
          named ? name_secrecy(text.substr(name_start, name_end - name_start)) : NameSecrecy::kNone;
      next = name_end;
      if (secrecy != NameSecrecy::kNone) {
        ++j;
        while (j < text.size() && is_blank_or_tab(text[j])) ++j;
        if (j < text.size() && is_quote(text[j])) {
          // The literal's text, unless the literal is the start of a concatenation.
          const size_t close = text.find(text[j], j + 1);
          const size_t to = close == std::string_view::npos ? text.size() : close;
          size_t after = std::min(to + 1, text.size());
          while (after < text.size() && is_blank_or_tab(text[after])) ++after;
          const bool joined = after < text.size() && (text[after] == '+' || text[after] == '.');
          if (!joined && !is_code_value(text, j) && hides_named_literal(text, j + 1, to, secrecy)) {
            hidden.add(text, j + 1, to);
          }
          next = to;
        }
      }
    }
    open = text.find('(', std::max(next, open + 1));
  }
  return hidden.applied(text);
}

namespace {

// Calls that take a credential as a positional argument: the callee's name and the argument
// (from 0) that is the password or key.
struct CredentialCall {
  std::string_view callee;
  size_t argument;
};
constexpr CredentialCall kCredentialCalls[] = {
    {"Fernet", 0},
    {"NetworkCredential", 1},
    {"PSCredential", 1},
    {"HTTPBasicAuth", 1},
    {"HTTPDigestAuth", 1},
    {"HttpBasicAuth", 1},
    {"BasicAuth", 1},
    {"SetBasicAuth", 1},
    {"basic_auth", 1},
    {"UsernamePasswordCredentials", 1},
    {"PasswordAuthentication", 1},
    {"UsernamePasswordAuthenticationToken", 1},
    {"login", 1},
    {"auth", 1},
    {"PlainAuth", 2},
    {"getConnection", 2},
    {"PDO", 2},
    {"mysqli", 2},
    {"mysqli_connect", 2},
    {"changeUserPassword", 1},
    {"mysql_connect", 2},
    {"SimpleCredentials", 1},
};

// The callee whose "(" is at `open`: the name just before it, or the name a tuple is assigned to
// ("auth=('user', 'pw')").
std::string_view callee_before(std::string_view text, size_t open) {
  constexpr size_t kLongestCallee = 64;
  size_t end = open;
  while (end > 0 && open - end < kLongestCallee && is_blank_or_tab(text[end - 1])) --end;
  const bool assigned = end > 0 && (text[end - 1] == '=' || text[end - 1] == ':');
  if (assigned) {
    --end;
    while (end > 0 && open - end < kLongestCallee && is_blank_or_tab(text[end - 1])) --end;
  } else if (end != open) {
    return {};
  }
  size_t start = end;
  while (start > 0 && end - start < kLongestCallee && (is_ascii_alnum(text[start - 1]) || text[start - 1] == '_')) {
    --start;
  }
  const std::string_view name = text.substr(start, end - start);
  return assigned && name != "auth" ? std::string_view() : name;
}

}  // namespace

std::string redact_credential_arguments(std::string_view text) {
  constexpr size_t kReach = 512;  // how far a call's arguments are read
  constexpr size_t kMostArguments = 8;
  HiddenRanges hidden;
  size_t open = text.find('(');
  while (open != std::string_view::npos) {
    const std::string_view callee = callee_before(text, open);
    const CredentialCall* call = nullptr;
    for (const CredentialCall& candidate : kCredentialCalls) {
      if (candidate.callee == callee) call = &candidate;
    }
    size_t next = open + 1;
    if (call != nullptr) {
      // The arguments, split at the commas outside quotes and brackets.
      const size_t reach = std::min(text.size(), open + kReach);
      size_t argument = 0;
      size_t depth = 0;
      size_t i = open + 1;
      size_t argument_start = i;
      while (i < reach && argument < kMostArguments) {
        const char c = text[i];
        if (is_quote(c)) {
          const size_t close = text.substr(0, reach).find(c, i + 1);
          if (close == std::string_view::npos) break;
          i = close + 1;
          continue;
        }
        if (c == '(' || c == '[' || c == '{') {
          ++depth;
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
          --depth;
        } else if ((c == ',' || c == ')') && depth == 0) {
          if (argument == call->argument) {
            size_t from = argument_start;
            while (from < i && is_blank_or_tab(text[from])) ++from;
            if (const size_t inner = wrapped_literal_start(text, from); inner != std::string_view::npos) from = inner;
            const size_t prefix = literal_prefix_length(text, from);
            if (from + prefix < i && is_quote(text[from + prefix])) {
              const auto [value_from, value_to] = prefixed_literal_text(text, from, prefix);
              if (value_to <= i && value_to > value_from && !is_reference_value(text, value_from)) {
                hidden.add(text, value_from, value_to);
              }
            }
          }
          if (c == ')') break;
          ++argument;
          argument_start = i + 1;
        }
        ++i;
      }
      next = std::max(next, i);
    }
    open = text.find('(', next);
  }
  return hidden.applied(text);
}

std::string redact_secure_string_literals(std::string_view text) {
  constexpr std::string_view kCommand = "convertto-securestring";
  constexpr std::string_view kStringParameter = "-string";
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  for (size_t at = lower.find(kCommand); at != std::string::npos; at = lower.find(kCommand, at + 1)) {
    size_t i = at + kCommand.size();
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    if (lower.compare(i, kStringParameter.size(), kStringParameter) == 0) {
      i += kStringParameter.size();
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    }
    // A literal piped into it ("'...' | ConvertTo-SecureString -AsPlainText").
    size_t pipe = at;
    while (pipe > 0 && is_blank_or_tab(text[pipe - 1])) --pipe;
    if (pipe > 0 && text[pipe - 1] == '|') {
      size_t close = pipe - 1;
      while (close > 0 && is_blank_or_tab(text[close - 1])) --close;
      if (close > 0 && is_quote(text[close - 1])) {
        constexpr size_t kLongestLiteral = 256;
        const size_t from = close > kLongestLiteral ? close - kLongestLiteral : 0;
        const size_t open = text.substr(from, close - 1 - from).rfind(text[close - 1]);
        if (open != std::string_view::npos && from + open + 1 < close - 1 &&
            !is_reference_value(text, from + open + 1)) {
          hidden.add(text, from + open + 1, close - 1);
        }
      }
    }
    const size_t prefix = literal_prefix_length(text, i);
    if (i + prefix >= text.size() || !is_quote(text[i + prefix])) continue;
    const auto [from, to] = prefixed_literal_text(text, i, prefix);
    if (to > from && !is_reference_value(text, from)) hidden.add(text, from, to);
    at = std::max(at, to);
  }
  return hidden.applied(text);
}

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

namespace {

// Words after which a value is the id of what they name, not a secret.
constexpr std::string_view kIdentifiedThings[] = {
    "client", "user", "tenant", "account",  "request", "project", "org",      "organization", "app",
    "id",     "uuid", "device", "instance", "trace",   "order",   "customer", "workspace",    "subscription",
};

bool names_identified_thing(std::string_view lower_word) { return one_of(lower_word, kIdentifiedThings); }

}  // namespace

std::string redact_tokens_near_secret_words(std::string_view text) {
  constexpr int kReach = 4;
  HiddenRanges hidden;
  int reach = 0;
  bool identifies = false;  // the word before names what the next value identifies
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
    const std::string_view word = text.substr(from, to - from);
    if (reach > 0) {
      --reach;
      // A value right after what it identifies ("token signature for client 8c1f...") is an id.
      if (!identifies && is_token_shaped(word)) hidden.add(text, from, to);
    }
    identifies = names_identified_thing(ascii_lower(word));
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
    // A label inside a path ("/run/secrets/db_password:ro") names a file.
    size_t word_start = found;
    while (word_start > 0 && found - word_start < 128 &&
           (is_word_char(text[word_start - 1]) || text[word_start - 1] == '.')) {
      --word_start;
    }
    if (word_start > 0 && (text[word_start - 1] == '/' || text[word_start - 1] == '\\')) continue;
    // A longer name that names something else ("nextPageToken", a paging cursor) is no label.
    if (word_start < found && name_words(text.substr(word_start, label_end - word_start)).size() > 1 &&
        name_secrecy(text.substr(word_start, label_end - word_start)) == NameSecrecy::kNone) {
      continue;
    }
    // A label that runs on into a longer word ("tokens") is not a label.
    if (i < text.size() && is_word_char(text[i])) continue;
    if (i < text.size() && is_quote(text[i])) ++i;  // the closing quote of a quoted key
    const size_t blanks = i;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    // "::" is a path ("Token::Ident"), "==" and "=>" are operators, and a ":" glued to the word
    // after a blank is a bind parameter ("PASSWORD :pw"): no value is assigned.
    const bool bind_parameter = i > blanks && i + 1 < text.size() && text[i] == ':' && is_ascii_alpha(text[i + 1]);
    const bool assigned = i < text.size() && (text[i] == ':' || text[i] == '=') && !bind_parameter &&
                          !(i + 1 < text.size() && (text[i + 1] == text[i] || (text[i] == '=' && text[i + 1] == '>')));
    if (assigned) {
      const size_t separator = i;
      ++i;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
      // "reset your password: click the link", "Token: the next lexical token": a sentence.
      if (text[separator] == ':' && i > separator + 1 && reads_as_prose(text, i)) continue;
      if (i < text.size() && text[i] == '=' && text[i - 1] == ':') ++i;  // ":="
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
      if (text[separator] == ':') {
        if (const size_t annotated = annotated_value_start(text, i); annotated != std::string_view::npos) i = annotated;
      }
      if (const size_t inner = wrapped_literal_start(text, i); inner != std::string_view::npos) i = inner;
      if (value_kind(text, i) == ValueKind::kNone) {
        search = std::max(search, code_word_end(text, i));
        continue;
      }
      if (const size_t prefix = literal_prefix_length(text, i); prefix > 0) {
        const auto [from, to] = prefixed_literal_text(text, i, prefix);
        if (!reads_as_path(text.substr(from, to - from)) && !is_reference_value(text, from)) {
          hidden.add(text, from, to);
        }
        search = std::max(search, to);
        continue;
      }
      if (!authorization && opens_bracket(text, i)) {
        bool code = false;
        const size_t end = bracketed_value_end(text, i, code);
        if (!code) hidden.add(text, i, end);
        search = end;
        continue;
      }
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
      // An option's value is its own ("--token TOKEN" in a help line names no scheme).
      const bool option_value = found > 0 && text[found - 1] == '-';
      for (const std::string_view scheme : kAuthSchemes) {
        if (option_value) break;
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
    if (is_reference_value(text, value_start) ||                             // "Authorization: Bearer $TOKEN"
        reads_as_path(text.substr(value_start, value_end - value_start))) {  // "--from-file=password=./pw.txt"
      search = value_end;
      continue;
    }
    if (!assigned) {
      // Without ":" or "=" the label may be a word of a sentence ("password reset page", "token
      // bucket", "docker secret ls", "grep 'api_key' src/"): the next word is its value only when
      // it is no ordinary word, number, path or flag. After a flag ("--password X") it is one
      // unless it is the next flag.
      const bool flag = found > 0 && text[found - 1] == '-';
      // "--secret NAME VALUE", "--auth KIND HOST USER PASS": the command options pass reads them.
      if (flag && (label == "secret" || label == "auth") && found >= 2 && text[found - 2] == '-') continue;
      const std::string_view value = text.substr(value_start, value_end - value_start);
      // An operator ("token != x") or a variable ("--password \"$PW\"") is no value.
      const bool word = std::any_of(value.begin(), value.end(), [](char c) { return is_ascii_alnum(c); }) &&
                        !is_reference_value(text, value_start);
      if (!word || (flag ? value.front() == '-' : is_ordinary_value(value))) {
        search = value_end;
        continue;
      }
    }
    hidden.add(text, value_start, value_end);
    search = value_end;
  }
  return hidden.applied(text);
}

namespace {

// The words for password, secret, token and key in the languages of the users' likely locales, as
// labels ("Passwort:", "contraseña=", "mot de passe :", "密码："): lower case, with the capitalised
// forms of the labels whose first letter ASCII folding leaves alone.
constexpr std::string_view kForeignLabels[] = {
    // German, Dutch, Scandinavian, Finnish
    "passwort",
    "kennwort",
    "api-schlüssel",
    "api-schluessel",
    "geheimer schlüssel",
    "zugangsschlüssel",
    "wachtwoord",
    "api-sleutel",
    "geheime sleutel",
    "lösenord",
    "losenord",
    "passord",
    "adgangskode",
    "salasana",
    // Spanish, Catalan, Portuguese, French, Italian, Romanian
    "contraseña",
    "contrasena",
    "contrasenya",
    "clave",
    "clave secreta",
    "clave de api",
    "token de acceso",
    "código de acceso",
    "token di accesso",
    "zugangstoken",
    "clave api",
    "senha",
    "palavra-passe",
    "chave secreta",
    "chave de api",
    "chave da api",
    "chave de acesso",
    "mot de passe",
    "mot-de-passe",
    "mdp",
    "clé secrète",
    "clé api",
    "clé d'api",
    "clé d'accès",
    "jeton",
    "jeton d'accès",
    "parola d'ordine",
    "chiave segreta",
    "chiave api",
    "chiave di accesso",
    "parolă",
    // Polish, Czech, Slovak, Hungarian, Croatian, Turkish, Indonesian, Vietnamese
    "hasło",
    "Hasło",
    "haslo",
    "heslo",
    "jelszó",
    "lozinka",
    "şifre",
    "Şifre",
    "sifre",
    "parola",
    "kata sandi",
    "mật khẩu",
    "Mật khẩu",
    // Russian, Ukrainian, Greek
    "пароль",
    "Пароль",
    "ПАРОЛЬ",
    "токен",
    "Токен",
    "ключ api",
    "Ключ api",
    "секретный ключ",
    "Секретный ключ",
    "κωδικός",
    "Κωδικός",
    // Japanese, Chinese, Korean
    "パスワード",
    "暗証番号",
    "トークン",
    "apiキー",
    "シークレット",
    "アクセスキー",
    "密码",
    "密碼",
    "口令",
    "令牌",
    "密钥",
    "秘钥",
    "密鑰",
    "비밀번호",
    "암호",
    "토큰",
    "api 키",
    "비밀 키",
    "액세스 키",
    // Arabic, Hebrew, Hindi
    "كلمة المرور",
    "كلمة السر",
    "סיסמה",
    "पासवर्ड",
};

// ASCII pieces of the labels above: a text with none of them and no byte beyond ASCII holds none.
constexpr std::string_view kForeignLabelStems[] = {
    "passw",   "kennw", "schl",    "wachtw", "sleutel", "losenord", "passord", "adgangs", "salasana",
    "contras", "clave", "senha",   "passe",  "chave",   "mdp",      "jeton",   "chiave",  "parol",
    "haslo",   "heslo", "lozinka", "sifre",  "sandi",   "acceso",   "accesso", "zugangs",
};

// The full-width colon CJK texts put after a label, and the ideographic space.
constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// Whether the bytes at `pos` open CJK punctuation or a full-width form ("，", "。", "）"), which
// ends a value written inside a CJK sentence.
bool opens_cjk_punctuation(std::string_view text, size_t pos) {
  if (pos + 2 >= text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[pos]);
  const auto next = static_cast<unsigned char>(text[pos + 1]);
  return (lead == 0xE3 && next == 0x80) || (lead == 0xEF && (next == 0xBC || next == 0xBD));
}

bool is_ascii_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The words for "is" that tell a value after a label in a sentence ("Das Passwort ist X", "La
// contraseña es X", "Le mot de passe est X", "A senha é X"), and the particles CJK scripts put
// between a label and its value ("密码是X", "パスワードはX", "비밀번호는 X").
constexpr std::string_view kCopulas[] = {"ist",      "es",        "est", "\xC3\xA9", "is",
                                         "\xC3\xA8", "\xC3\xA4r", "er",  "jest",     "je"};
constexpr std::string_view kCjkCopulas[] = {"\xE6\x98\xAF", "\xE4\xB8\xBA", "\xE7\x82\xBA",
                                            "\xE3\x81\xAF", "\xEB\x8A\x94", "\xEC\x9D\x80"};

// Where the value starts after a copula at `pos` (after the label), or npos when none is there.
size_t told_copula_end(std::string_view text, std::string_view lower, size_t pos) {
  for (const std::string_view copula : kCjkCopulas) {
    if (text.substr(pos, copula.size()) == copula) {
      size_t i = pos + copula.size();
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
      return i;
    }
  }
  if (pos == 0 || !is_blank_or_tab(text[pos - 1])) return std::string_view::npos;
  for (const std::string_view copula : kCopulas) {
    const size_t end = pos + copula.size();
    if (lower.substr(pos, copula.size()) == copula && end < text.size() && is_blank_or_tab(text[end])) {
      size_t i = end;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether a label may start at `at`: not inside a longer word. A label of CJK characters may, as
// those scripts put no blank between words.
bool label_starts_word(std::string_view text, size_t at, std::string_view label) {
  if (at == 0) return true;
  const char before = text[at - 1];
  const auto first = static_cast<unsigned char>(label.front());
  if (first >= 0xE0) return true;
  return is_ascii_byte(before) && !is_word_char(before) && before != '.';
}

}  // namespace

namespace detail {
std::span<const std::string_view> foreign_labels() { return kForeignLabels; }
std::span<const std::string_view> foreign_label_stems() { return kForeignLabelStems; }
}  // namespace detail

bool may_hold_foreign_label(std::string_view text, std::string_view lower) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return !is_ascii_byte(c); })) return true;
  return std::any_of(std::begin(kForeignLabelStems), std::end(kForeignLabelStems),
                     [&lower](std::string_view stem) { return lower.find(stem) != std::string_view::npos; });
}

std::string redact_foreign_label_values(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::vector<std::pair<size_t, size_t>> values;
  for (const std::string_view label : kForeignLabels) {
    size_t next = 0;  // where the label is looked for again: past the last value read
    for (size_t at = lower.find(label); at != std::string::npos; at = lower.find(label, std::max(next, at + 1))) {
      if (!label_starts_word(text, at, label)) continue;
      size_t i = at + label.size();
      if (i < text.size() && is_word_char(text[i]) && is_ascii_alpha(label.back())) continue;  // a longer word
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
      bool colon = true;
      bool copula = false;
      if (text.substr(i, kFullWidthColon.size()) == kFullWidthColon) {
        i += kFullWidthColon.size();
      } else if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
        colon = text[i] == ':';
        ++i;
        if (i < text.size() && (text[i] == ':' || text[i] == '=')) continue;  // "::", "==", ":="
      } else if (const size_t told = told_copula_end(text, lower, i); told != std::string_view::npos) {
        i = told;  // "Das Passwort ist X", "密码是X": told as a colon would tell it
        copula = true;
      } else {
        continue;
      }
      while (i < text.size()) {
        if (is_blank_or_tab(text[i])) {
          ++i;
        } else if (text.substr(i, kIdeographicSpace.size()) == kIdeographicSpace) {
          i += kIdeographicSpace.size();
        } else {
          break;
        }
      }
      if (is_marker_at(text, i) || value_kind(text, i) == ValueKind::kNone) continue;
      size_t from = i;
      size_t to = i;
      if (const size_t prefix = literal_prefix_length(text, i); prefix > 0) {
        std::tie(from, to) = prefixed_literal_text(text, i, prefix);
      } else if (is_quote(text[i])) {
        to = quoted_value_end(text, i);
      } else {
        // An ASCII value told inside CJK text ends where that script starts again ("はX1234です").
        const bool ascii_value = is_ascii_byte(text[from]);
        while (to < text.size() && !is_value_delimiter(text[to]) && !opens_cjk_punctuation(text, to) &&
               !(ascii_value && static_cast<unsigned char>(text[to]) >= 0xE0)) {
          ++to;
        }
        while (to > from && std::string_view(".,;!?").find(text[to - 1]) != std::string_view::npos) --to;
      }
      next = std::max(next, to);  // the value is read once, whether it goes or stays
      const std::string_view value = text.substr(from, to - from);
      if (to <= from || reads_as_path(value) || is_reference_value(text, from)) continue;
      // After "is" a word of letters alone goes on the sentence ("Le mot de passe est incorrect");
      // a value told there holds a digit or a sign.
      if (copula && (value.size() < 4 || std::all_of(value.begin(), value.end(),
                                                     [](char c) { return !is_ascii_byte(c) || is_ascii_alpha(c); }))) {
        continue;
      }
      // After a colon a sentence may follow ("Passwort: bitte eingeben"): an ordinary word with
      // more words after it on its line is one.
      if (colon && !is_quote(text[i]) && is_ordinary_value(value)) {
        size_t after = to;
        while (after < text.size() && is_blank_or_tab(text[after])) ++after;
        if (after > to && after < text.size() && text[after] != '\n' && text[after] != '\r') continue;
      }
      values.emplace_back(from, to);
    }
  }
  std::sort(values.begin(), values.end());
  HiddenRanges hidden;
  for (const auto& [from, to] : values) hidden.add(text, from, to);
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

}  // namespace velkor::redaction
