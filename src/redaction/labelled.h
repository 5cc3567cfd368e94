// The passes of the worker log's redaction that hide a value by what names it: a credential label
// before it ("password: ..."), the name of its variable, header or element ("DB_PASS=...",
// "X-Api-Key: ...", "<token>...</token>"), a cookie header, the password field of a .pgpass line,
// a word naming a secret a few words before it; and the private key blocks (PEM, PuTTY) whole.
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the lower-case text holds one of kLabelQuickWords: without one no label pass
// (redact_label_value) finds anything in it.
bool text_may_hold_label(std::string_view lower);

// Values of variables whose name says they hold a secret ("DB_PASS=...", "_auth=...",
// "client_secret=..."), and of "Name: value" lines with a compound, upper-case, quoted or
// line-opening name that says so ("X-Functions-Key: ...", "STRIPE_KEY: ..." in a YAML file,
// "\"auth\": ..." in a JSON text). A name that is certain loses any value; a likely one
// ("TOKEN_TTL_SECONDS=3600", "sort_key=name") only a value that is not ordinary text.
std::string redact_named_values(std::string_view text);

// The value of a cookie header ("Cookie: a=1; b=2", "Set-Cookie: ...") runs to the end of its line
// or a quote and goes whole, every cookie in it; "cookie=..." and curl's "--cookie ..." lose their
// value up to white space, or their quoted value.
std::string redact_cookie_values(std::string_view text);

// The password field of a .pgpass line ("host:port:database:user:password"; "\:" escapes a colon):
// a word of five fields whose host holds a letter, "." or "*" and whose port is a number or "*".
std::string redact_pgpass_lines(std::string_view text);

// Whether the lower-case text may hold a .netrc entry: "machine" or "default" and "password" or
// "account" in it.
bool may_hold_netrc_entry(std::string_view lower);

// The password and account values of .netrc entries ("machine h login u password p", "default
// login u password p", written over one line or many): any value goes, whatever it reads like, up
// to the next keyword, the end of its line or a quote. "password" counts after "login <user>" in an
// entry, or right after "machine <host>" when the host is dotted or numbered, so that "machine
// learning" in a sentence opens no entry of its own.
std::string redact_netrc_passwords(std::string_view text);

// The value attribute of an element whose key or name attribute names a secret, as .NET's and
// NuGet's settings and Spring's and Ant's properties write them ("<add key=\"StorageAccountKey\"
// value=\"...\"/>", "<property name=\"password\" value=\"...\"/>"), or the element's text when it
// has no value attribute ("<entry key=\"password\">...</entry>"). Code and settings stay.
std::string redact_secret_attributes(std::string_view text);

// The literal after a quoted secret name as the first argument of a call: "define('DB_PASSWORD',
// '...')", "setenv(\"API_TOKEN\", \"...\")", "props.setProperty(\"db.password\", \"...\")". A
// literal that starts a concatenation ("'Bearer ' + token"), code and settings stay.
std::string redact_secret_arguments(std::string_view text);

// The literal a call takes as a credential by its place: "Fernet(b'...')", "NetworkCredential(\"u\",
// \"...\")", "HTTPBasicAuth('u', '...')", "auth=('u', '...')", "server.login(u, '...')",
// "DriverManager.getConnection(url, u, '...')", "new PDO($dsn, u, '...')". Variables stay.
std::string redact_credential_arguments(std::string_view text);

// The literal that PowerShell's ConvertTo-SecureString makes a secure string of
// ("ConvertTo-SecureString \"...\" -AsPlainText"); a variable stays.
std::string redact_secure_string_literals(std::string_view text);

// Whether the lower-case text may hold a password of a SQL statement: "identified by", "set
// password", or "password" before a quote.
bool may_hold_sql_password(std::string_view lower);

// Passwords of SQL statements: "IDENTIFIED BY x", "IDENTIFIED BY PASSWORD '*...'", "WITH
// PASSWORD 'x'", "ENCRYPTED PASSWORD 'x'", "SET PASSWORD FOR u = 'x'". Bind parameters (":pw",
// "?") and variables stay.
std::string redact_sql_passwords(std::string_view text);

// Values of elements whose name says they hold a secret: Maven's and NuGet's settings files
// ("<password>...</password>", "<privateKey>"), "<token>", "<apiKey>" and the like. A likely
// name ("<sortKey>name</sortKey>") loses only a value that is no ordinary text.
std::string redact_secret_elements(std::string_view text);

// Whether the lower-case text holds a word that starts every name that says it holds a secret:
// without one, redact_tokens_near_secret_words finds nothing.
bool holds_secret_name_word(std::string_view lower);

// Generated-looking values within a few words after a word that names a secret, on the same line:
// "the Mailgun key is 3f9a...", "--token  for prod: Xk7Q...", "apikey=Xk7Q..." (a value glued to
// its name by "=" or ":" too). Without such a word a long random-looking value (a commit id, a
// UUID) is left alone, and so is one right after a word naming what it identifies ("token
// signature for client 8c1f...").
std::string redact_tokens_near_secret_words(std::string_view text);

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

// Whether the text may hold a private key block (redact_private_key_blocks): a PEM boundary or a
// PuTTY key file's header or private lines.
bool may_hold_private_key(std::string_view text);

}  // namespace velkor::redaction
