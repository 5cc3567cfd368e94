// The passes of the worker log's redaction that hide a value by the format of the file or line it
// sits in: password hashes (htpasswd and shadow lines, bcrypt, yescrypt, LDAP's "{SSHA}"), the
// value field of a Netscape cookies.txt line, the members of a "cookies" map, the data of a
// Kubernetes Secret, the items of a YAML list under a secret's name, "Pwd=" of a connection
// string, a password fed through a file made on the fly ("--password-file=<(echo X)"), and the
// prose and comment forms "password set to X" and "# pw X".
// Pure functions; safe from any thread. Every pass reads its text in time linear in its length.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// The tail of a private key block whose BEGIN line was cut off: the lines of base64 right before a
// "-----END ... PRIVATE KEY-----" line (or any END line of a key but a public one) through that line
// become "[REDACTED PRIVATE KEY]". A certificate's END stays.
std::string redact_key_block_tails(std::string_view text);

// Password hashes of crypt(3), htpasswd and LDAP: "$apr1$salt$hash", "$2y$10$...", "$6$salt$hash"
// of a shadow line, "$y$j9T$salt$hash", "$argon2id$v=19$...", "{SSHA}base64", Django's
// "pbkdf2_sha256$260000$salt$hash". The user name and the fields around them stay. A positional
// parameter of SQL or the shell ("$1", "$1$2") is too short for one.
std::string redact_password_hashes(std::string_view text);

// The value field (the seventh) of each Netscape cookies.txt line: domain, include-subdomains
// flag, path, secure flag, expiry, name and value, separated by tabs.
std::string redact_cookie_jar_lines(std::string_view text);

// The values of a map or a list of cookie objects under a "cookies", "cookie" or "cookie_jar"
// name, or handed to a call of that name ("cookies: {\"JSESSIONID\": \"...\"}", "cookies={'sid':
// '...'}", "add_cookie({'name': 'sid', 'value': '...'})"), and the value of "cookies.set('sid',
// '...')": the names stay, and so do values that read as ordinary text ("cookie: { secure: true,
// maxAge: 3600 }" of a session's settings).
std::string redact_cookie_maps(std::string_view text);

// The values under "data:" and "stringData:" of a Kubernetes Secret ("kind: Secret" in the same
// YAML document, or "\"kind\": \"Secret\"" in a JSON one), whatever their keys are named: base64
// data decodes to the secret itself. A ConfigMap's data stays.
std::string redact_kubernetes_secret_data(std::string_view text);

// The items of a YAML block list under a name that names secrets ("access_tokens:\n  - a\n  - b").
std::string redact_secret_yaml_lists(std::string_view text);

// "Pwd=" of an ODBC or ADO.NET connection string ("Server=db;Uid=sa;Pwd=S3cret;"): after a ";" or
// before one, so that a shell's "PWD=/home/dev" stays.
std::string redact_connection_string_pwd(std::string_view text);

// What an "echo" or "printf" prints into a file made on the fly for an option naming a secret:
// "rsync --password-file=<(echo S3cret)", "--token-file <(printf %s S3cret)".
std::string redact_substituted_secret_files(std::string_view text);

// Whether the lower-case text may hold an entry of a variable by name and value ("name" and "value").
bool may_hold_secret_entry(std::string_view lower);

// The value of an entry that names its variable as a secret: a Kubernetes container's "- name:
// DB_PASSWORD" with "value: X" on the next line, "{name: API_TOKEN, value: X}", "{\"name\":
// \"API_TOKEN\", \"value\": \"X\"}". A "valueFrom" reference, a variable and a path stay.
std::string redact_secret_entries(std::string_view text);

// Whether the lower-case text may tell a password (redact_told_passwords): "pass", "pw", "pin is",
// "creds are", "credentials are" or "login is" in it.
bool may_hold_told_password(std::string_view lower);

// A password told in a sentence or a comment: "root password set to X" (also "changed to",
// "reset to", "updated to", "is now"), "the password is X", "login with password X", "pass
// 52861065" (a long number), "user: admin pass: X", "# pw X", "// pwd: X". A word that goes on
// the sentence stays ("password set to expire in 30 days", "the password is incorrect").
std::string redact_told_passwords(std::string_view text);

}  // namespace velkor::redaction
