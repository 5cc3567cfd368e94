// The values of variables, members and header lines whose name says they hold a secret, in the
// worker log's redaction.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// Values of variables whose name says they hold a secret ("DB_PASS=...", "_auth=...",
// "client_secret=..."), and of "Name: value" lines with a compound, upper-case, quoted or
// line-opening name that says so ("X-Functions-Key: ...", "STRIPE_KEY: ..." in a YAML file,
// "\"auth\": ..." in a JSON text). A name that is certain loses any value; a likely one
// ("TOKEN_TTL_SECONDS=3600", "sort_key=name") only a value that is not ordinary text.
std::string redact_named_values(std::string_view text);

}  // namespace velkor::redaction
