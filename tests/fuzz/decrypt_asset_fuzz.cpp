// Feeds arbitrary bytes to the blob reader, which must answer one of its two
// error texts or a plaintext 32 bytes shorter than the input. Each input is
// also sealed with the program's key and must open to itself.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assets/assets.h"
#include "assets/build_secrets.h"
#include "seal.h"

namespace {

std::string seal(std::string_view plain) {
  unsigned char key[qd::assets_detail::kBlobKeySize];
  qd::assets_detail::produce_blob_key(key);
  const unsigned char nonce[qd::kSealNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string blob;
  const bool ok = qd::seal_blob(key, nonce, plain, &blob);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) std::abort();
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto opened = qd::decrypt_asset(input);
  if (opened.ok()) {
    if (opened->size() + 32 != size) std::abort();
  } else if (opened.error() != "Not an encrypted Quorin Desk asset." &&
             opened.error() != "The asset was encrypted with a different key.") {
    std::abort();
  }
  auto round = qd::decrypt_asset(seal(input));
  if (!round.ok() || *round != input) std::abort();
  return 0;
}
