/*
 * Judges from text alone whether a name, such as a variable or header name, denotes a secret, and
 * whether a value looks like one. For names, name_secrecy takes the lower-case words from
 * name_words, drops trailing numbers and grades the rest with word_secrecy, giving the last word
 * the most weight. For values, is_ordinary_value cuts text at whitespace, then at separators, and
 * accepts it when each piece reads as a word, number, duration or hand-made identifier.
 * is_token_shaped runs cheap length and character tests first and ends by ruling out ordinary
 * values. The two sides share no state, and every function depends on its arguments alone.
 */
#include "worker/redaction_values.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "common/text.h"

namespace velkor::worker {
namespace {

template <size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// Last words that name something beside the secret: its id, where it is kept, what it is called.
constexpr std::string_view kOtherThings[] = {"id", "ids", "path", "file", "dir", "name", "type", "size"};

// Words that name a secret by themselves as a name's last word.
constexpr std::string_view kSecretWords[] = {
    "password",   "passwd",      "passphrase",    "pass",   "secret",  "secrets",  "token",
    "auth",       "bearer",      "signature",     "apikey", "creds",   "psk",      "pat",
    "credential", "credentials", "authorization", "cookie", "sshpass", "passcode", "authentication",
};

// Endings of one-word compounds that name a secret ("PGPASSWORD", "authtoken", "clientsecret").
constexpr std::string_view kSecretEndings[] = {
    "password", "passwd", "passphrase", "token", "secret", "apikey", "authkey", "accesskey", "privatekey", "secretkey",
};

// Words that make the "key" after them a credential ("API_KEY", "accountKey", "signing-key").
constexpr std::string_view kKeyQualifiers[] = {
    "api",     "access",      "secret",  "private",  "auth",    "client",  "signing",      "sign",     "encryption",
    "encrypt", "decryption",  "master",  "account",  "license", "licence", "subscription", "function", "functions",
    "app",     "application", "service", "session",  "shared",  "deploy",  "webhook",      "admin",    "root",
    "write",   "ingest",      "sdk",     "server",   "storage", "hmac",    "jwt",          "crypto",   "cipher",
    "aes",     "rsa",         "user",    "personal", "rest",    "live",    "prod",
};

// The two upper grades differ only for a name's last word; an earlier word of either grade makes
// the whole name kLikely at most.
enum class WordSecrecy { kNone, kLikely, kCertain };

// Expects words as name_words yields them, since the tables are lower case and compared exactly,
// and at must be a valid index. Whole words and endings are tried before the "key" rule, so
// "accesskey" is settled without looking at its qualifier. Plurals match only where listed:
// "max_tokens" gets kNone for both words.
WordSecrecy word_secrecy(const std::vector<std::string>& words, size_t at) {
  const std::string& word = words[at];
  if (one_of(word, kSecretWords)) return WordSecrecy::kCertain;
  for (const std::string_view ending : kSecretEndings) {
    if (word.ends_with(ending)) return WordSecrecy::kCertain;
  }
  // A lone "pwd" is also the shell's variable for the current folder, so it takes a second word,
  // as in "DB_PWD", to be certain.
  if (word == "pwd") return words.size() > 1 ? WordSecrecy::kCertain : WordSecrecy::kLikely;
  if (word == "team" && words.front() == "x" && words.size() >= 3) return WordSecrecy::kCertain;
  if (word.ends_with("key")) {
    const std::string_view head = std::string_view(word).substr(0, word.size() - 3);
    // For "api_key" the word is just "key", so head is empty and the word before it, "api", is the
    // qualifier. For "appkey" the head "app" is. A lone "key" has neither, and like "monkey" (head
    // "mon") it ends as kLikely.
    const std::string_view before = head.empty() && at > 0 ? std::string_view(words[at - 1]) : head;
    return one_of(before, kKeyQualifiers) ? WordSecrecy::kCertain : WordSecrecy::kLikely;
  }
  return WordSecrecy::kNone;
}

// "256", "2", "v2": a number or version after what a name names.
bool is_number_word(std::string_view word) {
  if (word.starts_with('v') && word.size() > 1) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), is_ascii_digit);
}

std::string_view strip_around(std::string_view value) {
  while (!value.empty() && std::string_view("\"'([{<`").find(value.front()) != std::string_view::npos) {
    value.remove_prefix(1);
  }
  // The closing set also holds sentence punctuation, so "(abc)," becomes "abc", while a leading
  // "." stays. A value made up of such marks can end up empty.
  while (!value.empty() && std::string_view("\"')]}>`,.;:!?").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  return value;
}

bool is_number(std::string_view v) {
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  // A bare "0x" is too short for this branch and then fails the decimal test at its "x".
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    return std::all_of(v.begin() + 2, v.end(), is_ascii_hex_digit);
  }
  if (v.empty() || !is_ascii_digit(v.front())) return false;
  // Deliberately loose about where separators stand, so "1,000", "1.2.3" and "2024_01" all count.
  return std::all_of(v.begin(), v.end(), [](char c) { return is_ascii_digit(c) || c == '.' || c == ',' || c == '_'; });
}

// "30s", "1h", "3600ms", "10MB", "2.5GiB": a number and a short unit.
bool is_duration(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (is_ascii_digit(v[i]) || v[i] == '.')) ++i;
  // Testing i first keeps front() from being called on an empty view; ".5s" is refused because it
  // starts with a dot.
  if (i == 0 || !is_ascii_digit(v.front())) return false;
  const size_t unit = v.size() - i;
  return unit >= 1 && unit <= 7 && std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.end(), is_ascii_alpha);
}

