// The cells of a table under a column whose header names a secret, for the worker log's redaction:
// a Markdown table ("| User | Password |"), tab-separated columns (also as escapes read through,
// "name\tpassword\nsvc\tS3cret"), comma-separated ones ("username,password\nalice,S3cret") and the
// rows of an SQL INSERT under its column list.
// Pure functions; safe from any thread. The pass reads its text in time linear in its length.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the text may hold such a table: a "|", a tab or a "," and a line break.
bool may_hold_secret_column(std::string_view text);

// Each cell under a header cell that names a secret (its name certain to, or the word for password
// in some language), in the rows that follow with as many cells as the header: a cell of one word
// goes, unless it is never a secret (a mask, a placeholder); a cell of words ("see the vault",
// "n/a") stays.
std::string redact_secret_columns(std::string_view text);

// The quoted values of an SQL INSERT under the columns of its column list that name secrets
// ("INSERT INTO users (name, password) VALUES ('ann', 'X'), ('bo', 'Y')"); NULL, numbers and
// functions stay.
std::string redact_inserted_secrets(std::string_view text);

}  // namespace velkor::redaction
