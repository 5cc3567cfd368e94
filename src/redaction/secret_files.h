// Secrets told by where they are written or shown rather than by a label beside them, for the
// worker log's redaction: the lines of a file named as a secret's (names_secret_file) as a here
// document writes them or a note shows them, and a value alone on the line after one that names a
// secret (a command's output, an installer's message).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// False only when the text holds no here document ("<<") and no comment line naming a file.
bool may_hold_secret_file_body(std::string_view text);

// The values of each line of a secret file's body, from the first word on the line that reads as
// no ordinary text (a "name=" or "name:" before it set aside) to the line's end:
// - a here document written to such a file ("cat > /etc/openvpn/auth.txt <<'EOF'", "tee
//   ~/.config/app/token <<EOF"), up to its delimiter;
// - the lines after a comment that opens with such a file's path ("# /etc/postfix/sasl_passwd"),
//   comments at its head passed over, up to a blank line or the next comment.
// Comment lines, words of letters, paths and variables stay.
std::string redact_secret_file_bodies(std::string_view text);

// Whether the lower-case text holds a word that names a secret told on a line of its own.
bool may_hold_value_on_its_own_line(std::string_view lower);

// A value alone on its line, generated-looking (letters and digits, eight characters or more, no
// ordinary word), after a line that names a password, passphrase, token or secret (in any language
// the clause pass knows) and either ends
// with ":" ("Please use the following password to proceed to installation:") or is a command at a
// prompt ("$ argocd admin initial-password"), a blank line between them at most.
std::string redact_values_on_their_own_line(std::string_view text);

}  // namespace velkor::redaction
