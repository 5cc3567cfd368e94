// The passes of the worker log's redaction that hide a value by the format it sits in: password
// hashes, cookie jars and cookie maps, Kubernetes Secrets, YAML lists under a secret's name,
// connection strings' "Pwd=", files made on the fly for a secret, and passwords told in prose.
#include "redaction/formats.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/ranges.h"
#include "redaction/redaction.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// The identifiers of crypt(3) schemes, and of the schemes htpasswd, PHC strings and Django write
// the same way ("$id$..."): MD5 ("1", Apache's "apr1"), bcrypt ("2a", "2b", "2x", "2y"), SHA-256
// and SHA-512 ("5", "6"), yescrypt ("y", "gy"), scrypt ("7"), Argon2, PBKDF2 and the rest.
constexpr std::string_view kCryptIds[] = {
    "1",
    "2a",
    "2b",
    "2x",
    "2y",
    "5",
    "6",
    "7",
    "y",
    "gy",
    "apr1",
    "md5",
    "sha1",
    "sha256",
    "sha512",
    "argon2i",
    "argon2d",
    "argon2id",
    "scrypt",
    "pbkdf2",
    "pbkdf2-sha1",
    "pbkdf2-sha256",
    "pbkdf2-sha512",
    "bcrypt",
    "bcrypt-sha256",
    "nt",
    "3",
};

// Hash schemes written in braces before the base64 hash, as LDAP and htpasswd's SHA-1 do.
constexpr std::string_view kBracedSchemes[] = {
    "{SHA}",  "{SSHA}",  "{SHA256}", "{SSHA256}",       "{SHA512}",        "{SSHA512}", "{MD5}",
    "{SMD5}", "{CRYPT}", "{PBKDF2}", "{PBKDF2-SHA256}", "{PBKDF2-SHA512}", "{ARGON2}"};

// Django's hashers write "algorithm$iterations$salt$hash" without the leading "$".
constexpr std::string_view kDjangoHashers[] = {"pbkdf2_sha256$", "pbkdf2_sha1$", "argon2$", "bcrypt_sha256$",
                                               "scrypt$",        "sha1$",        "md5$"};

// The characters of a hash in its modular form: crypt's base64, PHC's parameters, the separators.
bool is_hash_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '/' || c == '$' || c == '=' || c == ',' || c == '+' || c == '-';
}

// Hashes are long: a shell's "$1$2" and SQL's "$1" are far shorter than any scheme writes.
constexpr size_t kShortestHash = 20;

// Whether a hash's body holds a salt or a hash: a run of 16 characters or more between its "$"s.
// "$1$2$3$4$5$6$7$8$9$10$11" of an awk program has none.
bool holds_hash_part(std::string_view body) {
  constexpr size_t kShortestPart = 16;
  size_t run = 0;
  for (const char c : body) {
    run = c == '$' ? 0 : run + 1;
    if (run >= kShortestPart) return true;
  }
  return false;
}

size_t hash_run_end(std::string_view text, size_t pos) {
  while (pos < text.size() && is_hash_char(text[pos])) ++pos;
  return pos;
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

size_t line_end_at(std::string_view text, size_t pos) {
  while (pos < text.size() && !is_line_end(text[pos])) ++pos;
  return pos;
}

size_t skip_blanks(std::string_view text, size_t pos) {
  while (pos < text.size() && is_blank_or_tab(text[pos])) ++pos;
  return pos;
}

// The value of a member of a flat map at `pos` (after its ":" or "="): a quoted value's inside, or
// an unquoted one up to ",", "}" or the line's end. Returns {from, to, end of the value}.
std::array<size_t, 3> map_value(std::string_view text, size_t pos) {
  pos = skip_blanks(text, pos);
  if (pos < text.size() && is_quote(text[pos])) {
    const char quote = text[pos];
    size_t close = pos + 1;
    while (close < text.size() && text[close] != quote && !is_line_end(text[close])) {
      close += text[close] == '\\' ? 2 : 1;
    }
    close = std::min(close, text.size());
    return {pos + 1, close, std::min(close + 1, text.size())};
  }
  size_t end = pos;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && !is_line_end(text[end])) ++end;
  size_t to = end;
  while (to > pos && is_blank_or_tab(text[to - 1])) --to;
  return {pos, to, end};
}

// Hides every member's value of the map whose "{" is at `open`, and of the maps nested in it
// (with `keep_ordinary`, only those that read as no ordinary text); returns where the map ends.
size_t hide_map_values(std::string_view text, size_t open, HiddenRanges& hidden, bool keep_ordinary) {
  size_t depth = 1;
  size_t i = open + 1;
  char quote = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    } else if (is_quote(c)) {
      quote = c;
    } else if (c == ':' || c == '=') {
      const size_t value = skip_blanks(text, i + 1);
      if (value < text.size() && (text[value] == '{' || text[value] == '[')) {
        i = value;  // its members are read as this map's are
        continue;
      }
      const auto [from, to, end] = map_value(text, value);
      const bool kept = keep_ordinary && is_ordinary_value(text.substr(from, to - from));
      if (to > from && !kept && !is_reference_value(text, from)) hidden.add(text, from, to);
      i = std::max(end, i + 1);
      continue;
    }
    ++i;
  }
  return text.size();
}

