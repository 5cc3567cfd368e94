// The minisign public-key and signature readers: whatever they accept, a signature verifies only
// against the key that really made it, for the package it was made for, with its own trusted
// comment (the genuine signatures are kept below, made by the minisign program, their secret keys
// thrown away).
#include "update/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fuzz_support.h"

namespace {

using velkor::update::MinisignPublicKey;
using velkor::update::MinisignSignature;

constexpr std::size_t kMaxSignedInput = 16 * 1024;
constexpr std::string_view kPackage{"velkor update package\0bytes", 27};

constexpr std::string_view kKeyA =
    "untrusted comment: minisign public key A8E012D5156DFE94\n"
    "RWSU/m0V1RLgqIzPvoszecBqela/W/eMYeaOjZztqXt7RcYoPi0ryTZL\n";
constexpr std::string_view kKeyB =
    "untrusted comment: minisign public key D3A7A8FC7240469F\n"
    "RWSfRkBy/Kin08q3x7ZRlYJiSXz6qvMYBdDUxS3SUri55TE2ntpzGtM6\n";

// The package signed by A (prehashed and legacy) and by B (prehashed).
constexpr std::string_view kSignedByA[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUSU/m0V1RLgqIbOVE8ly5OAkAEp0nqD7WpHQHHA5KNP56WrJUOmAJA7NTjw4JStP/6hXzE05EWXS+KAnZD8QgZ1koeoW9csngI=\n"
    "trusted comment: version:1.2.3 platform:linux-x86_64\n"
    "g7SAvwESDMKgxGggpcP7UmOE9bjm2KZFexhp6476hKiH6ss/LPtnURE9c7XXkJq/VSS+PGH5IBKq9EfMdPNdAw==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWSU/m0V1RLgqC0lySVB/dScqp97PEmxxdw4ekvE4RDPzf0A4Gq7q0oL6hHhxcpxNbohlNFqhal3m/BZrHoQ5jEYsxQp5fE0vA0=\n"
    "trusted comment: version:1.2.3 platform:linux-x86_64\n"
    "w+fJ7aqz8tbsjz8QuuIJ+4CWZsB3H8Pvh8jPdn9fut0HBewbqRNsgCU/q00P1kOUtls6u2YzzSimNSBVoHr9Ag==\n",
};
constexpr std::string_view kSignedByB[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUSfRkBy/Kin03MNt+75MII6fFE+h+QSsJGuy3Pc0KPBfZSF056m5QPMLK+Te2BA6Cbv8FePcKBMmRmArzZrHTGwyPdRwp9ZpgM=\n"
    "trusted comment: version:1.2.3 platform:linux-x86_64\n"
    "1bfaCxOqCSUqHEq+RWZUZROT9L1GRRcOvw6pHvIerRG9Z7y13+uoYYbz+ByEQeW6DX8vm5HwI4qjSfCJv87eCQ==\n",
};

bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

struct Known {
  MinisignPublicKey key;
  std::vector<MinisignSignature> genuine;
};

std::vector<Known> known_keys() {
  std::vector<Known> out;
  const auto add = [&](std::string_view key_text, const auto& signatures) {
    auto key = velkor::update::parse_minisign_public_key(key_text);
    velkor::fuzz::check(key.ok(), "a kept public key does not read", key_text);
    Known k{*key, {}};
    for (const auto text : signatures) {
      auto sig = velkor::update::parse_minisign_signature(text);
      velkor::fuzz::check(sig.ok(), "a kept signature does not read", text);
      k.genuine.push_back(*sig);
    }
    out.push_back(std::move(k));
  };
  add(kKeyA, kSignedByA);
  add(kKeyB, kSignedByB);
  return out;
}

bool verifies(const MinisignPublicKey& key, const MinisignSignature& sig) {
  velkor::update::Blake2b512 hasher;
  hasher.update(kPackage);
  return velkor::update::verify_minisign(key, sig, hasher.finish(), kPackage).ok();
}

// A signature that verifies under `key` must be one its owner made.
void check_verification(const MinisignPublicKey& key, const MinisignSignature& sig, const std::vector<Known>& known) {
  if (!verifies(key, sig)) return;
  for (const auto& k : known) {
    if (k.key.key != key.key) continue;
    for (const auto& g : k.genuine) {
      if (same(g, sig)) return;
    }
  }
  velkor::fuzz::fail("a signature verifies against a key that did not make it", sig.trusted_comment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxSignedInput) return 0;
  static const std::vector<Known> known = known_keys();
  const auto text = velkor::fuzz::as_text(data, size);

  // The whole input as a signature file, checked against every kept key.
  if (auto sig = velkor::update::parse_minisign_signature(text); sig.ok()) {
    for (const auto& k : known) check_verification(k.key, *sig, known);
  }
  // The whole input as a key file; before a NUL a key, after it a signature, checked together.
  (void)velkor::update::parse_minisign_public_key(text);
  const auto nul = text.find('\0');
  if (nul != std::string_view::npos) {
    auto key = velkor::update::parse_minisign_public_key(text.substr(0, nul));
    auto sig = velkor::update::parse_minisign_signature(text.substr(nul + 1));
    if (key.ok() && sig.ok()) check_verification(*key, *sig, known);
  }
  return 0;
}
