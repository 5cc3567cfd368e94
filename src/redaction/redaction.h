// Secret redaction of worker tool arguments before they are written to the worker log: values after
// credential labels, credential-named object members and variables, URL passwords, webhook and
// signature parts of URLs, cookie values, command-line passwords, tokens of well-known shapes and
// private key blocks become markers, and the bulky text arguments of file-writing tools become
// their size. The arguments handed to the tool itself are never touched.
// Pure functions; safe from any thread. Every pass reads its text in time linear in its length.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json.h"
#include "redaction/values.h"

namespace velkor::redaction {

// What a hidden value, and a hidden private key, become.
inline constexpr std::string_view kRedactionMarker = "[REDACTED]";
inline constexpr std::string_view kPrivateKeyMarker = "[REDACTED PRIVATE KEY]";

// The labels whose values are redacted, in the order the label pass applies them.
inline constexpr std::array<std::string_view, 27> kRedactionLabels = {
    "api_key",     "apikey",      "api-key",     "api key",                        //
    "access_key",  "accesskey",   "access-key",  "access key",                     //
    "auth_token",  "authtoken",   "auth-token",  "auth token",                     //
    "token",       "secret",      "password",    "passwd",      "authorization",   //
    "private_key", "privatekey",  "private-key", "private key",                    //
    "accountkey",  "account_key", "mysql_pwd",   "passphrase",  "authentication",  //
    "passcode",                                                                    //
};

// Every label holds one of these words (lower case): a text without any of them holds no label,
// and the label passes are passed over.
inline constexpr std::array<std::string_view, 9> kLabelQuickWords = {
    "key", "token", "secret", "passw", "authorization", "mysql_pwd", "passphrase", "authentication", "passcode"};

// The compact JSON text the log keeps of a worker's tool arguments, written straight from them.
// Strings go through redact_text; arrays and objects are walked; null, booleans and numbers are
// kept. An object member is replaced whole by "[REDACTED]" when its key is certain to name a
// secret (name_secrecy: "password", "Authorization", "Cookie", "DB_PASS", "auth"), and when it
// likely does ("key", "TOKEN_TTL_SECONDS") with a text that reads as no ordinary text and that
// redact_text leaves as it is. In the members of an "env", "environment" or "headers" object,
// ["NAME", value] and {"name" (or "key"): NAME, "value": value} entries lose their value alike. A
// key that is itself a credential (redact_text hides something in it) becomes its redacted text,
// numbered " (2)", " (3)"... when another key of the object already reads so; members come out in
// the order of their logged keys. The top-level string members "content", "new_string",
// "old_string" and "patch" are measured, not redacted: they become "[REDACTED] ({n} bytes)" with
// the size bulky_text_size gives. The text is held to a size the log can carry: any other top-level member past 64 KiB
// becomes that marker too (its size as sent, or after redaction when only redaction takes it
// past), and a whole text still past 256 KiB becomes the marker alone.
std::string redact_tool_args_log_text(const Json& args);

// The passes over one text, in order:
// - PEM blocks and PuTTY key files (from "PuTTY-User-Key-File-" or "Private-Lines:" through the
//   "Private-MAC:" line) become "[REDACTED PRIVATE KEY]";
// - URL credentials: the password of "scheme://user:password@host", the secret path of a webhook
//   URL ("https://hooks.slack.com/services/[REDACTED]"; Discord, Teams, Zapier and IFTTT hooks;
//   any URL whose path holds a "hooks" or "webhook(s)" segment followed by a random-looking one),
//   and signature query values ("sig=", "Signature=", "X-Amz-Signature=", "X-Goog-Signature=",
//   "oauth_signature=");
// - password hashes, cookies.txt lines, cookie maps, a Kubernetes Secret's data and the items of a
//   YAML list under a secret's name (formats.h);
// - every label's values (redact_label_value; an Authorization or Authentication value keeps its
//   scheme word, whatever the scheme: "Authorization: SSWS [REDACTED]");
// - values of variables ("DB_PASS=[REDACTED]", "_auth=[REDACTED]") and of "Name: value" lines
//   with a compound, upper-case, quoted or line-opening name ("X-Honeycomb-Team: [REDACTED]",
//   "\"auth\": [REDACTED]") by the name's secrecy (name_secrecy): a certain name loses any value,
//   a likely one only a value that is no ordinary text ("TOKEN_TTL_SECONDS=3600" stays);
// - cookie header values ("Cookie: [REDACTED]", "Set-Cookie: [REDACTED]", "--cookie [REDACTED]");
// - passwords of command-line options (redact_command_passwords: "mysql -uroot -p[REDACTED]",
//   "curl -u user:[REDACTED]", "lftp -u user,[REDACTED]", "echo [REDACTED] | sudo -S"...);
// - "Pwd=" of a connection string, what echo feeds a file made on the fly for a secret option,
//   passwords told in prose or a comment ("root password set to [REDACTED]", "# pw [REDACTED]");
// - the password field of a .pgpass line ("host:5432:db:user:[REDACTED]");
// - values of elements named as secrets ("<password>[REDACTED]</password>"), by the same secrecy;
// - Terraform Cloud tokens ("<id>.atlasv1.<secret>") whole;
// - credentials of well-known shapes wherever a token starts, glued after "=", ":", quotes or
//   brackets too, held to the issuers' lengths so that short lookalikes stay;
// - generated-looking values (is_token_shaped) within a few words after a word that names a
//   secret, on its line ("the mailgun token is [REDACTED]");
// - URLs with percent-encoding or "+" blanks in their query: each is decoded and put through the
//   passes above, and when they hide something there the decoded, redacted text takes the URL's
//   place ("?cmd=mysql -uroot -p[REDACTED]");
// - every white-space separated word through redact_standalone_tokens (the words come back
//   joined by single blanks).
std::string redact_text(std::string_view text);

// Replaces the value after each occurrence of `label` (lower case; matched in any case, anywhere,
// also inside a longer word, after a letter or digit only when a ":" or "=" follows) by
// "[REDACTED]". Without ":" or "=" the label may be a word of a sentence: the next word (after a
// blank) goes only when it reads as no ordinary word, number, duration, path or flag ("password
// reset page", "docker secret ls" stay), or, after a flag's dashes ("--password X"), unless it is
// the next flag.
std::string redact_label_value(std::string_view text, std::string_view label);

// "[REDACTED]" when the word starts like a well-known credential (JSON Web Token, provider secret
// keys, AWS access key id, GitHub, GitLab and Slack tokens) and its body is no word of letters
// ("sk-learn" stays); otherwise the word itself.
std::string redact_standalone_tokens(std::string_view word);

// Replaces each block from a "-----BEGIN" boundary through the end of the next "-----END ...-----"
// boundary by "[REDACTED PRIVATE KEY]"; a block without an end boundary runs to the end of the text.
// PuTTY key files likewise: from "PuTTY-User-Key-File-" (or a "Private-Lines:" without it) through
// the value of the next "Private-MAC:" or "Private-Hash:" line, or to the next key file or the end.
std::string redact_private_key_blocks(std::string_view text);

}  // namespace velkor::redaction
