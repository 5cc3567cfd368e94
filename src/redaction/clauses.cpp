// The value told anywhere in a secret label's clause, whatever the words between them.
#include "redaction/clauses.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "common/unicode_case.h"
#include "redaction/placeholders.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// The words for password, passphrase, secret key, token, credential and recovery code in the
// languages people write in.
constexpr std::string_view kClauseLabels[] = {
    // English
    "password",
    "passwd",
    "passphrase",
    "passcode",
    "pw",
    "psk",
    "api key",
    "secret key",
    "recovery key",
    "api-sleutel",
    "api-schlüssel",
    "api-nøgle",
    "api-nyckel",
    "clé api",
    "clé d'api",
    "clave de api",
    "clave api",
    "chiave api",
    "chave de api",
    "chave api",
    "klucz api",
    "ключ api",
    "복구 키",
    "api 키",
    "apiキー",
    "回復キー",
    "恢复密钥",
    "wiederherstellungsschlüssel",
    "clé de récupération",
    "access token",
    "recovery code",
    "backup code",
    // German, Dutch, Swedish, Norwegian, Danish, Finnish, Icelandic, Estonian
    "passwort",
    "wiederherstellungscode",
    "herstelcode",
    "återställningskod",
    "gjenopprettingskode",
    "palautuskoodi",
    "kennwort",
    "wachtwoord",
    "lösenord",
    "losenord",
    "lösenfras",
    "losenfras",
    "salalause",
    "passordfrase",
    "adgangsfrase",
    "passord",
    "adgangskode",
    "kodeord",
    "salasan",
    "lykilorð",
    "parool",
    "salasõna",
    // French, Spanish, Catalan, Portuguese, Italian, Romanian
    "mot de passe",
    "mot-de-passe",
    "mdp",
    "contraseña",
    "contrasena",
    "contrasenya",
    "clave",
    "senha",
    "palavra-passe",
    "parola d'ordine",
    "parola",
    "parolă",
    "code de récupération",
    "code de secours",
    "código de recuperação",
    "código de recuperación",
    "codice di recupero",
    "codes de récupération",
    "codes de secours",
    "códigos de recuperação",
    "códigos de recuperación",
    "codici di recupero",
    "kody odzyskiwania",
    "kody zapasowe",
    "kod zapasowy",
    "kody jednorazowe",
    "backup-code",
    "varakoodi",
    "reservekode",
    "reservkod",
    "záložní kód",
    "yedek kod",
    "резервные коды",
    "резервный код",
    "резервні коди",
    "バックアップコード",
    "备用码",
    "백업 코드",
    "códigos de respaldo",
    "códigos de backup",
    "codici di backup",
    "mã dự phòng",
    "kode pemulihan",
    "kode cadangan",
    "mã khôi phục",
    "kódy pro obnovení",
    "credenzial",
    "credencial",
    // Polish, Czech, Slovak, Slovenian, Croatian and Serbian, Hungarian, Lithuanian, Latvian, Turkish
    "hasł",
    "haslo",
    "hesl",
    "geslo",
    "lozink",
    "jelsz",
    "slaptažod",
    "kod odzyskiwania",
    "kód pro obnovení",
    "kurtarma kodu",
    "şifre",
    "sifre",
    // Russian, Ukrainian, Bulgarian, Greek
    "парол",
    "ПАРОЛ",
    "код восстановления",
    "κωδικ",
    "συνθηματικ",
    // Vietnamese, Indonesian, Malay, Swahili
    "mật khẩu",
    "kata sandi",
    "kata laluan",
    "nenosiri",
    // Japanese, Chinese, Korean
    "パスワード",
    "暗証番号",
    "密码",
    "密碼",
    "口令",
    "비밀번호",
    "암호",
    "패스워드",
    // Arabic, Persian, Hebrew, Hindi, Bengali, Thai
    "كلمة المرور",
    "كلمة السر",
    "رمز المرور",
    "رمز عبور",
    "گذرواژه",
    "סיסמה",
    "סיסמא",
    "पासवर्ड",
    "পাসওয়ার্ড",
    "รหัสผ่าน",
};

