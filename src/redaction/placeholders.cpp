// What is never a secret though it stands where one would: placeholders, masks, help lines'
// argument names, scheme words and public key material.
#include "redaction/placeholders.h"

#include <algorithm>
#include <string>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/foreign_labels.h"
#include "redaction/ranges.h"
#include "redaction/redaction.h"
#include "redaction/values.h"
#include "redaction/vendors.h"

namespace velkor::redaction {
namespace {

// How far around a range the question looks.
constexpr size_t kLookAround = 96;

bool is_quote_or_tick(char c) { return c == '"' || c == '\'' || c == '`'; }

// The range without the quotes around it, the punctuation after it and the line ends an escaped
// string ends with ("********\\n" in a notebook's output).
std::string_view bare_range(std::string_view text, size_t from, size_t to) {
  std::string_view value = text.substr(from, to - from);
  while (!value.empty() && is_quote_or_tick(value.front())) value.remove_prefix(1);
  const auto escaped_line_end = [&value] {
    return value.size() >= 2 && value[value.size() - 2] == '\\' &&
           (value.back() == 'n' || value.back() == 'r' || value.back() == 't');
  };
  while (!value.empty() &&
         (is_quote_or_tick(value.back()) || value.back() == ',' || value.back() == ';' || escaped_line_end())) {
    value.remove_suffix(escaped_line_end() ? 2 : 1);
  }
  return value;
}

// A run of one character, ASCII or not: "********", "••••••", "xxxxxxxx".
bool is_mask(std::string_view value) {
  if (value.empty()) return false;
  const auto lead = static_cast<unsigned char>(value.front());
  const size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // Two of a sign beyond ASCII ("██", "••") already say a value is hidden.
  if (value.size() % width != 0 || value.size() / width < (width > 1 ? 2 : 3)) return false;
  const std::string_view unit = value.substr(0, width);
  if (width == 1 && is_ascii_alnum(unit.front()) && ascii_lower(unit.front()) != 'x') return false;
  for (size_t i = width; i < value.size(); i += width) {
    if (value.substr(i, width) != unit) return false;
  }
  return true;
}

// Whether the text is a mask of at least `least` characters with at most its last four shown
// after it, an ellipsis between them or not ("****XP5M", "****...a9Qx", "xxxxxxxx").
bool is_mask_with_shown_tail(std::string_view text, size_t least) {
  for (const std::string_view ellipsis : {std::string_view("..."), std::string_view("\u2026")}) {
    const size_t at = text.find(ellipsis);
    if (at != std::string_view::npos && text.size() - at - ellipsis.size() <= 4 && at >= least &&
        is_mask(text.substr(0, at))) {
      return true;
    }
  }
  size_t shown = 0;
  while (shown < 4 && shown < text.size() && is_ascii_alnum(text[text.size() - 1 - shown]) &&
         text[text.size() - 1 - shown] != text.front()) {
    ++shown;
  }
  text.remove_suffix(shown);
  return text.size() >= least && is_mask(text);
}

// A credential whose body is masked: a known or vendor-style prefix, then a mask, and at most the
// last few characters shown ("sk_live_****************4242", "gho_************", "sk_test_xxxxxxxx",
// "sk_live_****...a9Qx").
bool is_masked_credential(std::string_view value) {
  const size_t cut = value.find_last_of("_-");
  if (cut != std::string_view::npos && cut <= 16 && cut + 1 < value.size() &&
      is_mask_with_shown_tail(value.substr(cut + 1), 3)) {
    return true;
  }
  const size_t prefix = known_prefix_length(value);
  return prefix > 0 && is_mask_with_shown_tail(value.substr(prefix), 3);  // "sk_test_..." too
}

// A mask of signs with the last few characters shown ("****************XP5M").
bool is_mask_with_tail(std::string_view value) {
  return !value.empty() && !is_ascii_alnum(value.front()) && is_mask_with_shown_tail(value, 6);
}

// A file to read the value from, as curl, HTTPie and vault take it: "@" and a path or a file's
// name with its extension ("@password.txt", "@/run/secrets/token", "@./body.json").
bool is_file_argument(std::string_view value) {
  if (value.size() < 3 || value.front() != '@') return false;
  const std::string_view file = value.substr(1);
  if (reads_as_path(file)) return true;
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file.size() - dot < 3 || file.size() - dot > 5) return false;
  return std::all_of(file.begin(), file.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }) &&
         std::all_of(file.begin() + static_cast<std::ptrdiff_t>(dot) + 1, file.end(), is_ascii_lower);
}

// A name and the path of a file that holds its value ("dbpass:/etc/credstore/app-dbpass", as
// systemd's LoadCredential= gives one).
bool is_name_and_path(std::string_view value) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = value.substr(0, colon);
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }) &&
         value.substr(colon + 1).starts_with('/') && reads_as_path(value.substr(colon + 1));
}