// Hides the second argument of a call whose arguments start at `from` when it is a string literal
// ("cookies.set('sid', '...')"); returns where reading goes on.
size_t hide_second_argument(std::string_view text, size_t from, HiddenRanges& hidden) {
  constexpr size_t kReach = 256;
  size_t i = skip_blanks(text, from);
  if (i >= text.size() || !is_quote(text[i])) return i;
  const size_t name_close = text.substr(0, std::min(text.size(), i + kReach)).find(text[i], i + 1);
  if (name_close == std::string_view::npos) return i + 1;
  i = skip_blanks(text, name_close + 1);
  if (i >= text.size() || text[i] != ',') return i;
  i = skip_blanks(text, i + 1);
  if (i >= text.size() || !is_quote(text[i])) return i;
  const auto [value_from, value_to, end] = map_value(text, i);
  if (value_to > value_from && !is_reference_value(text, value_from)) hidden.add(text, value_from, value_to);
  return end;
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (is_blank_or_tab(line.front()) || is_line_end(line.front()))) line.remove_prefix(1);
  while (!line.empty() && (is_blank_or_tab(line.back()) || is_line_end(line.back()))) line.remove_suffix(1);
  return line;
}

size_t indent_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && is_blank_or_tab(line[n])) ++n;
  return n;
}

// One line of a text: where it starts and ends (without its line break).
struct Line {
  size_t start;
  size_t end;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = line_end_at(text, start);
    lines.push_back({start, end});
    if (end == text.size()) break;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

// A YAML mapping line "key: value" (or "key:" alone), the key bare or quoted: the key's range and
// where the value starts (npos when the line is no mapping).
struct YamlEntry {
  std::string_view key;
  size_t value = std::string_view::npos;  // the first character after ":" and its blanks
};

YamlEntry yaml_entry(std::string_view text, const Line& line) {
  size_t i = skip_blanks(text, line.start);
  if (i < line.end && text[i] == '-' && i + 1 < line.end && is_blank_or_tab(text[i + 1])) i = skip_blanks(text, i + 1);
  if (i >= line.end || text[i] == '#') return {};
  const char quote = is_quote(text[i]) ? text[i] : 0;
  const size_t key_start = quote != 0 ? i + 1 : i;
  size_t key_end = key_start;
  if (quote != 0) {
    while (key_end < line.end && text[key_end] != quote) ++key_end;
    if (key_end >= line.end) return {};
    i = key_end + 1;
  } else {
    while (key_end < line.end && text[key_end] != ':' && !is_blank_or_tab(text[key_end])) ++key_end;
    i = key_end;
  }
  i = skip_blanks(text, i);
  if (i >= line.end || text[i] != ':' || key_end == key_start) return {};
  if (i + 1 < line.end && !is_blank_or_tab(text[i + 1])) return {};  // "http://", "a:b"
  return {text.substr(key_start, key_end - key_start), skip_blanks(text, i + 1)};
}

// The end of a YAML value's own text on its line: before a " #" comment and trailing blanks.
size_t yaml_value_end(std::string_view text, size_t from, size_t line_end) {
  size_t end = from;
  if (from < line_end && is_quote(text[from])) {
    const size_t close = text.substr(0, line_end).find(text[from], from + 1);
    return close == std::string_view::npos ? line_end : close + 1;
  }
  while (end < line_end && !(text[end] == '#' && end > from && is_blank_or_tab(text[end - 1]))) ++end;
  while (end > from && is_blank_or_tab(text[end - 1])) --end;
  return end;
}

// Hides a YAML value that starts at `from` on its line, with the lines of a block scalar ("|",
// ">") that belong to it (indented past `indent`). Returns the index of the last line it took.
size_t hide_yaml_value(std::string_view text, const std::vector<Line>& lines, size_t index, size_t from, size_t indent,
                       HiddenRanges& hidden) {
  const Line& line = lines[index];
  const size_t end = yaml_value_end(text, from, line.end);
  if (end <= from) return index;
  const std::string_view value = text.substr(from, end - from);
  if (value.front() == '|' || value.front() == '>') {
    size_t last = index;
    while (last + 1 < lines.size()) {
      const Line& next = lines[last + 1];
      const std::string_view body = text.substr(next.start, next.end - next.start);
      if (!trimmed(body).empty() && indent_of(body) <= indent) break;
      ++last;
    }
    if (last > index) {
      const size_t body_start = lines[index + 1].start + indent_of(text.substr(lines[index + 1].start));
      hidden.add(text, std::min(body_start, lines[last].end), lines[last].end);
    }
    return last;
  }
  if (value.front() == '{' || value.front() == '[') return index;  // a flow map is read as JSON is
  if (is_reference_value(text, from)) return index;
  hidden.add(text, from, end);
  return index;
}

// The YAML documents of a text ("---" lines part them) in which "kind: Secret" stands.
bool is_secret_kind(std::string_view text, size_t from, size_t to) {
  const std::string_view part = text.substr(from, to - from);
  for (size_t at = part.find("kind"); at != std::string_view::npos; at = part.find("kind", at + 1)) {
    size_t i = at + 4;
    if (i < part.size() && is_quote(part[i])) ++i;
    i = skip_blanks(part, i);
    if (i >= part.size() || part[i] != ':') continue;
    i = skip_blanks(part, i + 1);
    if (i < part.size() && is_quote(part[i])) ++i;
    if (part.substr(i, 6) == "Secret" && (i + 6 == part.size() || !is_word_char(part[i + 6]))) return true;
  }
  return false;
}

bool is_data_key(std::string_view key) { return key == "data" || key == "stringData"; }

// The documents of a YAML stream, by the lines that part them.
std::vector<std::pair<size_t, size_t>> yaml_documents(std::string_view text, const std::vector<Line>& lines) {
  std::vector<std::pair<size_t, size_t>> documents;
  size_t first = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string_view body = text.substr(lines[n].start, lines[n].end - lines[n].start);
    if (body.starts_with("---")) {
      if (n > first) documents.emplace_back(first, n);
      first = n + 1;
    }
  }
  if (first < lines.size()) documents.emplace_back(first, lines.size());
  return documents;
}

