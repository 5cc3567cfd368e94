// The value told after a secret's label anywhere in the label's clause, in the languages people
// write in: "das WLAN-Passwort lautet jetzt X", "la password è stata cambiata in X", "密码改成了X",
// "비밀번호는 X 입니다", "the db password got rotated, it's now X".
// Pure functions; safe from any thread. The pass reads its text in time linear in its length.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the lower-case text holds one of the clause labels (clause_labels): without one the
// clause pass finds nothing.
bool may_hold_clause_label(std::string_view lower);

// The first value-shaped word in the clause after each label (see is_value_shaped), up to the
// clause's end (a line end, a sentence's full stop, ";" or CJK punctuation that ends a sentence):
// the verbs and words between the label and the value are passed over. CJK text, written without
// blanks, is read as words at each change between its script and ASCII. A marker an earlier pass
// left in the clause ends it.
std::string redact_clause_values(std::string_view text);

// Whether a word reads as a told secret rather than a word of the sentence around it: no blank,
// six bytes or more, not a path, URL, e-mail address, date, version, variable or placeholder, and
// a sign inside it ("Kaffee#42"), or letters of both cases with digits ("Toro-Bravo77"), or
// lower-case letters and two digits or more in one word ("kaffeetasse42").
bool is_value_shaped(std::string_view word);

// Whether a word reads as a value given where a secret goes: value-shaped or generated-looking
// (see is_token_shaped).
bool reads_as_told_value(std::string_view word);

// Where a phrase in typographic quotes that opens at `pos` ends, its closing quote included
// ("„correct horse“", "« le chat »", "「…」"); npos when none opens there or it does not close on
// its line.
size_t typographic_quote_end(std::string_view text, size_t pos);

namespace detail {
// The labels of the clause pass, lower case (with the capitalised forms of the labels whose first
// letter ASCII folding leaves alone): each also starts a longer word ("Passwortes", "hasłem",
// "jelszava", "şifresi"), as inflection and compounds make it.
std::span<const std::string_view> clause_labels();
}  // namespace detail

}  // namespace velkor::redaction