// A reference into a secret store: a scheme of letters, ":", and a path of ordinary segments,
// perhaps a "#field" ("vault:secret/data/prod/db#password", "ssm:/prod/db/password").
bool is_store_reference(std::string_view value) {
  const size_t colon = value.find(':');
  if (colon < 2 || colon > 16 || colon == std::string_view::npos) return false;
  const std::string_view scheme = value.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return is_ascii_lower(c) || c == '+' || c == '-'; })) {
    return false;
  }
  std::string_view path = value.substr(colon + 1);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (const size_t field = path.find('#'); field != std::string_view::npos) path = path.substr(0, field);
  return count_parts_if_all(path, '/', [](std::string_view segment) {
           return !segment.empty() && is_ordinary_value(segment) && !is_value_shaped(segment);
         }) >= 2;
}

// Words that stand for a value kept back or gone, alone where the value would be ("Şifre: gizli.",
// "csrf_token=deleted").
constexpr std::string_view kStandingMaskWords[] = {
    "deleted", "revoked", "expired", "hidden",     "redacted", "masked", "gizli",  "versteckt", "verborgen", "caché",
    "masqué",  "oculto",  "oculta",  "nascosto",   "nascosta", "ukryte", "skryté", "скрыто",    "скрыт",     "隐藏",
    "已隐藏",  "非表示",  "숨김",    "piilotettu", "dold",     "skjult", "ascuns", "rejtett"};

// A size or a span of time: a number and its unit ("24 bytes", "0 bytes", "90 days", "15m").
bool is_quantity(std::string_view value) {
  constexpr std::string_view kUnits[] = {
      "b",       "byte", "bytes", "kb",  "kib",     "mb", "mib",   "gb", "gib",  "chars", "characters", "s",    "sec",
      "seconds", "ms",   "m",     "min", "minutes", "h",  "hours", "d",  "days", "weeks", "months",     "years"};
  size_t digits = 0;
  while (digits < value.size() && is_ascii_digit(value[digits])) ++digits;
  if (digits == 0 || digits > 12) return false;
  std::string_view unit = value.substr(digits);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  return one_of(std::string_view(ascii_lower(unit)), kUnits);
}

// A key binding in angle-bracket notation, as editors write one ("<leader>ff", "<C-S-p>").
bool is_key_binding(std::string_view value) {
  constexpr size_t kLongestTail = 4;
  if (value.size() < 3 || value.front() != '<') return false;
  const size_t close = value.find('>');
  if (close == std::string_view::npos || close < 2 || value.size() - close - 1 > kLongestTail) return false;
  const std::string_view name = value.substr(1, close - 1);
  const std::string_view tail = value.substr(close + 1);
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }) &&
         std::all_of(tail.begin(), tail.end(), is_ascii_alnum);
}

// A version constraint of a package ("<=8.5.1", ">=2.0", "^1.4.2", "~3.1").
bool is_version_constraint(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && i < 2 && std::string_view("<>=^~!").find(value[i]) != std::string_view::npos) ++i;
  const std::string_view version = value.substr(i);
  return i > 0 && !version.empty() && is_ascii_digit(version.front()) &&
         std::all_of(version.begin(), version.end(), [](char c) { return is_ascii_digit(c) || c == '.' || c == '*'; });
}

// Hex of bytes that count up one by one, as test vectors write a key or a nonce
// ("000102030405060708090a0b0c0d0e0f...").
bool is_counting_bytes(std::string_view value) {
  constexpr size_t kFewestBytes = 8;
  if (value.size() < kFewestBytes * 2 || value.size() % 2 != 0) return false;
  int previous = -1;
  for (size_t i = 0; i < value.size(); i += 2) {
    if (!is_ascii_hex_digit(value[i]) || !is_ascii_hex_digit(value[i + 1])) return false;
    const int byte = std::stoi(std::string(value.substr(i, 2)), nullptr, 16);
    if (previous >= 0 && byte != previous + 1) return false;
    previous = byte;
  }
  return true;
}

// Words that send the reader elsewhere for the value ("Пароль: см. KeePass", "Passwort: siehe
// Tresor"): where it is, not what it is.
constexpr std::string_view kPointingWords[] = {"see", "siehe", "voir",  "ver",  "vedi", "zie",  "zobacz", "viz",
                                               "см.", "см",    "lihat", "bkz.", "cf.",  "vgl.", "参照",   "见"};

// A count of some of a whole, as servers log them ("auth=0/1", "commands=2/3").
bool is_count_of_whole(std::string_view value) {
  constexpr size_t kLongestCount = 9;
  return value.size() <= kLongestCount && count_parts_if_all(value, '/', [](std::string_view part) {
                                            return !part.empty() &&
                                                   std::all_of(part.begin(), part.end(), is_ascii_digit);
                                          }) == 2;
}

