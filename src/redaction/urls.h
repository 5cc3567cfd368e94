// The URL passes of the worker log's redaction: the password of "scheme://user:password@host",
// the secret path of a webhook URL, signature query values, and URLs that carry a secret
// percent-encoded in their query.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// "scheme://user:PASSWORD@host" keeps everything but the password; a user name alone is kept,
// but for the key of a Sentry DSN ("https://KEY@o1.ingest.sentry.io/2").
std::string redact_url_passwords(std::string_view text);

// "user:PASSWORD@host" without a scheme, as a driver's connection string writes it ("app:X@tcp(db:3306)/shop",
// "etl:X@pg-main:5432/etl" of a URL whose "://" was mistyped): the password goes when it reads as
// one (is_value_shaped), so that "mailto:bob@example.org" and "user:pass@host" in help stay.
std::string redact_schemeless_userinfo(std::string_view text);

// Webhook URLs of the well-known services (Slack, Discord, Teams, Zapier, IFTTT) keep their host
// and route; the rest of the path is the credential. Their host may come without a scheme.
std::string redact_secret_url_paths(std::string_view text);

// Any URL whose path goes through a "hooks" or "webhook(s)" segment to a random-looking one keeps
// the path up to that segment; the rest of the path is the hook's secret.
std::string redact_webhook_paths(std::string_view text);

// The value of each signature parameter of a query ("&sig=...", "?X-Amz-Signature=..."), also at
// the start of a word ("sig=..." of a bare SAS token).
std::string redact_signature_parameters(std::string_view text);

// A pass over a whole text.
using TextPass = std::string (*)(std::string_view);

// A URL may carry a command or a key percent-encoded in its query ("?cmd=mysql%20-uroot%20-pX"):
// a URL that reads differently once decoded ("+" in its query read as a blank) goes through
// `passes`, and when they hide something there the decoded, redacted text takes its place.
std::string redact_encoded_urls(std::string_view text, TextPass passes);

}  // namespace velkor::redaction
