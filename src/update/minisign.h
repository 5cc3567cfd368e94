// Reading minisign public keys and signature files and checking a package against them with
// libsodium: Ed25519 over the package's BLAKE2b-512 digest (prehashed, "ED") or over the package
// itself (legacy, "Ed"), then the global signature over the signature and its trusted comment.
// Thread-safety: pure functions and a plain hasher value; any thread.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::update {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": signs the BLAKE2b-512 digest; "Ed": signs the bytes themselves
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// BLAKE2b-512 over bytes fed in any number of pieces.
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::string_view bytes);
  Blake2b512Digest finish();

 private:
  crypto_generichash_blake2b_state state_;
};

// Makes libsodium ready; safe to call many times from any thread.
Result<void> sodium_ready();

// A public key: the two-line key file ("untrusted comment: ..." and the key line) or the key line
// alone. Errors: "the public key is malformed".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A signature file: untrusted comment, signature line, "trusted comment: ..." and the global
// signature line. Errors (reasons, without a prefix): "the signature file is malformed",
// "the signature uses an unknown algorithm".
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature. `digest` is the BLAKE2b-512 of the package; `message` is the package
// itself, needed only by a legacy signature. Errors (reasons, without a prefix):
// "the package was signed with another key", "the package does not match its signature",
// "the trusted comment does not match its signature".
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             const Blake2b512Digest& digest, std::optional<std::string_view> message);

}  // namespace velkor::update
