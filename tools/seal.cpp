/*
 * Builds a sealed blob in one pass over the caller's string: prefix and nonce first, then the
 * ciphertext, then the tag in the last 16 bytes. The buffer gets its final size before encryption,
 * so OpenSSL writes straight into it.
 */
#include "seal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace qd {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool seal_blob(const unsigned char key[32], const unsigned char nonce[kSealNonceSize], std::string_view plain,
               std::string* blob) {
  // The old content of blob goes here, so plain must not be a view into it.
  blob->assign("QDE1");
  blob->append(reinterpret_cast<const char*>(nonce), kSealNonceSize);
  const size_t header = blob->size();
  blob->resize(header + plain.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(blob->data()) + header;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first, because the nonce length must be set before key and nonce are
  // loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) {
    return false;
  }
  // EVP takes int lengths: long inputs go in pieces.
  size_t done = 0;
  size_t written = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  while (done < plain.size()) {
    const size_t piece = std::min<size_t>(plain.size() - done, size_t{1} << 30);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + written, &n, in + done, static_cast<int>(piece)) != 1) return false;
    done += piece;
    written += static_cast<size_t>(n);
  }
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &n) != 1) return false;
  written += static_cast<size_t>(n);
  // GCM adds no padding, so 5 bytes in give 5 out and the tag fits exactly.
  if (written != plain.size()) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + written) == 1;
}

}  // namespace qd