// Labels of a passphrase, which is words: a phrase in quotes in its clause is the value.
constexpr std::string_view kPassphraseLabels[] = {
    "passphrase",     "pass phrase",     "lösenfras",           "losenfras",
    "passordfrase",   "adgangsfrase",    "salalause",           "wachtzin",
    "phrase secrète", "phrase de passe", "frase de contraseña", "frase secreta",
    "frase-senha",    "frase d'accesso", "парольная фраза",     "кодовая фраза",
    "fraza hasła",    "heslová fráze",   "パスフレーズ",        "암호 문구",
    "密语",           "密碼短語"};

// The words that tell a value right before it ("is", "är", "lautet", "est", "è"), lower case.
constexpr std::string_view kTellingWords[] = {
    "is",  "was", "are", "be",   "är",   "var",  "er",   "ist", "lautet", "war",    "est", "était", "es",
    "era", "è",   "é",   "foi",  "será", "jest", "je",   "on",  "oli",    "ir",     "is:", "van",   "olur",
    "это", "—",   "-",   "was:", "dit",  "het",  "zijn", "này", "là",     "adalah", "ni",  "είναι", "היא"};

// Quotes a phrase opens and closes with, ASCII and typographic.
constexpr std::pair<std::string_view, std::string_view> kPhraseQuotes[] = {
    {"\"", "\""}, {"'", "'"}, {"“", "”"}, {"„", "“"}, {"«", "»"}, {"‘", "’"}, {"「", "」"}, {"『", "』"}};

// How far a clause is read after its label.
constexpr size_t kClauseReach = 200;
constexpr size_t kClauseWords = 14;

bool is_single_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the bytes at `pos` are a character of three bytes or more in UTF-8 of a script written
// without blanks around a value (CJK, kana, Hangul, Thai, Devanagari...); the Latin and Greek
// letters of that length ("ủ", "ế") are letters of a word like any other.
bool opens_wide_character(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0xE0) return false;
  const auto next = pos + 1 < text.size() ? static_cast<unsigned char>(text[pos + 1]) : 0;
  return !(lead == 0xE1 && next >= 0xB8);
}

size_t utf8_sequence_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 1;
}