// What may follow "cookie" in the name of a map of cookies: "cookies", "cookie_jar", "cookieJar".
constexpr std::string_view kCookieMapNames[] = {"", "s", "jar", "_jar", "-jar", "dict", "_dict"};

// Words that end a value told in a sentence ("password set to X", "the password is X"): what
// follows them is the value.
constexpr std::string_view kToldWords[] = {
    " set to ",
    " changed to ",
    " reset to ",
    " updated to ",
    " is now ",
    " was set to ",
    " was reset to ",
    " was changed to ",
    " was updated to ",
    " is set to ",
    " has been set to ",
    " has been reset to ",
    " has been changed to ",
    " is ",
    " was ",
};

// Words before a password's name that tell its value right after it ("login with password X").
constexpr std::string_view kToldBefore[] = {"with ", "using ", "with the ", "using the ", "with a ", "use "};

// The names a comment gives a password by ("# pw X", "// pwd: X").
constexpr std::string_view kCommentNames[] = {"pw", "pwd", "pass", "passwd", "password"};

// The short names of a password that a colon and a blank label ("user: admin pass: X", "pwd: X").
constexpr std::string_view kShortLabels[] = {"pass:", "pwd:", "pw:", "pwd="};

// Words that go on a sentence about a password rather than tell its value ("the password is
// incorrect", "password set to expire", "login with password is disabled").
constexpr std::string_view kSentenceWords[] = {
    "is",
    "are",
    "was",
    "were",
    "be",
    "been",
    "being",
    "not",
    "never",
    "always",
    "also",
    "still",
    "now",
    "only",
    "too",
    "very",
    "required",
    "optional",
    "incorrect",
    "wrong",
    "invalid",
    "valid",
    "correct",
    "expired",
    "expire",
    "expires",
    "empty",
    "blank",
    "missing",
    "set",
    "stored",
    "hashed",
    "encrypted",
    "saved",
    "changed",
    "reset",
    "updated",
    "hidden",
    "shown",
    "visible",
    "needed",
    "mandatory",
    "weak",
    "strong",
    "secure",
    "insecure",
    "long",
    "short",
    "same",
    "different",
    "sent",
    "generated",
    "random",
    "unknown",
    "unchanged",
    "used",
    "ok",
    "fine",
    "good",
    "bad",
    "new",
    "old",
    "the",
    "a",
    "an",
    "your",
    "my",
    "our",
    "their",
    "his",
    "her",
    "its",
    "this",
    "that",
    "it",
    "in",
    "on",
    "at",
    "for",
    "to",
    "from",
    "with",
    "by",
    "of",
    "and",
    "or",
    "but",
    "as",
    "if",
    "kept",
    "managed",
    "rotated",
    "provided",
    "given",
    "configured",
    "defined",
    "specified",
    "displayed",
    "printed",
    "logged",
    "masked",
    "redacted",
    "disabled",
    "enabled",
    "allowed",
    "accepted",
    "rejected",
    "case-sensitive",
    "authentication",
    "login",
    "prompt",
    "field",
    "manager",
    "policy",
    "change",
    "expiry",
    "expiration",
};

// Other names of a secret before a told word ("the admin pw is X", "the PIN is 4821",
// "credentials are admin/X", "WiFi key: X"); a PIN only as digits.
struct ToldName {
  std::string_view words;
  bool digits;
};
constexpr ToldName kToldNames[] = {
    {"pw is", false},           {"pwd is", false},    {"pass is", false},  {"pin is", true},     {"pin code is", true},
    {"credentials are", false}, {"creds are", false}, {"login is", false}, {"wifi key:", false}, {"wi-fi key:", false},
    {"network key:", false},    {"pw was", false},    {"pwd was", false},  {"pass was", false},
};

// How a told value is judged.
enum class Told {
  kAny,          // whatever it reads like: "# pw X", "pwd: X"
  kUnlessPlain,  // only when it reads as no ordinary word: "# password reset flow" stays
  kUnlessCount,  // unless a setting or a count: "pass: X" goes, "tests pass: 3, fail: 0" stays
  kUnlessProse,  // unless a sentence goes on there: "the password is X" goes, "the password is incorrect" stays
};

// The end of an unquoted word told at `pos`, without the punctuation of the sentence after it.
size_t told_word_end(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && !is_blank_or_tab(text[end]) && !is_line_end(text[end])) ++end;
  while (end > pos && std::string_view(".,;!?:)").find(text[end - 1]) != std::string_view::npos) --end;
  return end;
}

// Hides the word at `pos` when it is a literal, as `how` judges it. Returns the word's end.
size_t hide_told_value(std::string_view text, size_t pos, Told how, HiddenRanges& hidden) {
  pos = skip_blanks(text, pos);
  size_t end = pos;
  if (pos < text.size() && is_quote(text[pos])) {
    const size_t close = text.find(text[pos], pos + 1);
    end = close == std::string_view::npos ? line_end_at(text, pos) : close + 1;
  } else if (const size_t quoted = typographic_quote_end(text, pos); quoted != std::string_view::npos) {
    end = quoted;
  } else {
    end = told_word_end(text, pos);
  }
  if (end <= pos || is_reference_value(text, pos) || is_marker_at(text, pos)) return std::max(end, pos);
  const std::string_view value = text.substr(pos, end - pos);
  // A sign in quotes ("if the password starts with '-'") tells what a password holds, not one.
  if (reads_as_path(value) || std::none_of(value.begin(), value.end(), is_ascii_alnum)) return end;
  switch (how) {
    case Told::kAny:
      break;
    case Told::kUnlessPlain:
      if (is_ordinary_value(value)) return end;
      break;
    case Told::kUnlessCount: {
      constexpr size_t kLongestCount = 3;
      const bool count = value.size() <= kLongestCount && std::all_of(value.begin(), value.end(), is_ascii_digit);
      if (count || is_setting_word(value)) return end;
      break;
    }
    case Told::kUnlessProse: {
      const std::string lower = ascii_lower(value);
      // A word of letters that another word follows goes on a sentence ("is case sensitive").
      size_t next = end;
      while (next < text.size() && is_blank_or_tab(text[next])) ++next;
      const bool letters =
          std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_alpha(c) || c == '-'; });
      if (letters && next > end && next < text.size() && is_ascii_alpha(text[next])) return end;
      if (one_of(lower, kSentenceWords) || is_setting_word(value) || is_code_value(text, pos) ||
          (is_ordinary_value(value) && reads_as_prose(text, pos))) {
        return end;
      }
      break;
    }
  }
  hidden.add(text, pos, end);
  return end;
}