// Letters with inner "-", "_", "." or "'", and few upper-case humps for their length: words,
// names and camelCase identifiers, not mixed-case random letters.
bool is_plain_word(std::string_view v) {
  if (v.empty() || !is_ascii_alpha(v.front())) return false;
  size_t humps = 0;
  size_t letters = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (is_ascii_alpha(c)) {
      ++letters;
      if (is_ascii_upper(c) && i > 0 && is_ascii_lower(v[i - 1])) ++humps;
      continue;
    }
    if (c != '-' && c != '_' && c != '.' && c != '\'') return false;
  }
  // At most one hump for every four letters: "camelCase" has 1 in 9 and passes, "aBcDeF" has 3 in
  // 6 and does not.
  return humps * 4 <= letters;
}

// A name piece that reads as made by hand: its parts (split at "_" and "-") do not switch between
// letters and digits over and over, nor mix both cases with digits.
bool looks_generated(std::string_view piece) {
  // One suspicious part is enough for true. The loop runs up to and including size() and ends
  // because the last part sets start to size() + 1; an empty part after a trailing "-" meets no
  // length limit below.
  size_t start = 0;
  while (start <= piece.size()) {
    size_t end = piece.find_first_of("_-", start);
    if (end == std::string_view::npos) end = piece.size();
    const std::string_view part = piece.substr(start, end - start);
    size_t switches = 0;
    size_t humps = 0;
    bool digit = false;
    bool upper = false;
    bool lower = false;
    for (size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      digit = digit || is_ascii_digit(c);
      upper = upper || is_ascii_upper(c);
      lower = lower || is_ascii_lower(c);
      if (i == 0) continue;
      const char p = part[i - 1];
      if ((is_ascii_alpha(p) && is_ascii_digit(c)) || (is_ascii_digit(p) && is_ascii_alpha(c))) ++switches;
      if (is_ascii_lower(p) && is_ascii_upper(c)) ++humps;
    }
    // "a1b2c3" switches five times and is caught, while "sha256" switches once and is not.
    if (part.size() >= 6 && switches >= 2) return true;
    if (part.size() >= 8 && digit && upper && lower) return true;
    if (part.size() >= 8 && humps * 4 > part.size()) return true;
    start = end + 1;
  }
  return false;
}

bool is_ordinary_piece(std::string_view piece) {
  if (piece.empty() || is_plain_word(piece) || is_number(piece) || is_duration(piece)) return true;
  if (!std::all_of(piece.begin(), piece.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; })) {
    return false;
  }
  return !looks_generated(piece);
}

double entropy_bits(std::string_view text) {
  std::array<size_t, 256> counts{};
  // Without the cast, bytes above 0x7F could be negative where char is signed and index outside
  // the array.
  for (const char c : text) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  for (const size_t n : counts) {
    // log2(0) is minus infinity, and multiplying it by zero would turn the sum into NaN.
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(text.size());
    bits -= p * std::log2(p);
  }
  return bits;
}

}  // namespace

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_ascii_alnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    // Only a lower-case letter or digit before a capital starts a new word. "accountKey" gives
    // "account" and "key", but "APIKey" stays whole as "apikey", which the secret tables list in
    // that form.
    if (is_ascii_upper(c) && i > 0 && (is_ascii_lower(name[i - 1]) || is_ascii_digit(name[i - 1])) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    word += is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

NameSecrecy name_secrecy(std::string_view name) {
  std::vector<std::string> words = name_words(name);
  while (words.size() > 1 && is_number_word(words.back())) words.pop_back();
  // This outranks every secret word before it: "token_id" and "SECRET_PATH" are kNone. Numbers are
  // already gone here, so "API_KEY_2" is judged as "api", "key".
  if (words.empty() || one_of(words.back(), kOtherThings)) return NameSecrecy::kNone;
  WordSecrecy last = word_secrecy(words, words.size() - 1);
  if (last == WordSecrecy::kCertain) return NameSecrecy::kCertain;
  if (last == WordSecrecy::kLikely) return NameSecrecy::kLikely;
  // "token_url" ends in a harmless word but still comes out as kLikely because of "token".
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (word_secrecy(words, i) != WordSecrecy::kNone) return NameSecrecy::kLikely;
  }
  return NameSecrecy::kNone;
}

namespace {

bool is_ordinary_word(std::string_view value) {
  const std::string_view v = strip_around(value);
  // A leading "-", as on a command-line option, settles the word here, before its pieces are
  // examined.
  if (v.empty() || v.front() == '-') return true;
  constexpr std::string_view kSeparators = "/.:,=@?&#;+~";
  if (v.find_first_of(kSeparators) == std::string_view::npos) return is_ordinary_piece(v);
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = v.size();
    if (!is_ordinary_piece(v.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_ordinary_value(std::string_view value) {
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = value.size();
    // Runs of whitespace give empty stretches, which are skipped; an empty or blank value is
    // therefore ordinary.
    if (end > start && !is_ordinary_word(value.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool is_token_shaped(std::string_view value) {
  const std::string_view v = strip_around(value);
  if (v.size() < 20) return false;
  bool digit = false;
  bool upper = false;
  bool lower = false;
  for (const char c : v) {
    if (!is_ascii_alnum(c) && std::string_view("+/=_.~-").find(c) == std::string_view::npos) return false;
    digit = digit || is_ascii_digit(c);
    upper = upper || is_ascii_upper(c);
    lower = lower || is_ascii_lower(c);
  }
  if ((digit ? 1 : 0) + (upper ? 1 : 0) + (lower ? 1 : 0) < 2) return false;
  // Entropy is in bits per character, and 3.5 needs at least 12 different characters, since
  // log2(11) is about 3.46. The last test keeps out long paths and dotted names built from
  // ordinary pieces, however varied their letters.
  return entropy_bits(v) >= 3.5 && !is_ordinary_value(v);
}

}  // namespace velkor::worker