// CJK punctuation that ends a sentence ("。", "！", "？", "；") or the ideographic space.
bool is_wide_clause_end(std::string_view text, size_t pos) {
  for (const std::string_view end : {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xEF\xBC\x9B"}) {
    if (text.substr(pos, end.size()) == end) return true;
  }
  return false;
}

bool is_wide_blank(std::string_view text, size_t pos) { return text.substr(pos, 3) == "\xE3\x80\x80"; }

// The end of the word that starts at `pos`: a blank ends it, and so does a change between a wide
// script and ASCII ("パスワードはHanami#39です" is read "パスワードは", "Hanami#39", "です").
size_t word_end(std::string_view text, size_t pos, size_t reach) {
  const bool wide = opens_wide_character(text, pos);
  size_t i = pos;
  while (i < reach && !is_space_byte(text[i]) && !is_wide_blank(text, i) && !is_wide_clause_end(text, i) &&
         opens_wide_character(text, i) == wide) {
    // A comma before a letter parts two cells of a row ("Passwort vergessen?,Mot de passe").
    if (text[i] == ',' && i > pos && i + 1 < reach && is_ascii_alpha(text[i + 1])) break;
    i += utf8_sequence_length(text[i]);
  }
  return std::min(i, reach);
}

// Punctuation around a word that is not part of it.
constexpr std::string_view kOpeningPunctuation = "([{\"'`<";
constexpr std::string_view kClosingPunctuation = ".,;:?)]}\"'`>";

// Whether a word ends its sentence: a full stop, a question mark or a colon's list aside.
bool ends_sentence(std::string_view word) { return word.ends_with('.') || word.ends_with('?'); }

bool is_sign(char c) { return std::string_view("!#$%&*+=?@^~|").find(c) != std::string_view::npos; }

// Whether the word is a code in groups, as recovery codes and licence keys are written ("7f3a9-c21be",
// "ZX9Q-7LMP-2WRT-8KVN"): two or more groups of three to eight letters and digits joined by "-",
// each group holding both ("aes-256-gcm" and "x86-64" are names).
bool reads_as_grouped_code(std::string_view word) {
  return count_parts_if_all(word, '-', [](std::string_view group) {
           return group.size() >= 3 && group.size() <= 8 && std::all_of(group.begin(), group.end(), is_ascii_alnum) &&
                  std::any_of(group.begin(), group.end(), is_ascii_digit) &&
                  std::any_of(group.begin(), group.end(), is_ascii_alpha);
         }) >= 2;
}

// Whether the word is a qualified name of code: three names or more joined by "." ("django.contrib.
// auth.hashers.Argon2PasswordHasher", "com.acme.auth.TokenStore"), each starting with a letter.
bool reads_as_qualified_name(std::string_view word) {
  return count_parts_if_all(word, '.', [](std::string_view part) {
           return !part.empty() && is_ascii_alpha(part.front()) &&
                  std::all_of(part.begin(), part.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
         }) >= 3;
}

// Whether the word is a compound noun joined by "-": a word of three lower-case letters or more
// with short acronyms and words beside it ("2FA-account", "SSH-key", "API-Schlüssel"); a licence
// key's groups have no such word.
bool reads_as_compound_noun(std::string_view word) {
  bool lower_word = false;
  const size_t parts = count_parts_if_all(word, '-', [&lower_word](std::string_view part) {
    const bool letters = !part.empty() && std::all_of(part.begin(), part.end(),
                                                      [](char c) { return is_ascii_alpha(c) || !is_single_byte(c); });
    // An acronym holds a capital ("2FA", "SSH"); digits alone end a passphrase ("Leite-88").
    const bool acronym =
        !part.empty() && part.size() <= 4 && std::any_of(part.begin(), part.end(), is_ascii_upper) &&
        std::all_of(part.begin(), part.end(), [](char c) { return is_ascii_upper(c) || is_ascii_digit(c); });
    lower_word = lower_word || (letters && part.size() >= 3 && std::none_of(part.begin(), part.end(), is_ascii_upper));
    return letters || acronym;
  });
  return parts >= 2 && lower_word;
}

// Whether the word is a passphrase of words and a number joined by "-" ("szary-koliber-58",
// "blue-river-42"): two lower-case words or more, then two digits or more.
bool reads_as_words_and_number(std::string_view word) {
  const size_t last = word.rfind('-');
  if (last == std::string_view::npos || word.size() - last - 1 < 2) return false;
  const std::string_view number = word.substr(last + 1);
  if (!std::all_of(number.begin(), number.end(), is_ascii_digit)) return false;
  return count_parts_if_all(word.substr(0, last), '-', [](std::string_view part) {
           return part.size() >= 3 &&
                  std::all_of(part.begin(), part.end(), [](char c) { return is_ascii_lower(c) || !is_single_byte(c); });
         }) >= 2;
}

// Whether the word is a date, a time, a version or a number: digits and the signs between them.
// Whether the word is a BitLocker recovery password: eight groups of six digits, a secret though
// it is digits alone.
bool reads_as_recovery_password(std::string_view word) {
  constexpr size_t kGroups = 8;
  constexpr size_t kGroupDigits = 6;
  return count_parts_if_all(word, '-', [](std::string_view group) {
           return group.size() == kGroupDigits && std::all_of(group.begin(), group.end(), is_ascii_digit);
         }) == kGroups;
}

bool reads_as_number_like(std::string_view word) {
  if (reads_as_recovery_password(word)) return false;
  // A number in hex, as a status code is written ("0xC000006D").
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') &&
      std::all_of(word.begin() + 2, word.end(), is_ascii_hex_digit)) {
    return true;
  }
  const std::string_view body = word.starts_with('v') || word.starts_with('V') ? word.substr(1) : word;
  return !body.empty() && std::all_of(body.begin(), body.end(), [](char c) {
    return is_ascii_digit(c) || c == '.' || c == '-' || c == ':' || c == '/' || c == ',';
  });
}

// Whether the word is an e-mail address or a host by its dots ("bob@corp.example", "db01.corp").
bool reads_as_address(std::string_view word) {
  const size_t at = word.find('@');
  const size_t dot = word.rfind('.');
  if (at != std::string_view::npos) return dot != std::string_view::npos && dot > at && dot + 1 < word.size();
  // A host ends in a name of letters ("db01.corp"); "Lale.Istanbul34" ends in none.
  const std::string_view tail = dot == std::string_view::npos ? std::string_view() : word.substr(dot + 1);
  return dot != std::string_view::npos && dot > 0 && !tail.empty() &&
         std::all_of(tail.begin(), tail.end(), is_ascii_alpha) &&
         std::all_of(word.begin(), word.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
}

// Where a label of the clause pass starts a word in the lower-case text at `at`: after no letter of
// its own script, or after a "-" of a compound ("WLAN-Passwort"). A label of a wide script may
// start anywhere, as those scripts put no blank between words.
bool starts_label_word(std::string_view lower, size_t at, std::string_view label) {
  if (at == 0 || opens_wide_character(label, 0)) return true;
  const char before = lower[at - 1];
  if (before == '-') return true;
  // Scripts that glue an article or a preposition to a word ("הסיסמה", "بكلمة") start a label
  // after a letter of their own.
  if (!is_single_byte(before)) return true;
  // A member of a path or an expression ("{.data.password}", "cfg.password") names a field.
  return !is_ascii_alnum(before) && before != '_' && before != '.';
}

// Where the value told in the clause that starts at `from` is: the first value-shaped word in it
// that holds a sign, or else the first value-shaped word; {npos, npos} when there is none or a
// marker stands in the clause first. `ended` is where the clause ended at a line's or a
// sentence's end, npos when it ended otherwise.
std::pair<size_t, size_t> clause_value(std::string_view text, size_t from, size_t& ended,
                                       size_t most_words = kClauseWords) {
  std::pair<size_t, size_t> first{std::string_view::npos, std::string_view::npos};
  const size_t reach = std::min(text.size(), from + kClauseReach);
  size_t words = 0;
  ended = std::string_view::npos;
  for (size_t i = from; i < reach && words < most_words;) {
    if (text[i] == '\n' || text[i] == '\r' || text[i] == ';' || is_wide_clause_end(text, i)) {
      ended = i;
      break;
    }
    if (is_space_byte(text[i])) {
      ++i;
      continue;
    }
    if (is_wide_blank(text, i)) {
      i += 3;
      continue;
    }
    if (is_marker_at(text, i)) break;
    const size_t end = word_end(text, i, reach);
    size_t start = i;
    size_t stop = end;
    while (start < stop && kOpeningPunctuation.find(text[start]) != std::string_view::npos) ++start;
    while (stop > start && kClosingPunctuation.find(text[stop - 1]) != std::string_view::npos) --stop;
    const std::string_view word = text.substr(start, stop - start);
    ++words;
    if (is_value_shaped(word) && !is_never_secret(text, start, stop)) {
      if (std::any_of(word.begin() + 1, word.end(), is_sign)) return {start, stop};
      if (first.first == std::string_view::npos) first = {start, stop};
    }
    if (ends_sentence(text.substr(i, end - i))) {
      ended = end;
      break;
    }
    i = std::max(end, i + 1);
  }
  return first;
}

// Whether a word reads as a told secret beyond doubt: a sign inside it, or letters of both cases
// with two digits or more ("1Password" is a name), or with a digit and a "-" or "_" between its
// parts ("Duna9Hid-Teli").
bool reads_as_told_surely(std::string_view word) {
  const bool sign = word.size() > 2 && std::any_of(word.begin() + 1, word.end() - 1, is_sign);
  const auto digits = std::count_if(word.begin(), word.end(), is_ascii_digit);
  const bool joined = word.size() > 2 && word.substr(1, word.size() - 2).find_first_of("-_") != std::string_view::npos;
  return sign || reads_as_grouped_code(word) ||
         ((digits >= 2 || (digits == 1 && joined)) && std::any_of(word.begin(), word.end(), is_ascii_upper) &&
          std::any_of(word.begin(), word.end(), is_ascii_lower));
}

// Where a list of codes that starts with the code at [start, stop) ends: the codes of the same
// shape after it, one to a line or separated by blanks ("k7q2-9xwm-3pz8⏎r4tn-6vbc-1yhd").
size_t code_list_end(std::string_view text, size_t start, size_t stop) {
  constexpr size_t kMostCodes = 16;
  if (!reads_as_grouped_code(text.substr(start, stop - start))) return stop;
  for (size_t codes = 1; codes < kMostCodes; ++codes) {
    size_t next = stop;
    while (next < text.size() && is_space_byte(text[next])) ++next;
    size_t end = next;
    while (end < text.size() && !is_space_byte(text[end])) ++end;
    if (next == stop || end - next != stop - start || !reads_as_grouped_code(text.substr(next, end - next))) break;
    stop = end;
  }
  return stop;
}

// A label's clause that tells no value may be answered in the next sentence or line ("... ist
// geändert. Neu: X", "¿me pasas la contraseña?" then "> claro, es X"): its value there counts when
// it reads as a secret beyond doubt and comes within the next clause's first words.
std::pair<size_t, size_t> next_clause_value(std::string_view text, size_t ended) {
  constexpr size_t kMostBetween = 8;
  constexpr size_t kLeadWords = 4;
  constexpr std::pair<size_t, size_t> kNone{std::string_view::npos, std::string_view::npos};
  if (ended == std::string_view::npos) return kNone;
  size_t next = ended;
  while (next < text.size() && next - ended < kMostBetween &&
         (is_space_byte(text[next]) || std::string_view(">.?;").find(text[next]) != std::string_view::npos)) {
    ++next;
  }
  size_t unused = 0;
  const auto [start, stop] = clause_value(text, next, unused, kLeadWords);
  if (start == std::string_view::npos || !reads_as_told_surely(text.substr(start, stop - start))) return kNone;
  return {start, stop};
}

// The phrase in quotes that the clause of a passphrase's label starting at `from` tells: the first
// quote within its first words opens it, and it closes on the same line after two to eight words.
std::pair<size_t, size_t> quoted_phrase(std::string_view text, size_t from) {
  constexpr size_t kReach = 80;
  constexpr size_t kLongestPhrase = 120;
  constexpr std::pair<size_t, size_t> kNone{std::string_view::npos, std::string_view::npos};
  const size_t line_end = std::min({text.find_first_of("\n\r", from), text.size(), from + kReach});
  size_t open = std::string_view::npos;
  const std::pair<std::string_view, std::string_view>* quote = nullptr;
  for (const auto& candidate : kPhraseQuotes) {
    const size_t at = text.substr(from, line_end - from).find(candidate.first);
    if (at != std::string_view::npos && (open == std::string_view::npos || from + at < open)) {
      open = from + at;
      quote = &candidate;
    }
  }
  if (quote == nullptr) return kNone;
  // The quote follows a telling word, a ":" or a "=": "... är \"röd stuga\"", not "use \"four
  // random words\"".
  size_t before = open;
  while (before > from && is_space_byte(text[before - 1])) --before;
  size_t word = before;
  while (word > from && !is_space_byte(text[word - 1])) --word;
  const std::string told = ascii_lower(text.substr(word, before - word));
  // or stands right after the label ("lösenfrasen \"blå älg dansar i snön\"").
  const bool telling = before == from || (before > from && (text[before - 1] == ':' || text[before - 1] == '=')) ||
                       (word < before && one_of(std::string_view(told), kTellingWords));
  if (!telling) return kNone;
  const size_t start = open + quote->first.size();
  const size_t close = text.substr(start, kLongestPhrase).find(quote->second);
  if (close == std::string_view::npos) return kNone;
  size_t first = start;
  size_t last = start + close;
  while (first < last && text[first] == ' ') ++first;  // French writes « le chat »
  while (last > first && text[last - 1] == ' ') --last;
  const std::string_view phrase = text.substr(first, last - first);
  if (phrase.find_first_of("\n\r") != std::string_view::npos || is_marker_at(text, first)) return kNone;
  const size_t blanks = static_cast<size_t>(std::count(phrase.begin(), phrase.end(), ' '));
  if (blanks < 1 || blanks > 7) return kNone;
  return {first, last};
}

// The clause labels as the text may write them: each as listed, and with its first letter a
// capital where that letter is beyond ASCII ("Återställningskoden", "Şifre", "Пароль"), which the
// text's ASCII lower-casing leaves alone. Built once.
const std::vector<std::string>& clause_label_forms() {
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> all;
    for (const std::string_view label : kClauseLabels) {
      all.emplace_back(label);
      if (is_single_byte(label.front())) continue;
      const size_t first = utf8_sequence_length(label.front());
      std::string capital = unicode_to_upper(label.substr(0, first)) + std::string(label.substr(first));
      if (capital != label) all.push_back(std::move(capital));
    }
    return all;
  }();
  return forms;
}

}  // namespace