// Whether the digits at `pos` are a long number standing alone ("pass 52861065"): six digits or
// more, a blank, a line end, punctuation or the end of the text after them.
bool long_number_at(std::string_view text, size_t pos) {
  constexpr size_t kShortestCode = 6;
  size_t end = pos;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  return end - pos >= kShortestCode && (end == text.size() || is_blank_or_tab(text[end]) || is_line_end(text[end]) ||
                                        std::string_view(".,;!)").find(text[end]) != std::string_view::npos);
}

}  // namespace

std::string redact_password_hashes(std::string_view text) {
  HiddenRanges hidden;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool boundary = i == 0 || !is_hash_char(text[i - 1]);
    // A hash may follow "=" ("password=$2y$..."), but not a letter, a digit or another "$".
    const bool dollar_boundary =
        i == 0 || !(is_ascii_alnum(text[i - 1]) || text[i - 1] == '$' || text[i - 1] == '.' || text[i - 1] == '/');
    if (c == '$' && dollar_boundary) {
      const size_t id_length = text.substr(i + 1, 17).find('$');
      const size_t id_end = id_length == std::string_view::npos ? id_length : i + 1 + id_length;
      if (id_end != std::string_view::npos) {
        const std::string_view id = text.substr(i + 1, id_end - i - 1);
        if (one_of(id, kCryptIds)) {
          const size_t end = hash_run_end(text, id_end + 1);
          const std::string_view body = text.substr(id_end + 1, end - id_end - 1);
          if (end - i >= kShortestHash && body.find('$') != std::string_view::npos && holds_hash_part(body)) {
            hidden.add(text, i, end);
          }
          // A "$" further on in the same run starts a part of this body, which holds no hash
          // when the whole does not: the run is read once.
          i = end;
          continue;
        }
      }
    } else if (c == '{' && boundary) {
      for (const std::string_view scheme : kBracedSchemes) {
        if (!starts_with_ascii_ci(text, i, ascii_lower(scheme))) continue;
        const size_t from = i + scheme.size();
        const size_t end = hash_run_end(text, from);
        if (end - from >= 12) {
          hidden.add(text, from, end);
          i = end;
        }
        break;
      }
    } else if (boundary && is_ascii_lower(c)) {
      for (const std::string_view hasher : kDjangoHashers) {
        if (text.substr(i, hasher.size()) != hasher) continue;
        const size_t end = hash_run_end(text, i + hasher.size());
        if (end - i >= 40) {
          hidden.add(text, i, end);
          i = end - 1;
        }
        break;
      }
    }
    ++i;
  }
  return hidden.applied(text);
}

std::string redact_cookie_jar_lines(std::string_view text) {
  HiddenRanges hidden;
  for (const Line& line : lines_of(text)) {
    std::array<size_t, 8> starts{};
    size_t fields = 1;
    starts[0] = line.start;
    for (size_t i = line.start; i < line.end && fields < starts.size(); ++i) {
      if (text[i] == '\t') starts[fields++] = i + 1;
    }
    if (fields != 7) continue;
    auto field = [&](size_t n) {
      const size_t end = n + 1 < fields ? starts[n + 1] - 1 : line.end;
      return text.substr(starts[n], end - starts[n]);
    };
    const auto flag = [](std::string_view f) { return f == "TRUE" || f == "FALSE"; };
    const std::string_view expiry = field(4);
    const bool number = !expiry.empty() && std::all_of(expiry.begin(), expiry.end(), is_ascii_digit);
    if (!flag(field(1)) || !flag(field(3)) || !number || field(5).empty()) continue;
    size_t to = line.end;
    while (to > starts[6] && is_blank_or_tab(text[to - 1])) --to;
    hidden.add(text, starts[6], to);
  }
  return hidden.applied(text);
}

std::string redact_cookie_maps(std::string_view text) {
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  size_t search = 0;
  while (true) {
    const size_t found = lower.find("cookie", search);
    if (found == std::string::npos) break;
    search = found + 6;
    size_t i = search;
    while (i < text.size() && (is_word_char(text[i]))) ++i;  // "cookies", "cookie_jar", "Cookies"
    const std::string_view rest = std::string_view(lower).substr(search, i - search);
    if (!one_of(rest, kCookieMapNames)) continue;
    if (std::string_view(lower).substr(i, 5) == ".set(") {  // "session.cookies.set('sid', '...')"
      search = hide_second_argument(text, i + 5, hidden);
      continue;
    }
    if (i < text.size() && is_quote(text[i])) ++i;
    i = skip_blanks(text, i);
    if (i >= text.size() || (text[i] != ':' && text[i] != '=' && text[i] != '(')) continue;
    i = skip_blanks(text, i + 1);
    // A map of cookies, a list of cookie objects ("cookies: [{\"name\": \"sid\", \"value\": ...}]"),
    // or a cookie object handed to a call ("driver.add_cookie({...})").
    if (i >= text.size() || (text[i] != '{' && text[i] != '[')) continue;
    // A session's cookie settings ("cookie: { secure: true, maxAge: 3600 }") are ordinary words
    // and numbers; a cookie's value is generated.
    search = hide_map_values(text, i, hidden, true);
  }
  return hidden.applied(text);
}

