// Signing update manifests: the maker's side of the update check. Used by
// tools/sign_manifest (releases) and by the tests, with the same canonical
// JSON as the program's verifier.
#pragma once

#include <string>
#include <string_view>

#include "core/core.h"

namespace qd::signing {

// A 32-byte Ed25519 seed (private key).
struct Seed {
  std::string bytes;
};

// From 64 hexadecimal digits.
Result<Seed> seed_from_hex(std::string_view hex);
// From a key file: a PEM PKCS#8 Ed25519 private key (openssl genpkey
// -algorithm ed25519) or a text of 64 hexadecimal digits.
Result<Seed> seed_from_file(const std::string& path);
// A new random seed (tests make their keys at run time; no key is kept in
// the source tree).
Result<Seed> generate_seed();

// The public key: 32 raw bytes.
Result<std::string> public_key(const Seed& seed);
std::string to_hex(std::string_view bytes);

// The 64-byte Ed25519 signature of a message.
Result<std::string> sign_bytes(const Seed& seed, std::string_view message);

// The manifest with "signature" set to the Base64 signature over the
// canonical JSON of all its other members (an old "signature" is replaced).
Result<json::Value> sign_manifest(json::Value manifest, const Seed& seed);

}  // namespace qd::signing