size_t typographic_quote_end(std::string_view text, size_t pos) {
  constexpr size_t kLongestPhrase = 120;
  for (const auto& [open, close] : kPhraseQuotes) {
    if (open.size() < 2 || text.substr(pos, open.size()) != open) continue;
    const size_t start = pos + open.size();
    const size_t end = text.substr(start, kLongestPhrase).find(close);
    if (end == std::string_view::npos || text.substr(start, end).find_first_of("\n\r") != std::string_view::npos) {
      return std::string_view::npos;
    }
    return start + end + close.size();
  }
  return std::string_view::npos;
}

namespace detail {
std::span<const std::string_view> clause_labels() { return kClauseLabels; }
}  // namespace detail

bool is_value_shaped(std::string_view word) {
  if (word.size() < 6 || word.size() > 128) return false;
  const char first = word.front();
  if (first == '-' || first == '/' || first == '$' || first == '%' || first == '#' || first == '@' || first == '~' ||
      first == '.' || first == '\\') {
    return false;
  }
  // A "=" after a name of letters is an assignment ("retries=3", "stripe.key=..."); after other
  // characters, with more signs, it is part of a generated value ("Xq7=Lm2*Pr9"), and at the end it
  // pads base64.
  const size_t equals = word.find('=');
  const std::string_view before = word.substr(0, equals);
  const bool named = equals != std::string_view::npos && std::all_of(before.begin(), before.end(), [](char c) {
                       return is_ascii_alpha(c) || c == '.' || c == '_' || c == '-';
                     });
  const bool signed_value = std::any_of(word.begin(), word.end(), [](char c) { return c != '=' && is_sign(c); });
  const bool assignment = equals != std::string_view::npos &&
                          word.find_first_not_of('=', equals) != std::string_view::npos && (named || !signed_value);
  if (word.find("://") != std::string_view::npos || word.find('/') != std::string_view::npos ||
      word.find('\\') != std::string_view::npos || assignment ||
      word.find_first_of("(\"'`") != std::string_view::npos || reads_as_number_like(word) || reads_as_address(word)) {
    return false;
  }
  size_t lower = 0;
  size_t upper = 0;
  size_t digits = 0;
  bool sign = false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    lower += is_ascii_lower(c) || !is_single_byte(c) ? 1 : 0;
    upper += is_ascii_upper(c) ? 1 : 0;
    digits += is_ascii_digit(c) ? 1 : 0;
    sign = sign || (i > 0 && (i + 1 < word.size() || c == '!') && is_sign(c));
  }
  if (lower + upper == 0) return reads_as_recovery_password(word);  // else digits and signs alone: a number, a mask
  // A capital of another script ("Берёза-Волга-84", "Ελιά-Λάδι2024") mixes cases as an ASCII one does.
  if (upper == 0 && !std::all_of(word.begin(), word.end(), is_single_byte) &&
      unicode_to_lower(word) != ascii_lower(word)) {
    upper = 1;
  }
  if (reads_as_compound_noun(word) || reads_as_qualified_name(word)) return false;
  if (reads_as_words_and_number(word)) return true;
  if (sign || reads_as_grouped_code(word)) return true;
  if (digits > 0 && lower > 0 && upper > 0) return true;
  return digits >= 2 && lower >= 3 && upper == 0 && word.find_first_of("-_.") == std::string_view::npos;
}

