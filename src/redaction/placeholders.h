// What is never a secret though it stands where one would, for the worker log's redaction:
// template holes and placeholders, masks, help and usage lines' argument names, scheme words
// standing alone, and public key material. Every range a pass would hide is asked here first.
// Pure functions; safe from any thread. Each question reads a bounded part of the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::redaction {

// Whether the range [from, to) of the text, which a pass would hide, is never a secret:
// - a template hole or placeholder: "<your-token>", "${TOKEN}", "$(vault read x)", "{{ token }}",
//   "%API_TOKEN%", "$TOKEN", "YOUR_API_KEY", "your-secret-key-here", "PASTE_KEY_HERE", "CHANGE_ME",
//   or a part of one;
// - a mask: a run of one character ("********", "••••", "xxxxxxxx") or a few words of letters in
//   brackets that say the value is kept back ("(sensitive value)", "[hidden]", "(not set)");
// - an argument's name in a help or usage line: an upper-case word after an option ("--token
//   TOKEN", "-p PASSWORD,") at the end of its line, before a "," or "]", or before a description
//   two blanks on; "[=word]" after an option; the first word of a description two blanks after
//   an option that takes none ("-W, --password     force password prompt");
// - a scheme word standing alone ("Bearer", "Basic");
// - public key material: by its prefix ("age1...", "ssh-ed25519 AAAA...", "npub1...") or by the
//   label it follows on its line ("PublicKey = ...", "\"public_key\": \"...\"", "public key: ...").
bool is_never_secret(std::string_view text, size_t from, size_t to);

}  // namespace velkor::redaction
