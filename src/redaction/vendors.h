// Credentials of the shapes their issuers publish, for the worker log's redaction: tokens found
// wherever they start ("key=ghp_...", "\"AKIA...\""), Terraform Cloud tokens found by their middle,
// and the word pass over white-space separated words (redact_standalone_tokens).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether a credential of a known shape starts some token of the text: the embedded-token pass
// changes nothing otherwise.
bool text_holds_embedded_token(std::string_view text);

// Replaces each credential of a known shape that starts a token, wherever the token sits: glued
// after "=", ":", a quote or a bracket too, held to the issuers' lengths.
std::string redact_embedded_tokens(std::string_view text);

// The length of the published credential prefix the text starts with ("ghp_", "glpat-",
// "sk_live_"; prefixes of three characters or more), or 0.
size_t known_prefix_length(std::string_view text);

// Terraform Cloud and Enterprise API tokens ("<14 letters and digits>.atlasv1.<secret>"): the
// only mark is in their middle, so each ".atlasv1." is found and the token around it goes whole.
inline constexpr std::string_view kAtlasInfix = ".atlasv1.";
std::string redact_atlas_tokens(std::string_view text);

// Whether the lower-case text names a one-time password ("otp", "2fa", "mfa", "authenticator").
bool may_hold_otp_seed(std::string_view lower);

// The base32 seeds of one-time passwords on a line that names them ("TOTP seed for the admin
// account: KRSXG5CTMVRXEZLU", "2FA secret JBSW Y3DP EHPK 3PXP"): sixteen letters or more of
// base32's alphabet with a digit among them.
std::string redact_otp_seeds(std::string_view text);

// Whether the word pass (redact_standalone_tokens) hides the white-space separated word whole.
bool is_credential_word(std::string_view word);

// Whether the word pass would give the text back as it is: ASCII words that are no credential,
// separated by single blanks, with no white space before the first or after the last.
bool words_unchanged(std::string_view text);

// The words of the text split at Unicode white space, joined by single blanks, each passed through
// redact_standalone_tokens.
std::string redact_words(std::string_view text);

}  // namespace velkor::redaction
