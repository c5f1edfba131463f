// Feeds arbitrary bytes to the blob reader, which must answer one of its two
// error texts or a plaintext 32 bytes shorter than the input. Each input is
// also sealed with the program's key and must open to itself.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assets/assets.h"
#include "assets/build_secrets.h"

namespace {

std::string seal(std::string_view plain) {
  unsigned char key[qd::assets_detail::kBlobKeySize];
  qd::assets_detail::produce_blob_key(key);
  const unsigned char nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string blob = "QDE1";
  blob.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  blob.resize(16 + plain.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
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
