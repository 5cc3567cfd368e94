// Literals that code gives a variable named as a secret other than by a plain assignment, for the
// worker log's redaction: a fallback ("process.env.DB_PASS || 'X'", "os.getenv('API_TOKEN', 'X')",
// "${ADMIN_PASSWORD:-X}"), a declaration with a type between name and value ("const DB_PASS: &str =
// \"X\""), a Terraform variable's default, and a literal decoded into one ("PASS=$(echo 'X' | base64
// -d)").
// Pure functions; safe from any thread. Every pass reads its text in time linear in its length.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the lower-case text may hold such a literal: a fallback operator or call, a typed
// declaration's ": ", a Terraform "default" or a command substitution in it.
bool may_hold_secret_declaration(std::string_view lower);

// The quoted literal a variable named as a secret falls back on: after "||", "??", "?:" or " or "
// whose left side (or the variable it is assigned to) names a secret; the second argument of a
// getter handed a secret's name ("getenv", "get", "fetch", "getOrDefault", "getProperty", "env");
// the default of a shell expansion ("${DB_PASSWORD:-X}", ":=" too). Empty literals, variables and
// placeholders stay.
std::string redact_fallback_literals(std::string_view text);

// The literal of a declaration that names a secret and writes a type between name and value
// ("const STAGING_PASS: &str = \"X\"", "val token: String = \"X\""), the "default" of a Terraform
// variable block named as a secret, and what echo or printf feeds a decoder in a command substitution
// assigned to a secret's variable ("VPN_PASS=$(echo 'X' | base64 -d)").
std::string redact_declared_literals(std::string_view text);

}  // namespace velkor::redaction
