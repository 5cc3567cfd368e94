// Passwords of SQL statements and of PostgreSQL's .pgpass lines in the worker log's redaction.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the lower-case text may hold a password of a SQL statement: "identified by", "set
// password", or "password" before a quote.
bool may_hold_sql_password(std::string_view lower);

// Passwords of SQL statements: "IDENTIFIED BY x", "IDENTIFIED BY PASSWORD '*...'", "WITH
// PASSWORD 'x'", "ENCRYPTED PASSWORD 'x'", "SET PASSWORD FOR u = 'x'". Bind parameters (":pw",
// "?") and variables stay.
std::string redact_sql_passwords(std::string_view text);

// The password field of a .pgpass line ("host:port:database:user:password"; "\:" escapes a colon):
// a word of five fields whose host holds a letter, "." or "*" and whose port is a number or "*".
std::string redact_pgpass_lines(std::string_view text);

}  // namespace velkor::redaction
