// The values after credential labels in the worker log's redaction ("password: ...", "--token X",
// "Authorization: Bearer ..."; redact_label_value, in redaction.h), and generated-looking values a
// few words after a word that names a secret.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the lower-case text holds one of kLabelQuickWords: without one no label pass
// (redact_label_value) finds anything in it.
bool text_may_hold_label(std::string_view lower);

// Whether the lower-case text holds a word that starts every name that says it holds a secret:
// without one, redact_tokens_near_secret_words finds nothing.
bool holds_secret_name_word(std::string_view lower);

// Generated-looking values within a few words after a word that names a secret, on the same line:
// "the Mailgun key is 3f9a...", "--token  for prod: Xk7Q...", "apikey=Xk7Q..." (a value glued to
// its name by "=" or ":" too). Without such a word a long random-looking value (a commit id, a
// UUID) is left alone, and so is one right after a word naming what it identifies ("token
// signature for client 8c1f...").
std::string redact_tokens_near_secret_words(std::string_view text);

}  // namespace velkor::redaction