// The words a bracketed mask says ("(sensitive value)", "[hidden]", "<redacted>", "(not set)").
constexpr std::string_view kMaskWords[] = {"sensitive", "hidden",  "redacted", "masked", "not set",
                                           "omitted",   "removed", "secret",   "none",   "empty"};

// Whether the bracket that opens at `open` (or the one around `from`) holds a few words of letters
// that say a value is kept back.
bool is_bracketed_mask(std::string_view text, size_t from, size_t to) {
  size_t open = from;
  const size_t low = from > 24 ? from - 24 : 0;
  while (open > low && text[open] != '(' && text[open] != '[' && text[open] != '<' && text[open] != '\n') --open;
  if (text[open] != '(' && text[open] != '[' && text[open] != '<') return false;
  const char close = text[open] == '(' ? ')' : text[open] == '[' ? ']' : '>';
  const size_t end = text.substr(0, std::min(text.size(), to + kLookAround)).find(close, open);
  if (end == std::string_view::npos || end + 1 < to || end - open > 32) return false;
  const std::string inner = ascii_lower(text.substr(open + 1, end - open - 1));
  if (!std::all_of(inner.begin(), inner.end(), [](char c) { return is_ascii_alpha(c) || c == ' ' || c == '-'; })) {
    return false;
  }
  // A note of words in brackets ("(set in the vault)", "[ask ops]") tells where the value is.
  if (!inner.empty() && inner.front() != ' ' && inner.find(' ') != std::string::npos) return true;
  return std::any_of(std::begin(kMaskWords), std::end(kMaskWords),
                     [&inner](std::string_view word) { return inner.find(word) != std::string::npos; });
}

// A mask in brackets as the range itself, quotes aside ("'[REDACTED]'", "\"(hidden)\"").
// A value that opens with one counts too: what follows a masked part is no more than what a log
// shows around it ("Credential=<redacted>/20240305/eu-west-1/s3/aws4_request").
bool is_bracketed_mask_value(std::string_view value) {
  if (value.size() < 3) return false;
  if (const size_t equals = value.find('=');
      equals != std::string_view::npos && equals + 1 < value.size() &&
      std::string_view("([<").find(value[equals + 1]) != std::string_view::npos) {
    value.remove_prefix(equals + 1);  // "Credential=<redacted>..."
  }
  const char open = value.front();
  const char close = open == '(' ? ')' : open == '[' ? ']' : open == '<' ? '>' : 0;
  const size_t end = close == 0 ? std::string_view::npos : value.find(close);
  if (end == std::string_view::npos) return false;
  return is_bracketed_mask(value, 1, end);
}

// A value that names what it stands for instead of being it: a secret's own word ("password",
// "PASSWORD", "secret"), an upper-case name of one ("DB_PASSWORD", "API_KEY"), or the word for
// password in some language as a caption ("Passwort", "Mot de passe", "パスワード", "Hasło").
bool names_itself(std::string_view value) {
  if (value.size() > 40) return false;
  const std::string lower = ascii_lower(value);
  const std::vector<std::string> words = name_words(value);
  const bool upper_name = std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_upper(c) || c == '_'; });
  if (words.size() == 1 && lower == words.front() && name_secrecy(value) == NameSecrecy::kCertain &&
      (upper_name || std::all_of(value.begin(), value.end(), is_ascii_lower))) {
    return lower.size() <= 10;  // "password", not "mysecretpassword"
  }
  if (upper_name && words.size() <= 3 && name_secrecy(value) == NameSecrecy::kCertain) return true;
  // A secret's name in a store's own spelling ("db-password", "stripe_api_key"): lower-case
  // words alone, the last one naming a secret.
  // A variable of code named for the secret it holds ("dbPassword", "apiToken").
  const bool camel = words.size() >= 2 && words.size() <= 4 && is_ascii_lower(value.front()) &&
                     std::all_of(value.begin(), value.end(), is_ascii_alpha) &&
                     std::any_of(value.begin(), value.end(), is_ascii_upper);
  constexpr std::string_view kWholeSecretWords[] = {"password", "passwd", "passphrase", "token", "secret", "key"};
  // A variable named "key" or "secret" handed on ("IssuerSigningKey = key,").
  if (one_of(std::string_view(value), kWholeSecretWords)) return true;
  if (camel && name_secrecy(value) == NameSecrecy::kCertain &&
      one_of(std::string_view(words.back()), kWholeSecretWords)) {
    return true;
  }
  const bool lower_name =
      std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_lower(c) || c == '-' || c == '_'; });
  if (lower_name && words.size() >= 2 && words.size() <= 4 && name_secrecy(value) == NameSecrecy::kCertain) return true;
  const std::string_view trimmed = std::string_view(lower).substr(0, lower.find_last_not_of(":?") + 1);
  const auto captions = [&trimmed](std::span<const std::string_view> labels) {
    return std::any_of(labels.begin(), labels.end(), [&trimmed](std::string_view label) {
      if (!trimmed.starts_with(label)) return false;
      const std::string_view tail = trimmed.substr(label.size());
      // An inflection of the label's word ("hasło", "пароль"), letters alone.
      return tail.size() <= 4 && std::all_of(tail.begin(), tail.end(), [](char c) {
               return is_ascii_alpha(c) || static_cast<unsigned char>(c) >= 0x80;
             });
    });
  };
  return captions(detail::clause_labels()) || captions(detail::foreign_labels()) || captions(kRedactionLabels);
}

