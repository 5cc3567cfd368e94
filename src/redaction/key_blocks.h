// Private key blocks in the worker log's redaction: PEM blocks (but those of public keys and
// certificates) and PuTTY key files go whole (redact_private_key_blocks, in redaction.h).
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace velkor::redaction {

// Whether the text may hold a private key block (redact_private_key_blocks): a PEM boundary or a
// PuTTY key file's header or private lines.
bool may_hold_private_key(std::string_view text);

}  // namespace velkor::redaction
