// The value after the word for password, secret, token or key in another language than English,
// in the worker log's redaction.
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the text may hold a secret label of another language than English (foreign_labels): a
// byte beyond ASCII, or an ASCII piece of one of them ("passw", "clave", "senha"...) in `lower`.
bool may_hold_foreign_label(std::string_view text, std::string_view lower);

namespace detail {
// The foreign labels redact_foreign_label_values looks for, and the ASCII pieces of them
// may_hold_foreign_label looks for instead: every label of ASCII alone must hold a piece.
std::span<const std::string_view> foreign_labels();
std::span<const std::string_view> foreign_label_stems();
}  // namespace detail

// The value after the word for password, secret, token or key in another language than English,
// as a label: "Passwort: X", "contraseña=X", "mot de passe : X", "senha: X", "пароль: X",
// "パスワード: X", "密码：X", "비밀번호: X". An ordinary word that a sentence goes on after
// ("Passwort: bitte eingeben"), code, a variable and a path stay.
std::string redact_foreign_label_values(std::string_view text);

}  // namespace velkor::redaction
