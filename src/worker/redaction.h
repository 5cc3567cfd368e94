// Secret redaction of worker tool arguments before they are written to the worker log: values after
// credential labels, credential-named object members, URL passwords, cookie values, tokens of
// well-known shapes and PEM blocks become markers, and the bulky text arguments of file-writing
// tools become their size. The arguments handed to the tool itself are never touched.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velkor::worker {

// The labels whose values are redacted, in the order the label pass applies them.
inline constexpr std::array<std::string_view, 24> kRedactionLabels = {
    "api_key",     "apikey",      "api-key",     "api key",                       //
    "access_key",  "accesskey",   "access-key",  "access key",                    //
    "auth_token",  "authtoken",   "auth-token",  "auth token",                    //
    "token",       "secret",      "password",    "passwd",      "authorization",  //
    "private_key", "privatekey",  "private-key", "private key",                   //
    "accountkey",  "account_key", "mysql_pwd",                                    //
};

// Every label holds one of these words (lower case): a text without any of them holds no label,
// and the label passes are passed over.
inline constexpr std::array<std::string_view, 6> kLabelQuickWords = {"key",   "token",         "secret",
                                                                     "passw", "authorization", "mysql_pwd"};

// The copy of a worker's tool arguments that goes to the log: redact_json_value, then each of the
// top-level string members "content", "new_string", "old_string" and "patch" replaced by
// "[REDACTED] ({n} bytes)" with the byte length of the redacted text.
Json redact_tool_args_for_log(const Json& args);
// The same copy as the compact JSON text the log keeps (dump_lossy of redact_tool_args_for_log),
// written straight from the arguments without building the copy, and held to a size the log can
// carry: a top-level member past 64 KiB becomes "[REDACTED] ({n} bytes)" (its size as sent, or
// after redaction when only redaction takes it past), and a whole text still past 256 KiB becomes
// that marker alone.
std::string redact_tool_args_log_text(const Json& args);

// A redacted copy: strings go through redact_text; an object member whose key, folded to lower
// case, contains a label or "cookie" is replaced whole by "[REDACTED]"; other keys are kept as they
// are; arrays and objects are walked; null, booleans and numbers are copied.
Json redact_json_value(const Json& value);

// The passes over one text, in order:
// - URL credentials: the password of "scheme://user:password@host" and the secret path of a
//   webhook URL ("https://hooks.slack.com/services/[REDACTED]");
// - every label's values (an Authorization value keeps its "Bearer" or "Basic" word);
// - cookie header values ("Cookie: [REDACTED]", "Set-Cookie: [REDACTED]", "--cookie [REDACTED]");
// - the glued "-pPASSWORD" of MySQL and MariaDB clients ("mysql -uroot -p[REDACTED]");
// - credentials of well-known shapes wherever a token starts, glued after "=", ":", quotes or
//   brackets too, held to the issuers' lengths so that short lookalikes stay;
// - every white-space separated word through redact_standalone_tokens (the words come back
//   joined by single blanks);
// - every PEM block.
std::string redact_text(std::string_view text);

// Replaces the value after each occurrence of `label` (lower case; matched in any case, anywhere,
// also inside a longer word) by "[REDACTED]".
std::string redact_label_value(std::string_view text, std::string_view label);

// "[REDACTED]" when the word starts like a well-known credential (JSON Web Token, provider secret
// keys, AWS access key id, GitHub, GitLab and Slack tokens); otherwise the word itself.
std::string redact_standalone_tokens(std::string_view word);

// Replaces each block from a "-----BEGIN" boundary through the end of the next "-----END ...-----"
// boundary by "[REDACTED PRIVATE KEY]"; a block without an end boundary runs to the end of the text.
std::string redact_private_key_blocks(std::string_view text);

}  // namespace velkor::worker
