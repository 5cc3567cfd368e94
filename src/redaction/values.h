// What a name and a value are, for the worker log's redaction: whether a variable, header, key or
// flag name says it holds a secret, whether a value reads like ordinary text (a word, a number, a
// duration, a path or a flag) and whether it is shaped like a generated token. The passes of the
// redaction hide a value by what it is, so that "password reset page" stays while "password
// Xk7Qp2Lm" goes.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::redaction {

// How sure a name is that its value is a secret.
enum class NameSecrecy {
  kNone,
  // A secret word in the name, but not as what it names ("TOKEN_TTL_SECONDS", "sort_key",
  // "TURKEY_TIMEZONE"): the value is hidden only when it does not read as ordinary text.
  kLikely,
  // What the name names is a secret ("DB_PASSWORD", "X-Api-Key", "client_secret", "_auth",
  // "X-Hub-Signature-256", "BEARER"): the value is hidden whatever it reads like.
  kCertain,
};

// The words of a name, lower case: split at every character that is no ASCII letter or digit and
// where a lower-case letter or a digit is followed by an upper-case one.
std::vector<std::string> name_words(std::string_view name);

// The secrecy of a variable, header, member, element or flag name. The name's last word (a trailing
// number or version word set aside: "X-Hub-Signature-256") decides: "password", "passwd",
// "passphrase", "pass", "secret(s)", "token", "auth", "bearer", "signature", "authorization",
// "authentication", "credential(s)", "creds", "cookie", "psk", "pat", "sshpass", words ending in
// "password", "passwd", "passphrase", "token", "secret", "apikey" and the like, "key" after a word
// such as "api", "access", "private", "secret", "client", "signing" or "encryption", "pwd" in a
// longer name, and "team" in an "X-" header are certain; any other word ending in "key" is
// likely. A name whose last word is "id", "path", "file", "dir", "name", "type", "size", or one
// that describes a secret's form ("rule", "regex", "pattern", "policy", "hint", "prompt", "label",
// "length", "placeholder", "field", "format", "validator") names something else, and so does one
// whose first word is "existing" (a secret kept elsewhere, named to be found there). A secret word before the last word
// makes the name likely.
NameSecrecy name_secrecy(std::string_view name);

// Whether a value reads as ordinary text: empty, a flag ("-v", "--force"), a number, a duration or
// size ("30s", "15m", "10MB"), a version ("1.2.3-beta.4"), a word of letters (with inner "-", "_",
// "." or "'", and few upper-case humps), or a path or URL ("src/", "Europe/Istanbul",
// "https://x.test/a") whose parts are all such words, numbers or names that do not look
// generated. Quotes and brackets around it and punctuation after it are set aside.
bool is_ordinary_value(std::string_view value);

// Whether a value is shaped like a generated credential as secret scanners' generic rules judge
// one: at least 20 characters of letters, digits and "+/=_.-~", mixing at least two of lower
// case, upper case and digits, with a character entropy of at least 3.5 bits, and not ordinary.
bool is_token_shaped(std::string_view value);

// Whether the words from `start` to the end of their line read as a sentence rather than a value:
// two or more words of letters or numbers (a comma or full stop after one aside), one of them a
// word that holds a sentence together ("the", "a", "to", "your", "is", "every"...). "click the link" and
// "the next lexical token" do; "correct horse battery staple" does not. Reads a bounded start.
bool reads_as_prose(std::string_view text, size_t start);

// Whether a value only chooses a setting: "none", "required", "true", "argon2id", "RS256" (any
// case, quotes and brackets around it set aside).
bool is_setting_word(std::string_view value);

// Whether the value that starts at `start` of the text is code or a reference rather than a
// literal: a call, an index or a generic type ("getpass.getpass(", "os.environ[",
// "Option<String>"), a member access of plain names ("process.env.API_KEY"), an expression
// keyword ("new ", "await "), a variable ("$PASS", "${PASS}", "%PASS%", "{{ secrets.PASS }}"), a
// template literal with a placeholder (f"..{x}..", `..${x}..`), a PowerShell command ("Read-Host
// -AsSecureString", "Get-Content secret.txt"), or a quoted name of a variable or key
// ("'WEATHER_API_KEY'", "\"db.password\""). Only the first 256 bytes from `start` are read.
bool is_code_value(std::string_view text, size_t start);

// Whether a value is the name of a type, as a declaration gives one after a secret's name ("pw:
// string", "password: &str", "token: SecretStr"), a closing bracket or "?" after it set aside.
bool is_type_name(std::string_view value);

// Whether the value that starts at `start` (after a quote, if any) is a variable: "$PASS",
// "${PASS}", "$(cat pw.txt)", "%PASS%", "{{ secrets.PASS }}".
bool is_reference_value(std::string_view text, size_t start);

// The length of a string literal's prefix at `start`: the letters (or "$", "@") a language puts
// right before the opening quote to say how the literal is read ("b'...'", "rb\"...\"", "f'...'",
// "u8\"...\"", "$\"...\""); 0 when no quote follows such a prefix, or when the letters end a longer
// word ("sub'").
size_t literal_prefix_length(std::string_view text, size_t start);

// Whether a value (its opening quote aside) reads as a path rather than a secret: "./...",
// "../...", "~/...", or "/" and a folder named by a word ("/tmp") or two named folders or more
// ("/run/secrets/db_password").
bool reads_as_path(std::string_view value);

// Whether the name of a file (its folders, quotes and brackets set aside) says that what is
// written to it is a secret: a word of it (as name_words splits it) holds "pass", "secret",
// "token", "pwd" or "cred", or is "apikey", "auth", "authinfo", "key" or "keys" ("~/.vault_pass",
// "auth.txt", "config/master.key", "sasl_passwd"), and no word says "pub" or "public".
bool names_secret_file(std::string_view path);

// Whether the body of a token behind a short vendor-style prefix ("abc_", "xyz-live-") is
// generated, as secret scanners' generic rules judge one: at least 30 letters and digits, both of
// them, letters beyond hex digits (a hash is none), a character entropy of at least 3.5 bits, and
// not read as words (few switches between letters and digits with a word's share of vowels).
bool is_generated_body(std::string_view body);

}  // namespace velkor::redaction