// Whether the range lies in a template hole: "<...>" of words, "${...}", "$(...)", "{{...}}",
// "%NAME%", on its own line.
// "{name}" of a format string or an f-string: one identifier in single braces.
bool is_format_hole(std::string_view value) {
  return value.size() > 2 && value.front() == '{' && value.back() == '}' && !is_ascii_digit(value[1]) &&
         std::all_of(value.begin() + 1, value.end() - 1,
                     [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.'; });
}

// A name between two of one sign, as build and release tools mark what they fill in: Maven's
// "@db.password@", Azure's and Octopus's "#{ClientSecret}#", replace tokens' "__ApiKey__", Nagios's
// "$USER3$".
bool is_marked_name(std::string_view value) {
  if (value.starts_with("#{") && (value.ends_with("}") || value.ends_with("}#"))) {
    value = value.substr(2, value.size() - (value.ends_with("}#") ? 4 : 3));
  } else if (value.size() > 4 && value.starts_with("__") && value.ends_with("__")) {
    value = value.substr(2, value.size() - 4);
  } else if (value.size() > 2 && (value.front() == '@' || value.front() == '$') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  } else {
    return false;
  }
  return !value.empty() && (is_ascii_alpha(value.front()) || value.front() == '_') &&
         std::all_of(value.begin(), value.end(), [](char c) {
           return is_ascii_alnum(c) || std::string_view("_.-").find(c) != std::string_view::npos;
         });
}

bool is_template_hole(std::string_view value) {
  if (is_format_hole(value) || is_marked_name(value)) return true;
  const bool percent =
      value.size() > 2 && value.front() == '%' && value.back() == '%' &&
      std::all_of(value.begin() + 1, value.end() - 1, [](char c) { return is_ascii_alnum(c) || c == '_'; });
  return percent || (value.starts_with("${") && value.ends_with('}')) ||
         (value.starts_with("$(") && value.ends_with(')')) || (value.starts_with("{{") && value.ends_with("}}")) ||
         (value.size() > 2 && value.front() == '<' && value.back() == '>' &&
          value.find_first_of("<>=\"/", 1) == value.size() - 1);
}

bool is_in_template_hole(std::string_view text, size_t from, size_t to) {
  struct Hole {
    std::string_view open;
    std::string_view close;
  };
  constexpr Hole kHoles[] = {{"${", "}"}, {"$(", ")"}, {"{{", "}}"}, {"<", ">"}, {"#{", "}"}};
  const size_t low = from > kLookAround ? from - kLookAround : 0;
  for (const Hole& hole : kHoles) {
    // The opening nearest before the range's end, with no line end between.
    const size_t open = text.substr(low, to - low).rfind(hole.open);
    if (open == std::string_view::npos) continue;
    const size_t at = low + open;
    if (at > from + 1 && !(at < to && at >= from)) continue;
    if (text.substr(at, to - at).find('\n') != std::string_view::npos) continue;
    // Looked for no further than a hole's reach, so that many ranges cost one walk over the text.
    const std::string_view near = text.substr(0, std::min(text.size(), to + kLookAround));
    const size_t close = near.find(hole.close, std::max(at + hole.open.size(), from + 1));
    if (close == std::string_view::npos || close + hole.close.size() < to || close - at > kLookAround) continue;
    const std::string_view inner = text.substr(at + hole.open.size(), close - at - hole.open.size());
    if (inner.empty() || inner.find('\n') != std::string_view::npos) continue;
    // A range inside a string literal of an interpolation's code is a value that code uses
    // ("${btoa('user:X')}"), not the placeholder the hole stands for; a template's lookups
    // ("{{ lookup('hashi_vault', 'secret=kv/data/db') }}") name where values are kept.
    if (hole.open.front() == '$' && from > at + hole.open.size()) {
      // A word of the command a substitution runs ("$(bw unlock X)") is that command's.
      if (hole.open == "$(") continue;
      const std::string_view lead = text.substr(at + hole.open.size(), from - at - hole.open.size());
      const auto quotes = std::count_if(lead.begin(), lead.end(), [](char c) { return c == '\'' || c == '"'; });
      if (quotes % 2 == 1) continue;
    }
    if (hole.open == "<") {
      // "<your token>": words, not markup or a comparison.
      const bool words = std::all_of(inner.begin(), inner.end(), [](char c) {
        return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == ' ';
      });
      if (!words) continue;
    }
    return true;
  }
  return false;
}

// "$TOKEN", "$db_password": a shell variable.
bool is_variable(std::string_view value) {
  return value.size() > 1 && value.front() == '$' &&
         std::all_of(value.begin() + 1, value.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

// Words that stand for a value to be filled in.
constexpr std::string_view kPlaceholderWords[] = {"changeme",  "change_me",   "change-me",   "replace_me",
                                                  "replaceme", "replace-me",  "placeholder", "your_token",
                                                  "yourtoken", "insert_here", "tbd",         "todo"};

bool is_placeholder_word(std::string_view value) {
  const std::string lower = ascii_lower(value);
  if (std::find(std::begin(kPlaceholderWords), std::end(kPlaceholderWords), lower) != std::end(kPlaceholderWords)) {
    return true;
  }
  const bool your = lower.size() > 5 && lower.starts_with("your") && (lower[4] == '_' || lower[4] == '-');
  const bool here = lower.size() > 5 && (lower.ends_with("_here") || lower.ends_with("-here"));
  return your || here;
}

// The names of password managers and secret stores, where a sentence says a secret is kept
// ("das Passwort liegt in 1Password", "パスワードは1Passwordの…"): the place, not the value.
constexpr std::string_view kSecretStoreNames[] = {
    "1password",  "lastpass", "keepass",        "keepassx",      "keepassxc",    "bitwarden", "vaultwarden",
    "dashlane",   "nordpass", "passbolt",       "enpass",        "roboform",     "keychain",  "gopass",
    "protonpass", "keyvault", "secretsmanager", "secretmanager", "passwordstate"};

bool is_secret_store_name(std::string_view value) {
  const std::string lower = ascii_lower(value);
  return std::find(std::begin(kSecretStoreNames), std::end(kSecretStoreNames), lower) != std::end(kSecretStoreNames);
}

// The words of an authorization scheme, which name no credential by themselves.
constexpr std::string_view kSchemeWords[] = {"bearer", "basic", "digest", "negotiate", "ntlm", "token"};

// Public key material by its prefix: an age recipient, an OpenSSH public key's type or blob, a
// Nostr public key.
bool has_public_key_prefix(std::string_view value) {
  constexpr std::string_view kPrefixes[] = {
      "age1",           "npub1",   "ssh-ed25519",          "ssh-rsa",         "ecdsa-sha2-",
      "sk-ssh-ed25519", "ssh-dss", "AAAAC3NzaC1lZDI1NTE5", "AAAAB3NzaC1yc2E", "AAAAE2VjZHNhLXNoYTI"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&value](std::string_view prefix) { return value.starts_with(prefix); });
}

// Whether the range follows a public key's label on its line ("PublicKey = ", "\"public_key\": ",
// "public key: ", "pubkey ") or its type word ("ssh-ed25519 ").
bool follows_public_key_label(std::string_view text, size_t from) {
  const size_t low = from > kLookAround ? from - kLookAround : 0;
  std::string_view before = text.substr(low, from - low);
  if (const size_t line = before.rfind('\n'); line != std::string_view::npos) before.remove_prefix(line + 1);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t' || before.back() == ':' ||
                             before.back() == '=' || is_quote_or_tick(before.back()))) {
    before.remove_suffix(1);
  }
  std::string folded;
  for (const char c : before) {
    if (is_ascii_alnum(c)) folded += ascii_lower(c);
  }
  for (const std::string_view label : {"publickey", "pubkey", "publickeys", "publickeypem", "publickeybase64"}) {
    if (folded.ends_with(label)) return true;
  }
  size_t word = before.size();
  while (word > 0 && before[word - 1] != ' ' && before[word - 1] != '\t') --word;
  return has_public_key_prefix(before.substr(word));
}

// Whether an upper-case word after an option is the name of its argument in a help or usage line:
// "--token TOKEN", "-p PASSWORD, --password PASSWORD", "--client-secret SECRET   the secret".
bool is_help_argument(std::string_view text, size_t from, size_t to, std::string_view value) {
  while (value.ends_with(']')) value.remove_suffix(1);
  const bool bracketed = from > 0 && (text[from - 1] == '=' || text[from - 1] == '[') &&
                         text.substr(from > 2 ? from - 2 : 0, 2).find('[') != std::string_view::npos;
  if (!bracketed && (value.empty() || value.size() > 24 || !std::all_of(value.begin(), value.end(), [](char c) {
                       return is_ascii_upper(c) || c == '_' || c == '-';
                     }))) {
    return false;
  }
  // An option right before it: "--name " or "--name=" or "-x ".
  size_t i = from;
  while (i > 0 && (text[i - 1] == '=' || text[i - 1] == '[')) --i;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  size_t word = i;
  while (word > 0 && text[word - 1] != ' ' && text[word - 1] != '\t' && text[word - 1] != '\n') --word;
  // A usage line brackets an optional option with its argument: "[--api-key KEY]".
  while (word < i && (text[word] == '[' || text[word] == '(')) ++word;
  if (word == i || text[word] != '-') return false;
  if (bracketed) return true;
  // Then the end of the line, a "," or "]", or a description two blanks on.
  size_t after = to;
  if (after < text.size() && (text[after] == ']' || text[after] == ',')) return true;
  size_t blanks = 0;
  while (after < text.size() && text[after] == ' ') {
    ++after;
    ++blanks;
  }
  return after >= text.size() || text[after] == '\n' || text[after] == '\r' || blanks >= 2;
}

// The first word of an option's description in a help text, two or more blanks after an option
// that takes no argument, on a line of options alone up to it: "  -W, --password     force
// password prompt". A word of letters in a sentence of a few more words, where a value given on a
// command line stands alone.
bool is_help_description(std::string_view text, size_t from, size_t to) {
  size_t gap = from;
  while (gap > 0 && text[gap - 1] == ' ') --gap;
  if (from - gap < 2 || gap == 0) return false;
  size_t line = gap;
  while (line > 0 && text[line - 1] != '\n') --line;
  // Options alone before it: "-W," "--password", indentation.
  bool option = false;
  for (size_t at = line; at < gap;) {
    while (at < gap && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at == gap) break;
    if (text[at] != '-') return false;
    option = true;
    while (at < gap && text[at] != ' ' && text[at] != '\t') ++at;
  }
  if (!option) return false;
  const std::string_view value = text.substr(from, to - from);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_alpha(c); })) {
    return false;
  }
  size_t end = text.find('\n', to);
  const std::string_view rest = text.substr(to, end == std::string_view::npos ? std::string_view::npos : end - to);
  return std::count(rest.begin(), rest.end(), ' ') >= 2 && rest.find('\\') == std::string_view::npos;
}