bool reads_as_told_value(std::string_view word) { return is_value_shaped(word) || is_token_shaped(word); }

bool may_hold_clause_label(std::string_view lower) {
  const auto found = [&lower](std::string_view label) { return lower.find(label) != std::string_view::npos; };
  if (found("token")) return true;
  const std::vector<std::string>& forms = clause_label_forms();
  return std::any_of(forms.begin(), forms.end(), found) ||
         std::any_of(std::begin(kPassphraseLabels), std::end(kPassphraseLabels), found);
}

std::string redact_clause_values(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  const std::string lower = ascii_lower(text);
  std::vector<std::pair<size_t, size_t>> values;
  for (const std::string& written : clause_label_forms()) {
    const std::string_view label = written;
    size_t next = 0;
    for (size_t at = lower.find(label); at != std::string::npos; at = lower.find(label, std::max(next, at + 1))) {
      if (!starts_label_word(lower, at, label)) continue;
      // A short label is a word of its own ("pw", not "pwsh").
      if (label.size() <= 2 && at + label.size() < lower.size() && is_ascii_alnum(lower[at + label.size()])) continue;
      // The rest of the label's word (an inflection, a compound's tail, a glued particle) is no
      // value; a full stop or question mark after it ends the sentence the clause is read in.
      size_t from = at + label.size();
      const size_t word_reach = std::min(text.size(), from + kClauseReach);
      const auto ends_label_sentence = [&text](size_t pos) {
        return (text[pos] == '.' || text[pos] == '?') && (pos + 1 == text.size() || is_space_byte(text[pos + 1]));
      };
      while (from < word_reach && !is_space_byte(text[from]) && !ends_label_sentence(from) &&
             opens_wide_character(text, from) == opens_wide_character(label, 0) && !is_marker_at(text, from)) {
        from += utf8_sequence_length(text[from]);
      }
      size_t ended = 0;
      auto [start, stop] = one_of(label, kPassphraseLabels) ? quoted_phrase(text, from) : std::pair{npos, npos};
      if (start == npos) std::tie(start, stop) = clause_value(text, std::min(from, text.size()), ended);
      if (start == std::string_view::npos) std::tie(start, stop) = next_clause_value(text, ended);
      if (start == std::string_view::npos) continue;
      stop = code_list_end(text, start, stop);
      values.emplace_back(start, stop);
      next = stop;
    }
  }
  // "token" in a sentence of any language ("o token da API ... agora é X") names many things; its
  // value counts only when it reads as generated: long, with letters of both cases and digits.
  constexpr std::string_view kToken = "token";
  constexpr size_t kShortestToken = 20;
  for (size_t at = lower.find(kToken); at != std::string::npos; at = lower.find(kToken, at + 1)) {
    const size_t after = at + kToken.size();
    // A word of its own in the sentence, not a part of a path, a URL or a name.
    const bool alone = (at == 0 || is_space_byte(text[at - 1]) ||
                        std::string_view("\"'(").find(text[at - 1]) != std::string_view::npos) &&
                       (after == text.size() || is_space_byte(text[after]) ||
                        std::string_view(":,)").find(text[after]) != std::string_view::npos);
    if (!alone) continue;
    size_t ended = 0;
    const auto [start, stop] = clause_value(text, after, ended);
    if (start == npos) continue;
    const std::string_view word = text.substr(start, stop - start);
    if (word.size() >= kShortestToken && std::any_of(word.begin(), word.end(), is_ascii_upper) &&
        std::any_of(word.begin(), word.end(), is_ascii_lower) &&
        std::any_of(word.begin(), word.end(), is_ascii_digit)) {
      values.emplace_back(start, stop);
    }
  }
  for (const std::string_view label : kPassphraseLabels) {
    if (one_of(label, kClauseLabels)) continue;  // read with the clause labels
    for (size_t at = lower.find(label); at != std::string::npos; at = lower.find(label, at + 1)) {
      if (!starts_label_word(lower, at, label)) continue;
      const auto [start, stop] = quoted_phrase(text, at + label.size());
      if (start != std::string_view::npos) values.emplace_back(start, stop);
    }
  }
  std::sort(values.begin(), values.end());
  HiddenRanges hidden;
  for (const auto& [from, to] : values) hidden.add(text, from, to);
  return hidden.applied(text);
}

}  // namespace velkor::redaction
