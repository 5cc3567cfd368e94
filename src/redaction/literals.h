// Where a value after a name or a label starts and ends, and whether it is a literal at all: the
// reading that the passes hiding a value by what names it share (labels, named values, cookies,
// .netrc and SQL passwords, XML elements and attributes, call arguments, foreign labels).
// Pure functions; safe from any thread. Each reads a bounded start of the value or the value alone.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {

// The end of a value that opens with a quote at `start`: just past its closing quote, or the end
// of the text when it never closes (blanks and all belong to it).
size_t quoted_value_end(std::string_view text, size_t start);

// The end of a value starting at `start`: through its closing quote when it opens with one, else
// up to the next delimiter.
size_t delimited_value_end(std::string_view text, size_t start);

// A character of a name as variables, headers, elements and attributes write one.
bool is_name_char(char c);

// The end of a bracketed value ("[...]", "{...}") starting at `start`: just past its matching
// bracket, with quotes and escapes inside it read as JSON reads them, or the end of the text when
// it never closes. `call` tells whether a "(" stands outside its quotes: a call or a
// comprehension, which is code.
size_t bracketed_value_end(std::string_view text, size_t start, bool& call);

// The end of a value that runs on over blanks, as an unquoted value of a YAML, INI or properties
// line does ("password: correct horse battery"): up to the end of the line, a " #" comment or a
// character that ends a value (a quote, a bracket, ",", ";", "&", "|"), without the blanks before it.
size_t line_value_end(std::string_view text, size_t start);

// What a value after a name or a label is, judged from its start.
enum class ValueKind {
  kLiteral,  // a value to hide
  kNone,     // nothing to hide: empty (""), the close of the string the name stands in, code or a setting
};

// The kind of the value at `start`.
ValueKind value_kind(std::string_view text, size_t start);

// The end of the code or reference that stands where a value would ("${TOKEN:-}",
// "getpass.getpass("), read no further than a bounded reach: what it holds is no name of its own.
size_t code_word_end(std::string_view text, size_t start);

// Whether a bracketed value ("[...]", "{...}") starts at `pos`; a marker an earlier pass left is none.
bool opens_bracket(std::string_view text, size_t pos);

// The end of a value that starts at `start`: a quoted or bracketed value whole, any other up to
// the next delimiter. `code` tells whether a bracketed value holds a call.
size_t literal_value_end(std::string_view text, size_t start, bool& code);

// Whether the object over [from, to) describes a field rather than holding its value: a schema's
// or a form's definition with a "type" member and no value or default ("\"password\": {\"type\":
// \"string\", \"minLength\": 12}").
bool describes_a_field(std::string_view text, size_t from, size_t to);

// The literal a value adds to a name before it ("prefix +\n    \"b39OD...\"", as a header is built
// of a scheme's variable and the credential): the range inside its quotes, or {npos, npos}.
std::pair<size_t, size_t> concatenated_literal(std::string_view text, size_t value_start);

// Hides that literal when it reads as a told value and is no variable; gives back where reading
// goes on past it, or npos when the value adds no literal to a name.
size_t hide_concatenated_literal(std::string_view text, size_t value_start, HiddenRanges& hidden);

// Where the literal alone in the brackets that open at `open` starts ("(\n  \"...\"\n)", Python's
// way to split one literal over lines, "(\"...\")"), or npos.
size_t grouped_literal_start(std::string_view text, size_t open);

// Where the literal that a call handing it on as it is ("String::from(\"...\")", "SecretStr('...')")
// at `start` holds opens (its prefix, if any), or npos.
size_t wrapped_literal_start(std::string_view text, size_t start);

// Where the value of an annotated declaration starts ("PASSWORD: str = '...'", "api_key: String =
// ...", "token: Option<&str> = ..."): after the type and its "=", or npos when `start` holds no
// type followed by "=".
size_t annotated_value_start(std::string_view text, size_t start);

// The text of a prefixed literal ("b'...'" at `start`, its prefix `prefix` long): from after its
// opening quote to its closing one, or to the end of the line when it never closes.
std::pair<size_t, size_t> prefixed_literal_text(std::string_view text, size_t start, size_t prefix);

// Where the hidden part of a header's value starts and ends when the value at `value_start` may
// open with an authorization scheme ("Bearer", "Digest", "SSWS", "AWS4-HMAC-SHA256", any word):
// the scheme stays and what follows it goes, a run of "name=value, ..." parameters whole; a
// value without a scheme goes whole as a delimited value.
std::pair<size_t, size_t> scheme_credential_range(std::string_view text, size_t value_start);

// Whether a value named by a name of that secrecy is hidden: a certain name hides any literal, a
// likely one only a literal that is no ordinary text.
bool hides_named_literal(std::string_view text, size_t from, size_t to, NameSecrecy secrecy);

}  // namespace velkor::redaction