std::string redact_kubernetes_secret_data(std::string_view text) {
  HiddenRanges hidden;
  const std::vector<Line> lines = lines_of(text);
  for (const auto& [first, last] : yaml_documents(text, lines)) {
    const size_t from = lines[first].start;
    const size_t to = lines[last - 1].end;
    if (!is_secret_kind(text, from, to)) continue;
    // JSON, and YAML's flow maps: "\"data\": {...}", "data: {...}".
    for (const std::string_view key : {std::string_view("data"), std::string_view("stringData")}) {
      const std::string_view part = text.substr(0, to);
      for (size_t at = part.find(key, from); at != std::string_view::npos; at = part.find(key, at + 1)) {
        if (at > 0 && is_word_char(text[at - 1])) continue;
        size_t i = at + key.size();
        if (i < to && is_quote(text[i])) ++i;
        i = skip_blanks(text, i);
        if (i >= to || text[i] != ':') continue;
        i = skip_blanks(text, i + 1);
        if (i < to && text[i] == '{') at = std::max(at, hide_map_values(text.substr(0, to), i, hidden, false));
      }
    }
    // YAML's block maps: each "key: value" indented under "data:".
    for (size_t n = first; n < last; ++n) {
      const YamlEntry entry = yaml_entry(text, lines[n]);
      if (!is_data_key(entry.key) || entry.value < lines[n].end) continue;
      const size_t indent = indent_of(text.substr(lines[n].start, lines[n].end - lines[n].start));
      size_t m = n + 1;
      for (; m < last; ++m) {
        const std::string_view body = text.substr(lines[m].start, lines[m].end - lines[m].start);
        if (trimmed(body).empty() || trimmed(body).front() == '#') continue;
        if (indent_of(body) <= indent) break;
        const YamlEntry member = yaml_entry(text, lines[m]);
        if (member.value == std::string_view::npos || member.value >= lines[m].end) continue;
        m = hide_yaml_value(text, lines, m, member.value, indent_of(body), hidden);
      }
      n = m - 1;
    }
  }
  return hidden.applied(text);
}

std::string redact_secret_yaml_lists(std::string_view text) {
  HiddenRanges hidden;
  const std::vector<Line> lines = lines_of(text);
  for (size_t n = 0; n + 1 < lines.size(); ++n) {
    const YamlEntry entry = yaml_entry(text, lines[n]);
    if (entry.key.empty() || entry.value < lines[n].end || name_secrecy(entry.key) != NameSecrecy::kCertain) continue;
    const size_t indent = indent_of(text.substr(lines[n].start, lines[n].end - lines[n].start));
    const std::string lower_key = ascii_lower(entry.key);
    const bool lists_names = lower_key.ends_with("secrets") || lower_key.ends_with("credentials");
    size_t m = n + 1;
    for (; m < lines.size(); ++m) {
      const std::string_view body = text.substr(lines[m].start, lines[m].end - lines[m].start);
      const size_t at = indent_of(body);
      if (at < indent || at >= body.size() || body[at] != '-' ||
          (at + 1 < body.size() && !is_blank_or_tab(body[at + 1]))) {
        break;
      }
      const size_t from = skip_blanks(text, lines[m].start + at + 1);
      const size_t end = yaml_value_end(text, from, lines[m].end);
      const std::string_view item = text.substr(from, end - from);
      // A list of mappings ("imagePullSecrets:\n  - name: regcred") names its secrets; so may a
      // list of plain names under "secrets" ("- db_password" of a Compose file).
      const bool mapping = yaml_entry(text, lines[m]).value != std::string_view::npos;
      const bool names = lists_names && is_ordinary_value(item);
      if (end > from && !mapping && !names && !is_reference_value(text, from)) hidden.add(text, from, end);
    }
    n = m - 1;
  }
  return hidden.applied(text);
}

std::string redact_connection_string_pwd(std::string_view text) {
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  for (size_t at = lower.find("pwd"); at != std::string::npos; at = lower.find("pwd", at + 1)) {
    const size_t equals = skip_blanks(text, at + 3);
    if (equals >= text.size() || text[equals] != '=') continue;
    const char before = at > 0 ? text[at - 1] : ' ';
    if (is_word_char(before) || before == '$' || before == '.') continue;
    const size_t from = skip_blanks(text, equals + 1);
    size_t end = from;
    if (from < text.size() && text[from] == '{') {  // ODBC's braced value may hold ";"
      const size_t close = text.find('}', from);
      end = close == std::string_view::npos ? line_end_at(text, from) : close + 1;
    } else {
      while (end < text.size() && text[end] != ';' && !is_quote(text[end]) && !is_line_end(text[end]) &&
             !is_blank_or_tab(text[end])) {
        ++end;
      }
    }
    at = std::max(at, end > 0 ? end - 1 : at);  // a value is read once, whatever "pwd=" it holds
    const bool in_string = before == ';' || (end < text.size() && text[end] == ';');
    const bool path = from < text.size() && (text[from] == '/' || text[from] == '~');  // the shell's "PWD=/home/dev;"
    if (!in_string || path || end <= from || is_reference_value(text, from)) continue;
    hidden.add(text, from, end);
  }
  return hidden.applied(text);
}

