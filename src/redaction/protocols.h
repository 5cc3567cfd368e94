// Secrets that a protocol's or a database's command word takes as an argument by its place, for the
// worker log's redaction: FTP's and POP3's "PASS X", IMAP's "a1 LOGIN user X", IRC's "OPER name X"
// and what NickServ is told ("/msg NickServ IDENTIFY X"), configuration directives named as secrets
// ("rootpw X", "rocommunity X"), a user key's "name:secret" ("-o user=bob:X"), the lines of secrets
// files (strongSwan's "ids : PSK \"X\"", Postfix's "[host]:587
// user:X", PPP's "client server X *"), and SQL Server's stored procedures ("EXEC sp_addlogin 'u',
// 'X'", "sp_password 'old', 'new', 'u'").
// Pure functions; safe from any thread. Every pass reads its text in time linear in its length.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the text may hold such a command or line: one of the command words (any case), a word
// that names a secret, a ":" or a "*" in it.
bool may_hold_protocol_secret(std::string_view lower);

// The arguments the command words of the protocols' table take as secrets, read line by line after
// a prompt or a tag ("ftp> quote PASS X", "C: a1 LOGIN u X"), and the secrets of secrets files'
// lines. A path ("PASS src/a.test.ts" of a test runner's report), a variable and a placeholder
// stay.
std::string redact_protocol_secrets(std::string_view text);

// The secret of a "name:secret" value of a key that names a user ("-o user=bob:X", squid's
// "login=bob:X"). A URL, a host and its port and a variable stay.
std::string redact_user_pairs(std::string_view text);

// The arguments of the stored procedures that take passwords by place or by name, as the
// procedures' table says ("sp_addlogin 'u', 'X'", "sp_password @new = 'X'"). NULL and variables
// ("@pw") stay.
std::string redact_procedure_passwords(std::string_view text);

}  // namespace velkor::redaction