// An attribute's name and its "=" before its quoted value ("minlength=\"12\""), which a label
// inside the attribute before it ("autocomplete=\"current-password\"") would take for its value.
bool is_attribute_name(std::string_view text, size_t from, size_t to) {
  if (to - from < 2 || to >= text.size() || text[to - 1] != '=' || !is_quote(text[to])) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(to - 1),
                     [](char c) { return is_ascii_alpha(c) || c == '-' || c == '_' || c == ':'; });
}

// A segment of a key path after a secret's word between colons ("rate:api_key:tenant-42",
// "SCAN 0 MATCH sess:token:*"), as Redis and caches name their keys: a name, not a value.
bool is_key_path_segment(std::string_view text, size_t from) {
  if (from < 3 || text[from - 1] != ':') return false;
  size_t word = from - 1;
  while (word > 0 && is_word_char(text[word - 1])) --word;
  return word >= 2 && word < from - 1 && text[word - 1] == ':' && is_word_char(text[word - 2]) &&
         name_secrecy(text.substr(word, from - 1 - word)) == NameSecrecy::kCertain;
}

// A key of a store written as a path of segments (Redis's "token:user:48213", "user:*"): three
// segments or more, or two with a wildcard, each a word, a number or a wildcard ("deploy:sunflower"
// is a user and a password).
bool is_key_path(std::string_view value) {
  const size_t colons = static_cast<size_t>(std::count(value.begin(), value.end(), ':'));
  if (colons == 0 || (colons == 1 && value.find('*') == std::string_view::npos)) return false;
  // A word, a number or a name of both ("tenant-77"), but nothing that reads as a told value.
  return count_parts_if_all(value, ':', [](std::string_view segment) {
           return segment == "*" || (!segment.empty() && !is_value_shaped(segment) &&
                                     std::all_of(segment.begin(), segment.end(),
                                                 [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }));
         }) > 0;
}