// Whether the quoted printf format at `quote` names a secret before a "%s" it fills in.
bool formats_a_secret(std::string_view text, size_t quote) {
  constexpr size_t kLongestFormat = 256;
  if (quote >= text.size() || !is_quote(text[quote])) return false;
  const size_t close = text.substr(0, std::min(text.size(), quote + kLongestFormat)).find(text[quote], quote + 1);
  if (close == std::string_view::npos) return false;
  const std::string format = ascii_lower(text.substr(quote + 1, close - quote - 1));
  const size_t hole = format.find("%s");
  if (hole == std::string::npos) return false;
  const std::string_view before = std::string_view(format).substr(0, hole);
  return before.find("pass") != std::string_view::npos || before.find("secret") != std::string_view::npos ||
         before.find("token") != std::string_view::npos;
}

std::string redact_substituted_secret_files(std::string_view text) {
  HiddenRanges hidden;
  for (size_t at = text.find("<("); at != std::string_view::npos; at = text.find("<(", at + 2)) {
    // The option or name the file is handed to: the word glued before it or the word before it.
    size_t name_end = at;
    if (name_end > 0 && text[name_end - 1] == '=') --name_end;
    while (name_end > 0 && is_blank_or_tab(text[name_end - 1])) --name_end;
    size_t name_start = name_end;
    while (name_start > 0 && at - name_start < 64 &&
           (is_word_char(text[name_start - 1]) || text[name_start - 1] == '.')) {
      --name_start;
    }
    const std::string name = ascii_lower(text.substr(name_start, name_end - name_start));
    const bool secret = name.find("pass") != std::string::npos || name.find("secret") != std::string::npos ||
                        name.find("token") != std::string::npos || name.find("cred") != std::string::npos ||
                        name.find("key") != std::string::npos || name.find("pw") != std::string::npos;
    size_t i = skip_blanks(text, at + 2);
    // A format that names a secret before its "%s" ("printf '[client]\npassword=%s\n' X") says
    // what the file holds, whatever the option is called.
    if (!secret && !(text.substr(i, 7) == "printf " && formats_a_secret(text, skip_blanks(text, i + 7)))) continue;
    bool formatted = false;
    if (text.substr(i, 5) == "echo ") {
      i = skip_blanks(text, i + 5);
    } else if (text.substr(i, 7) == "printf ") {
      i = skip_blanks(text, i + 7);
      formatted = true;
    } else {
      continue;
    }
    // printf's format ("printf %s X", "printf '%s\\n' X") and echo's options ("echo -n X") go first.
    auto skip_word = [&text](size_t from) {
      size_t end = from;
      if (end < text.size() && is_quote(text[end])) {
        const size_t close = text.find(text[end], end + 1);
        end = close == std::string_view::npos ? text.size() : close + 1;
      }
      while (end < text.size() && !is_blank_or_tab(text[end]) && text[end] != ')' && !is_line_end(text[end])) ++end;
      return skip_blanks(text, end);
    };
    // A format that takes its values as arguments ("printf '[client]\npassword=%s\n' X"): the
    // arguments are the file's secrets.
    const auto takes_arguments = [&text](size_t quote) {
      const size_t close = text.find(text[quote], quote + 1);
      return close != std::string_view::npos && text.substr(quote, close - quote).find("%s") != std::string_view::npos;
    };
    if (formatted && i + 1 < text.size() &&
        (text[i] == '%' || (is_quote(text[i]) && (text[i + 1] == '%' || takes_arguments(i))))) {
      i = skip_word(i);
    }
    while (!formatted && i + 1 < text.size() && text[i] == '-' && is_ascii_alpha(text[i + 1])) i = skip_word(i);
    // A quoted text runs on over its lines ("printf 'user\npass\n'" read through its escapes).
    constexpr size_t kLongestFile = 1024;
    size_t close = i;
    char quote = 0;
    while (close < text.size() && close - i < kLongestFile &&
           (quote != 0 || (!is_line_end(text[close]) && text[close] != ')'))) {
      if (quote == 0 && is_quote(text[close])) {
        quote = text[close];
      } else if (text[close] == quote) {
        quote = 0;
      }
      ++close;
    }
    if (close > i && !is_reference_value(text, i)) hidden.add(text, i, close);
    at = std::max(at, close > 2 ? close - 2 : at);
  }
  return hidden.applied(text);
}

bool may_hold_secret_entry(std::string_view lower) {
  return lower.find("name") != std::string_view::npos && lower.find("value") != std::string_view::npos;
}

