// The value after the word for password, secret, token or key in another language than English.
#include "redaction/foreign_labels.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/literals.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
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

}  // namespace velkor::redaction
