// The values after credential labels ("password: ...", "--token X", "Authorization: Bearer ..."),
// and generated-looking values a few words after a word that names a secret.
#include "redaction/labelled.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/literals.h"
#include "redaction/ranges.h"
#include "redaction/redaction.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// Authorization schemes kept in front of the hidden credential, the way "Bearer" always was.
constexpr std::string_view kAuthSchemes[] = {"bearer", "basic", "bot", "token"};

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

// Words after which a value is the id of what they name, not a secret.
constexpr std::string_view kIdentifiedThings[] = {
    "client", "user", "tenant", "account",  "request", "project", "org",      "organization", "app",
    "id",     "uuid", "device", "instance", "trace",   "order",   "customer", "workspace",    "subscription",
};

bool names_identified_thing(std::string_view lower_word) { return one_of(lower_word, kIdentifiedThings); }

}  // namespace

bool holds_secret_name_word(std::string_view lower) {
  return std::any_of(std::begin(kSecretNameQuickWords), std::end(kSecretNameQuickWords),
                     [&lower](std::string_view quick) { return lower.find(quick) != std::string_view::npos; });
}

std::string redact_tokens_near_secret_words(std::string_view text) {
  constexpr int kReach = 4;
  constexpr int kLongestAside = 6;
  HiddenRanges hidden;
  int reach = 0;
  int aside = 0;            // words left of an aside in brackets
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
    // An aside in brackets ("token API (scade il 30/03): X") does not count against the reach,
    // for a few words.
    const std::string_view raw = text.substr(i, end - i);
    if (reach > 0 && aside == 0 && raw.front() == '(' && raw.find(')') == std::string_view::npos) aside = kLongestAside;
    const bool in_aside = aside > 0;
    if (aside > 0) aside = raw.find(')') != std::string_view::npos ? 0 : aside - 1;
    // A field's label of its own ends the reach ("Signature Algorithm: sha256WithRSA..."): what
    // follows is its value. A word of a sentence before a colon ("token'ı da şu:") is none.
    const bool field_label = raw.back() == ':' && word.size() >= 4 && is_ascii_upper(word.front()) &&
                             std::all_of(word.begin(), word.end(), is_ascii_alpha);
    if (reach > 0 && !in_aside && field_label && name_secrecy(word) == NameSecrecy::kNone) reach = 0;
    if (reach > 0 && !in_aside) {
      --reach;
      // A value right after what it identifies ("token signature for client 8c1f...") is an id,
      // and one glued to a name of its own that names no secret ("trace_id=609c...") is that name's.
      const size_t own = word.find_first_of("=:");
      const bool named_other =
          own != std::string_view::npos && own > 0 &&
          std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(own),
                      [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }) &&
          name_secrecy(word.substr(0, own)) == NameSecrecy::kNone;
      if (!identifies && !named_other && is_token_shaped(word)) hidden.add(text, from, to);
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

namespace {

// Whether the label found at `found` stands as a label of its own: not inside a path, a longer
// name that names something else, or a longer word.
bool stands_as_label(std::string_view text, size_t found, size_t label_end) {
  // A label that runs on into a longer word ("tokens") is not a label: the cheap test comes first.
  if (label_end < text.size() && is_word_char(text[label_end])) return false;
  // A label inside a path ("/run/secrets/db_password:ro") names a file.
  size_t word_start = found;
  while (word_start > 0 && found - word_start < 128 &&
         (is_word_char(text[word_start - 1]) || text[word_start - 1] == '.')) {
    --word_start;
  }
  if (word_start > 0 && (text[word_start - 1] == '/' || text[word_start - 1] == '\\')) return false;
  // A longer name that names something else ("nextPageToken", a paging cursor) is no label.
  if (word_start < found && name_words(text.substr(word_start, label_end - word_start)).size() > 1 &&
      name_secrecy(text.substr(word_start, label_end - word_start)) == NameSecrecy::kNone) {
    return false;
  }
  return true;
}

// After the ":" or "=" at `i` that assigns a label its value: hides a value that needs no further
// reading (a prefixed literal, a bracketed value) and gives back where the search goes on, or
// gives back nothing with `i` moved to where the value starts. `search` is where it goes on when
// nothing is read.
std::optional<size_t> hide_assigned_literal(std::string_view text, size_t& i, bool authorization, size_t search,
                                            HiddenRanges& hidden) {
  const size_t separator = i;
  ++i;
  while (i < text.size() && is_blank_or_tab(text[i])) ++i;
  // "reset your password: click the link", "Token: the next lexical token": a sentence.
  if (text[separator] == ':' && i > separator + 1 && reads_as_prose(text, i)) return search;
  if (i < text.size() && text[i] == '=' && text[i - 1] == ':') ++i;  // ":="
  while (i < text.size() && is_blank_or_tab(text[i])) ++i;
  // A comment after blanks ("SESSION_SECRET=   # generate with openssl") leaves the value empty.
  if (i < text.size() && text[i] == '#' && i > separator + 1 && is_blank_or_tab(text[i - 1])) return search;
  // A name with a literal added to it: the literal is the value when it reads as one.
  if (const size_t end = hide_concatenated_literal(text, i, hidden); end != std::string_view::npos) {
    return std::max(search, end);
  }
  if (text[separator] == ':') {
    if (const size_t annotated = annotated_value_start(text, i); annotated != std::string_view::npos) i = annotated;
  }
  if (const size_t inner = wrapped_literal_start(text, i); inner != std::string_view::npos) i = inner;
  if (i < text.size() && text[i] == '(') {
    if (const size_t inner = grouped_literal_start(text, i); inner != std::string_view::npos) i = inner;
  }
  if (value_kind(text, i) == ValueKind::kNone) return std::max(search, code_word_end(text, i));
  if (const size_t prefix = literal_prefix_length(text, i); prefix > 0) {
    const auto [from, to] = prefixed_literal_text(text, i, prefix);
    if (!reads_as_path(text.substr(from, to - from)) && !is_reference_value(text, from)) hidden.add(text, from, to);
    return std::max(search, to);
  }
  if (!authorization && opens_bracket(text, i)) {
    bool code = false;
    const size_t end = bracketed_value_end(text, i, code);
    if (describes_a_field(text, i, end)) return i + 1;  // its members are read for their names
    if (!code) hidden.add(text, i, end);
    return end;
  }
  return std::nullopt;
}

// The range of the value at `i` after the label found at `found`: an authorization header's
// credential after its scheme, else the delimited value after an authorization scheme word
// ("token: Bearer X"), if any.
std::pair<size_t, size_t> label_value_range(std::string_view text, size_t found, size_t i, bool authorization_header) {
  if (authorization_header) return scheme_credential_range(text, i);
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
  return {i, delimited_value_end(text, i)};
}

constexpr std::string_view kWideCopulas[] = {"是", "为", "為", "は", "는", "은", "이", "が"};

// Hides the word after a copula when it reads as a told value; gives back where the search goes on.
size_t hide_told_label_word(std::string_view text, size_t from, size_t to, HiddenRanges& hidden) {
  const std::string_view word = text.substr(from, to - from);
  if (to > from && reads_as_told_value(word) && !is_reference_value(text, from)) {
    hidden.add(text, from, to);
  }
  return std::max(to, from + 1);
}

// Whether the value of a label without ":" or "=" stays, and where the search goes on then.
// Without them the label may be a word of a sentence ("password reset page", "token bucket",
// "docker secret ls", "grep 'api_key' src/"): the next word is its value only when it is no
// ordinary word, number, path or flag. After a flag ("--password X") it is one unless it is the
// next flag.
std::optional<size_t> unassigned_value_stays(std::string_view text, std::string_view label, size_t found,
                                             size_t value_start, size_t value_end) {
  // A dash that starts the word ("--token X", "-token X"); in "refresh-token" it joins a compound.
  const bool flag =
      found > 0 && text[found - 1] == '-' &&
      (found == 1 || text[found - 2] == '-' || is_blank_or_tab(text[found - 2]) || is_quote(text[found - 2]));
  // "--secret NAME VALUE", "--auth KIND HOST USER PASS": the command options pass reads them.
  if (flag && (label == "secret" || label == "auth") && found >= 2 && text[found - 2] == '-') {
    return found + label.size();
  }
  const std::string_view value = text.substr(value_start, value_end - value_start);
  // Words of another script go on a sentence ("API_TOKEN から読み込まれます").
  if (!flag && !value.empty() && static_cast<unsigned char>(value.front()) >= 0xC0) return value_end;
  // An operator ("token != x") or a variable ("--password \"$PW\"") is no value.
  const bool word = std::any_of(value.begin(), value.end(), [](char c) { return is_ascii_alnum(c); }) &&
                    !is_reference_value(text, value_start);
  if (!word || (flag ? value.front() == '-' : is_ordinary_value(value))) return value_end;
  return std::nullopt;
}

// Hides the value of the label found at `found`, if it has one; gives back where the search for
// the label goes on.
size_t hide_label_value_at(std::string_view text, std::string_view label, size_t found, HiddenRanges& hidden) {
  const bool authorization = label == "authorization" || label == "authentication";
  const size_t label_end = found + label.size();
  if (!stands_as_label(text, found, label_end)) return label_end;
  size_t i = label_end;
  if (i < text.size() && is_quote(text[i])) ++i;  // the closing quote of a quoted key
  const size_t blanks = i;
  while (i < text.size() && is_blank_or_tab(text[i])) ++i;
  // "::" is a path ("Token::Ident"), "==" and "=>" are operators, and a ":" glued to the word
  // after a blank is a bind parameter ("PASSWORD :pw"): no value is assigned.
  const bool bind_parameter = i > blanks && i + 1 < text.size() && text[i] == ':' && is_ascii_alpha(text[i + 1]);
  const bool assigned = i < text.size() && (text[i] == ':' || text[i] == '=') && !bind_parameter &&
                        !(i + 1 < text.size() && (text[i + 1] == text[i] || (text[i] == '=' && text[i + 1] == '>')));
  if (assigned) {
    if (const auto next = hide_assigned_literal(text, i, authorization, label_end, hidden)) return *next;
  } else if (found > 0 && is_ascii_alnum(text[found - 1])) {
    return label_end;  // the end of a longer word ("htpasswd", "chpasswd") with no value assigned
  } else if (i == blanks) {
    return label_end;  // glued to what follows ("secret/app", "token%20bucket"): no word of its own
  }
  auto [value_start, value_end] = label_value_range(text, found, i, assigned && authorization);
  // A copula of a language written without blanks between a label and its value ("AccessKey
  // Secret 是 vR7k...", "token は X"): the value is the word after it.
  if (!assigned && one_of(text.substr(value_start, value_end - value_start), kWideCopulas)) {
    size_t next = value_end;
    while (next < text.size() && is_blank_or_tab(text[next])) ++next;
    if (next > value_end && next < text.size()) {
      std::tie(value_start, value_end) = label_value_range(text, found, next, false);
      // The value ends where the sentence's own script comes back ("…1A，用完请…").
      size_t ascii_end = value_start;
      while (ascii_end < value_end && static_cast<unsigned char>(text[ascii_end]) < 0x80) ++ascii_end;
      return hide_told_label_word(text, value_start, ascii_end, hidden);
    }
  }
  if (value_end == value_start) return label_end;
  // A prompt's text closes after its label ("getpass(\"Database password: \")" as JSON escapes it).
  if (text[value_start] == '\\' && value_start + 2 < text.size() && is_quote(text[value_start + 1]) &&
      std::string_view("),];").find(text[value_start + 2]) != std::string_view::npos) {
    return value_end;
  }
  // A value that is already a marker (from a longer label such as "auth_token" before "token")
  // is left as it is instead of being wrapped a second time.
  const size_t marker_end = value_start + kRedactionMarker.size();
  if (text.substr(value_start, kRedactionMarker.size()) == kRedactionMarker &&
      (marker_end == text.size() || is_value_delimiter(text[marker_end]))) {
    return marker_end;
  }
  if (is_reference_value(text, value_start) ||                             // "Authorization: Bearer $TOKEN"
      reads_as_path(text.substr(value_start, value_end - value_start))) {  // "--from-file=password=./pw.txt"
    return value_end;
  }
  if (!assigned) {
    if (const auto next = unassigned_value_stays(text, label, found, value_start, value_end)) return *next;
  }
  // Words after an authentication's kind are a setting ("Authentication=Active Directory Managed
  // Identity;"), not a scheme and its credential.
  if (assigned && authorization && value_start > i &&
      is_ordinary_value(text.substr(value_start, value_end - value_start))) {
    size_t after = value_end;
    while (after < text.size() && is_blank_or_tab(text[after])) ++after;
    if (after < text.size() && is_ascii_alpha(text[after])) return value_end;
  }
  hidden.add(text, value_start, value_end);
  return value_end;
}

}  // namespace

std::string redact_label_value(std::string_view text, std::string_view label) {
  if (label.empty()) return std::string(text);
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  size_t found = lower.find(label);
  while (found != std::string::npos) found = lower.find(label, hide_label_value_at(text, label, found, hidden));
  return hidden.applied(text);
}

}  // namespace velkor::redaction