std::string redact_secret_entries(std::string_view text) {
  constexpr std::string_view kName = "name";
  constexpr std::string_view kValue = "value";
  constexpr size_t kReach = 160;  // how far after the name its value is looked for
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  // After a key: an optional closing quote, blanks, ":" or "=", blanks; where the value starts, or npos.
  auto after_key = [&text](size_t i) {
    if (i < text.size() && is_quote(text[i])) ++i;
    i = skip_blanks(text, i);
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::string_view::npos;
    return skip_blanks(text, i + 1);
  };
  for (size_t at = lower.find(kName); at != std::string::npos; at = lower.find(kName, at + 1)) {
    if ((at > 0 && is_word_char(text[at - 1])) ||
        (at + kName.size() < text.size() && is_word_char(text[at + kName.size()]))) {
      continue;
    }
    size_t name_start = after_key(at + kName.size());
    if (name_start == std::string_view::npos) continue;
    if (name_start < text.size() && is_quote(text[name_start])) ++name_start;
    size_t name_end = name_start;
    while (name_end < text.size() && name_end - name_start < 128 &&
           (is_word_char(text[name_end]) || text[name_end] == '.')) {
      ++name_end;
    }
    if (name_end == name_start ||
        name_secrecy(text.substr(name_start, name_end - name_start)) != NameSecrecy::kCertain) {
      continue;
    }
    // Its value: the "value" key that follows before another entry's name.
    const std::string_view ahead = std::string_view(lower).substr(0, std::min(text.size(), name_end + kReach));
    const size_t value = ahead.find(kValue, name_end);
    const size_t next_name = ahead.find(kName, name_end);
    if (value == std::string_view::npos || (next_name != std::string_view::npos && next_name < value) ||
        is_word_char(text[value - 1]) ||
        (value + kValue.size() < text.size() && is_word_char(text[value + kValue.size()]))) {
      continue;
    }
    const size_t from = after_key(value + kValue.size());
    if (from == std::string_view::npos || from >= text.size() || is_line_end(text[from]) ||
        is_reference_value(text, from) || is_code_value(text, from)) {
      continue;
    }
    size_t to = from;
    if (is_quote(text[from])) {
      const size_t close = text.find(text[from], from + 1);
      to = close == std::string_view::npos ? line_end_at(text, from) : close + 1;
    } else {
      while (to < text.size() && !is_value_delimiter(text[to])) ++to;
    }
    if (to > from && !reads_as_path(text.substr(from, to - from))) hidden.add(text, from, to);
    at = std::max(at, to);
  }
  return hidden.applied(text);
}

bool may_hold_told_password(std::string_view lower) {
  if (lower.find("pass") != std::string_view::npos || lower.find("pw") != std::string_view::npos) return true;
  return std::any_of(std::begin(kToldNames), std::end(kToldNames),
                     [&lower](const ToldName& told) { return lower.find(told.words) != std::string_view::npos; });
}

namespace {

// The values told after a word for password: "root password set to X", "the password is X",
// "pass 52861065".
void find_password_words(std::string_view text, std::string_view lower, std::vector<std::pair<size_t, Told>>& values) {
  for (size_t at = lower.find("pass"); at != std::string::npos; at = lower.find("pass", at + 1)) {
    if (at > 0 && is_ascii_alpha(text[at - 1])) continue;
    size_t end = at + 4;
    while (end < text.size() && is_ascii_alpha(text[end])) ++end;
    const std::string_view word = std::string_view(lower).substr(at, end - at);
    // "pass 52861065", "password 48213377": a long number right after the word.
    if ((word == "pass" || word == "password" || word == "passcode") && end + 1 < text.size() &&
        is_blank_or_tab(text[end]) && long_number_at(text, end + 1)) {
      values.emplace_back(end + 1, Told::kAny);
      continue;
    }
    const bool short_word = word == "pass";  // only "set the smtp pass to X" tells one
    if (word != "password" && word != "passwd" && word != "passphrase" && word != "passcode" && !short_word) continue;
    // "root password set to X", "the password is X".
    bool told = false;
    for (const std::string_view words : kToldWords) {
      if (short_word) break;
      if (std::string_view(lower).substr(end, words.size()) == words) {
        values.emplace_back(end + words.size(), Told::kUnlessProse);
        told = true;
        break;
      }
    }
    // "I changed the db password to X": " to " once the sentence has said the password changed.
    constexpr std::string_view kTo = " to ";
    constexpr size_t kChangeReach = 48;
    if (!told && std::string_view(lower).substr(end, kTo.size()) == kTo) {
      const size_t from = at > kChangeReach ? at - kChangeReach : 0;
      std::string_view before = std::string_view(lower).substr(from, at - from);
      if (const size_t line = before.find_last_of("\n\r"); line != std::string_view::npos)
        before.remove_prefix(line + 1);
      for (const std::string_view verb : {"chang", "set ", "reset", "updat"}) {
        if (before.find(verb) != std::string_view::npos) {
          values.emplace_back(end + kTo.size(), Told::kUnlessProse);
          told = true;
          break;
        }
      }
    }
    if (short_word) continue;
    // "password for the staging db is X": the told word a few words on, on the same line.
    constexpr std::string_view kFor = " for ";
    constexpr std::string_view kIs = " is ";
    constexpr size_t kForReach = 48;
    if (!told && std::string_view(lower).substr(end, kFor.size()) == kFor) {
      std::string_view ahead = std::string_view(lower).substr(end, kForReach);
      if (const size_t line = ahead.find_first_of("\n\r"); line != std::string_view::npos)
        ahead = ahead.substr(0, line);
      if (const size_t is = ahead.find(kIs); is != std::string_view::npos) {
        values.emplace_back(end + is + kIs.size(), Told::kUnlessProse);
        told = true;
      }
    }
    // "login with password X", "connect using the password X".
    if (!told && end < text.size() && is_blank_or_tab(text[end])) {
      for (const std::string_view before : kToldBefore) {
        if (at >= before.size() && std::string_view(lower).substr(at - before.size(), before.size()) == before &&
            (at == before.size() || !is_ascii_alpha(text[at - before.size() - 1]))) {
          values.emplace_back(end + 1, Told::kUnlessProse);
          break;
        }
      }
    }
  }
}

// The values after a told name: "the admin pw is X", "the PIN is 4821".
void find_told_names(std::string_view text, std::string_view lower, std::vector<std::pair<size_t, Told>>& values) {
  for (const ToldName& told : kToldNames) {
    for (size_t at = lower.find(told.words); at != std::string::npos; at = lower.find(told.words, at + 1)) {
      if (at > 0 && is_word_char(text[at - 1])) continue;
      size_t value = at + told.words.size();
      // A blank or a line end after the words: prose wrapped at its width goes on on the next line.
      if (value >= text.size() || (!is_blank_or_tab(text[value]) && !is_line_end(text[value]))) continue;
      if (text[value] == '\r') ++value;
      if (value < text.size() && text[value] == '\n') ++value;
      if (told.digits) {
        value = skip_blanks(text, value);
        size_t end = value;
        while (end < text.size() && is_ascii_digit(text[end])) ++end;
        if (end - value < 4 || end - value > 8 || (end < text.size() && is_ascii_alnum(text[end]))) continue;
      }
      // "the pass was successful": after "was" only what reads as a told value.
      if (told.words.ends_with(" was") && !is_value_shaped(text.substr(value, told_word_end(text, value) - value))) {
        continue;
      }
      values.emplace_back(value, Told::kUnlessProse);
    }
  }
}

// The values of a comment that opens with a password's name: "# pw X", "// pwd: X".
void find_comment_values(std::string_view text, std::string_view lower, std::vector<std::pair<size_t, Told>>& values) {
  for (size_t at = text.find_first_of("#/"); at != std::string_view::npos; at = text.find_first_of("#/", at + 1)) {
    size_t i = at + 1;
    if (text[at] == '/') {
      if (i >= text.size() || text[i] != '/') continue;
      ++i;
    }
    if (at > 0 && !is_blank_or_tab(text[at - 1]) && !is_line_end(text[at - 1])) continue;
    i = skip_blanks(text, i);
    size_t end = i;
    while (end < text.size() && is_ascii_alpha(text[end])) ++end;
    const std::string_view name = std::string_view(lower).substr(i, end - i);
    if (!one_of(name, kCommentNames)) continue;
    const bool assigned = end < text.size() && (text[end] == ':' || text[end] == '=');
    if (assigned) ++end;
    if (end >= text.size() || !is_blank_or_tab(text[end])) continue;
    // "pw" names nothing else; "# password reset flow" is a comment about one.
    values.emplace_back(end, assigned || name == "pw" ? Told::kAny : Told::kUnlessPlain);
  }
}

// The values after a short label: "user: admin pass: X", "pwd: X" (OpenSSL's "pass:X" is glued).
void find_short_labels(std::string_view text, std::string_view lower, std::vector<std::pair<size_t, Told>>& values) {
  for (const std::string_view label : kShortLabels) {
    for (size_t at = lower.find(label); at != std::string::npos; at = lower.find(label, at + 1)) {
      const size_t end = at + label.size();
      if (at > 0 && (is_word_char(text[at - 1]) || text[at - 1] == '$' || text[at - 1] == '.')) continue;
      // "pwd=" is glued to its value ("pwd=X"; the shell's "PWD=/home/dev" is a path and stays).
      if (end >= text.size() || (label.back() == ':' && !is_blank_or_tab(text[end]))) continue;
      values.emplace_back(end, Told::kUnlessCount);
      // The value is one word: a label inside it ("pwd=pwd=...") tells nothing more.
      size_t word_end = skip_blanks(text, end);
      while (word_end < text.size() && !is_blank_or_tab(text[word_end]) && !is_line_end(text[word_end])) ++word_end;
      at = std::max(at, word_end > 0 ? word_end - 1 : at);
    }
  }
}

}  // namespace

