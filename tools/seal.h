// Sealing into the program's blob format: "QDE1", the 12-byte nonce, the
// AES-256-GCM ciphertext and its 16-byte tag. Used by the build's sealing
// tool (with a fresh random nonce) and by tests that make blobs of their own.
#pragma once

#include <string>
#include <string_view>

namespace qd {

inline constexpr size_t kSealNonceSize = 12;

// False when OpenSSL fails; `blob` is then unspecified.
bool seal_blob(const unsigned char key[32], const unsigned char nonce[kSealNonceSize], std::string_view plain,
               std::string* blob);

}  // namespace qd
