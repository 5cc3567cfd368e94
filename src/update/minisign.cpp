/*
 * Turns minisign key and signature text into fixed-size values and checks a package against them.
 * Both parsers take one route: split into lines, drop blank ones at the end, decode the base64 and
 * test its exact size before copying fields out. A package's digest comes from the hasher, fed
 * piece by piece and finished once. The verifier takes key, signature and digest, and checks the
 * package before the trusted comment.
 */
#include "update/minisign.h"

#include <cstring>
#include <vector>

namespace velkor::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kMalformedSignature = "the signature file is malformed";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Splits at line feeds, a carriage return before one dropped; a final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four characters carry three bytes, and the extra 3 covers an incomplete group: the 56
  // characters of a key get room for 45 bytes and use 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // With no ignore set and no end pointer, libsodium fails on a foreign character or leftover
  // text, so a line decodes whole or not at all.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

Blake2b512::Blake2b512() { crypto_generichash_blake2b_init(&state_, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX); }

void Blake2b512::update(std::string_view bytes) {
  crypto_generichash_blake2b_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash, so call it once, after the last update; another message needs a new hasher.
Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest out{};
  crypto_generichash_blake2b_final(&state_, out.data(), out.size());
  return out;
}

Result<void> sodium_ready() {
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return err("the signature library could not start");
  return ok();
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  static constexpr std::string_view kMalformed = "the public key is malformed";
  TRY_VOID(sodium_ready());
  auto lines = lines_of(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return err(std::string(kMalformed));
  const auto bytes = base64_decode(trim(lines[0]));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. Testing the size first keeps the
  // indexing and the copies below in range.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return err(std::string(kMalformed));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  TRY_VOID(sodium_ready());
  auto lines = lines_of(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return err(std::string(kMalformedSignature));
  }
  const auto sig = base64_decode(trim(lines[1]));
  const auto global = base64_decode(trim(lines[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global line is a bare
  // signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return err(std::string(kMalformedSignature));
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return err("the signature uses an unknown algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept untrimmed, since the global signature covers these exact bytes and one changed space
  // would fail that check.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             const Blake2b512Digest& digest, std::optional<std::string_view> message) {
  TRY_VOID(sodium_ready());
  // Compared first to tell a wrong key from a changed package; a matching id proves nothing by
  // itself.
  if (key.key_id != signature.key_id) return err("the package was signed with another key");
  const unsigned char* signed_bytes = digest.data();
  unsigned long long signed_len = digest.size();
  if (!signature.prehashed) {
    // A legacy signature covers the package itself, so the digest cannot stand in for an absent
    // message.
    if (!message) return err("the package does not match its signature");
    signed_bytes = reinterpret_cast<const unsigned char*>(message->data());
    signed_len = message->size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, signed_len, key.key.data()) != 0) {
    return err("the package does not match its signature");
  }
  // The trusted comment is bound to this signature, so it cannot be moved onto another package.
  std::string global(signature.signature.begin(), signature.signature.end());
  // The signed text is the 64 raw signature bytes, then the comment without its prefix: a 20-byte
  // comment makes 84 bytes.
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0) {
    return err("the trusted comment does not match its signature");
  }
  return ok();
}

}  // namespace velkor::update