// A JSON Web Token's header alone, with no payload or signature after it: base64url of a JSON
// object that names its algorithm ("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9" is {"alg":"HS256",...}).
bool is_token_header_alone(std::string_view value) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  constexpr size_t kMostRead = 96;
  while (!value.empty() && std::string_view(".,;:)").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);  // the sentence's punctuation after it
  }
  if (!value.starts_with("eyJ") || value.find('.') != std::string_view::npos) return false;
  std::string decoded;
  unsigned bits = 0;
  int count = 0;
  for (const char c : value.substr(0, kMostRead)) {
    const size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return false;
    bits = ((bits << 6) | static_cast<unsigned>(digit)) & 0xFFFFu;
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFFu);
    }
  }
  return decoded.starts_with("{\"") && decoded.find("\"alg\"") != std::string::npos;
}

// A flow list of names, as YAML writes one ("secrets: [pg_pw, api_key]" lists the secrets a
// service gets by their names): lower-case identifiers between brackets.
bool is_list_of_names(std::string_view value) {
  if (value.size() < 3 || value.front() != '[' || value.back() != ']') return false;
  return count_parts_if_all(value.substr(1, value.size() - 2), ',', [](std::string_view item) {
           while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
           while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
           return !item.empty() && is_ascii_lower(item.front()) && std::all_of(item.begin(), item.end(), [](char c) {
             return is_ascii_lower(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '.';
           });
         }) > 0;
}

// A key's fingerprint as ssh prints it: "SHA256:" and 43 characters of base64 without padding, or
// "MD5:" and sixteen pairs of hex between colons.
bool is_key_fingerprint(std::string_view value) {
  constexpr size_t kSha256Base64 = 43;
  constexpr size_t kMd5Pairs = 16;
  if (value.starts_with("SHA256:")) {
    const std::string_view body = value.substr(7);
    return body.size() == kSha256Base64 &&
           std::all_of(body.begin(), body.end(), [](char c) { return is_ascii_alnum(c) || c == '+' || c == '/'; });
  }
  if (value.starts_with("MD5:")) {
    return count_parts_if_all(value.substr(4), ':', [](std::string_view pair) {
             return pair.size() == 2 && std::all_of(pair.begin(), pair.end(), is_ascii_hex_digit);
           }) == kMd5Pairs;
  }
  return false;
}

// A content digest: an algorithm's name and its hex ("sha256:9b2f...", as an image's digest).
bool is_content_digest(std::string_view value) {
  for (const std::string_view algorithm : {"sha256:", "sha512:", "sha1:", "sha384:"}) {
    if (!value.starts_with(algorithm)) continue;
    const std::string_view hex = value.substr(algorithm.size());
    return hex.size() >= 40 &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

// The test named on a test runner's verdict line ("--- PASS: TestLogin (0.01s)", "--- FAIL:"),
// where "PASS" reads as a secret's upper-case name.
bool follows_test_verdict(std::string_view text, size_t from) {
  for (const std::string_view verdict : {"--- PASS: ", "--- FAIL: ", "--- SKIP: "}) {
    if (from >= verdict.size() && text.substr(from - verdict.size(), verdict.size()) == verdict) return true;
  }
  return false;
}

// Whether what stands around the range says it is none: a digest's hex, a key path's rest, a
// count before its unit, a mask right after a credential's name, a part of sops ciphertext.
bool context_says_none(std::string_view text, size_t from, size_t to, std::string_view value) {
  if (is_attribute_name(text, from, to) || is_key_path_segment(text, from) || follows_test_verdict(text, from) ||
      is_help_description(text, from, to)) {
    return true;
  }
  // The rest of a key path after its first segment ("token:" of "token:user:48213").
  if (from >= 2 && text[from - 1] == ':') {
    size_t word = from - 1;
    while (word > 0 && from - word < 64 && (is_word_char(text[word - 1]) || text[word - 1] == ':')) --word;
    if (word < from - 1 && is_key_path(bare_range(text, word, to))) return true;
  }
  // The hex of a digest hidden alone ("@sha256:[hex]").
  if (from >= 7 && is_content_digest(text.substr(from - 7, std::min<size_t>(to - from + 7, 256)))) return true;
  // A name whose value a mask stands for right after it ("Credential=<redacted>/20240305/...").
  if (text[to - 1] == '=' && is_bracketed_mask_value(text.substr(to, kLookAround))) return true;
  // A number whose unit follows it ("password:  24 bytes" of kubectl's description of a Secret), in
  // a script written without blanks too ("パスワード: 12文字以上").
  if (!value.empty() && std::all_of(value.begin(), value.end(), is_ascii_digit)) {
    if (to < text.size() && static_cast<unsigned char>(text[to]) >= 0xE0) return true;
    size_t unit = to;
    while (unit < text.size() && unit - to < 4 && text[unit] == ' ') ++unit;
    size_t unit_end = unit;
    while (unit_end < text.size() && unit_end - unit < 12 && is_ascii_alpha(text[unit_end])) ++unit_end;
    if (unit > to && is_quantity(std::string(value) + " " + std::string(text.substr(unit, unit_end - unit)))) {
      return true;
    }
  }
  // A part of a value sops encrypted ("ENC[AES256_GCM,data:...,iv:...]"), looked for a bounded way back.
  constexpr size_t kLongestEncrypted = 512;
  const std::string_view before =
      text.substr(from - std::min(from, kLongestEncrypted), std::min(from, kLongestEncrypted));
  const size_t enc = before.rfind("ENC[AES256_GCM");
  return (enc != std::string_view::npos && before.find_first_of("]\n", enc) == std::string_view::npos) ||
         is_bracketed_mask(text, from, to) || is_in_template_hole(text, from, to) ||
         follows_public_key_label(text, from) || is_help_argument(text, from, to, value);
}

// Whether the value names, masks or points to a secret instead of being one.
bool stands_for_a_secret(std::string_view value) {
  if (is_mask(value) || is_variable(value) || is_template_hole(value) || is_placeholder_word(value) ||
      has_public_key_prefix(value) || is_masked_credential(value) || is_bracketed_mask_value(value) ||
      is_setting_word(value) || names_itself(value) || is_mask_with_tail(value) || is_name_and_path(value) ||
      is_type_name(value) || is_store_reference(value) || is_key_path(value) || is_content_digest(value) ||
      is_token_header_alone(value) || is_secret_store_name(value) || is_file_argument(value) ||
      is_key_fingerprint(value) || is_list_of_names(value)) {
    return true;
  }
  // A pattern of wildcards alone ("session:*").
  if (std::all_of(value.begin(), value.end(), [](char c) { return c == '*' || c == '?'; })) return true;
  // A masked credential at the end of a JSON string or a call keeps its closing brackets and quotes.
  std::string_view closed = value;
  while (!closed.empty() && std::string_view("\"')]}").find(closed.back()) != std::string_view::npos) {
    closed.remove_suffix(1);
  }
  if (closed.size() < value.size() && (is_masked_credential(closed) || is_mask_with_tail(closed))) return true;
  const std::string lower = ascii_lower(value);
  if (one_of(std::string_view(lower), kSchemeWords)) return true;
  // A scheme and a variable for its credential ("Bearer \\(token)", "Bearer ${token}").
  if (const size_t blank = value.find(' ');
      blank != std::string_view::npos && one_of(std::string_view(ascii_lower(value.substr(0, blank))), kSchemeWords) &&
      (is_reference_value(value, blank + 1) || is_template_hole(value.substr(blank + 1)))) {
    return true;
  }
  return one_of(std::string_view(lower), kPointingWords) || one_of(std::string_view(lower), kStandingMaskWords) ||
         is_counting_bytes(value) || is_count_of_whole(value) || is_quantity(value) || is_key_binding(value) ||
         is_version_constraint(value);
}

// Whether the value is an address, a path or a reference where a secret is kept, not the secret.
bool points_to_a_secret(std::string_view value) {
  // Azure App Service's reference to a Key Vault secret ("@Microsoft.KeyVault(SecretUri=...)"), and
  // a value sops encrypted to be committed ("ENC[AES256_GCM,data:...,type:str]").
  if (value.starts_with("@Microsoft.KeyVault(") || value.starts_with("ENC[AES256_GCM,")) return true;
  // A relative path to a file ("payroll/2025-09.xlsx" of an archiver's error).
  if (const size_t dot = value.rfind('.');
      value.find('/') != std::string_view::npos && dot != std::string_view::npos && value.size() - dot >= 3 &&
      value.size() - dot <= 5 &&
      std::all_of(value.begin() + static_cast<std::ptrdiff_t>(dot) + 1, value.end(), is_ascii_lower) &&
      value.find(' ') == std::string_view::npos) {
    return true;
  }
  // The address of a secret in a store ("https://kv.vault.azure.net/secrets/DbPassword/7c3b...",
  // ".../v1/projects/p/secrets/db/versions/3"): where the value is kept, with no userinfo in it.
  if (const size_t scheme = value.find("://"); scheme != std::string_view::npos && scheme < 8) {
    const std::string_view rest = value.substr(scheme + 3);
    const size_t path = rest.find('/');
    if (rest.substr(0, path).find('@') == std::string_view::npos && rest.find("/secrets/") != std::string_view::npos &&
        rest.find('?') == std::string_view::npos) {
      return true;
    }
  }
  // wpa_supplicant's "ext:NAME" names a password kept by its external backend.
  return value.size() > 4 && ascii_lower(value.substr(0, 4)) == "ext:" &&
         std::all_of(value.begin() + 4, value.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

}  // namespace

bool is_never_secret(std::string_view text, size_t from, size_t to) {
  if (to <= from || to > text.size()) return false;
  const std::string_view value = bare_range(text, from, to);
  if (context_says_none(text, from, to, value)) return true;
  return !value.empty() && (stands_for_a_secret(value) || points_to_a_secret(value));
}

}  // namespace velkor::redaction