std::string redact_told_passwords(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::vector<std::pair<size_t, Told>> values;  // where a value starts, and how it is judged
  find_password_words(text, lower, values);
  find_told_names(text, lower, values);
  find_comment_values(text, lower, values);
  find_short_labels(text, lower, values);
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  HiddenRanges hidden;
  for (const auto& [pos, how] : values) hide_told_value(text, pos, how, hidden);
  return hidden.applied(text);
}

namespace {

// Whether the line [from, to) is a line of a key's base64 body: its alphabet alone, `shortest`
// characters or more.
bool is_base64_line(std::string_view text, size_t from, size_t to, size_t shortest) {
  if (to > from && text[to - 1] == '\r') --to;
  return to - from >= shortest &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to),
                     [](char c) { return is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; });
}

// Where the base64 lines right before the line that starts at `end_line` start; `end_line` when
// there are none. The last of them may be short; the others are a key's full width or near it.
size_t key_body_start(std::string_view text, size_t end_line) {
  constexpr size_t kShortestLastLine = 4;
  constexpr size_t kShortestLine = 40;
  size_t start = end_line;
  while (start > 0) {
    const size_t line_end = start - 1;  // the "\n" before the line at `start`
    const size_t newline = text.substr(0, line_end).rfind('\n');
    const size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    if (!is_base64_line(text, line_start, line_end, start == end_line ? kShortestLastLine : kShortestLine)) break;
    start = line_start;
  }
  return start;
}

}  // namespace

std::string redact_key_block_tails(std::string_view text) {
  constexpr std::string_view kEnd = "-----END ";
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t at = text.find(kEnd); at != std::string_view::npos; at = text.find(kEnd, at + kEnd.size())) {
    const size_t kind_size = text.substr(at + kEnd.size(), 64).find("-----");
    if (kind_size == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) continue;
    const size_t close = at + kEnd.size() + kind_size;
    const std::string_view kind = text.substr(at + kEnd.size(), close - at - kEnd.size());
    if (kind.find("KEY") == std::string_view::npos || kind.find("PUBLIC") != std::string_view::npos) continue;
    const size_t start = key_body_start(text, at);
    if (start == at || (!ranges.empty() && start < ranges.back().second)) continue;
    ranges.emplace_back(start, close + 5);
  }
  return replace_ranges(text, ranges, kPrivateKeyMarker);
}

}  // namespace velkor::redaction
