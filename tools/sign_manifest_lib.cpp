/*
 * Turns key material into a raw 32-byte seed and uses that seed to sign. Seeds come from hex text,
 * a PEM file or OpenSSL's key generator, and the signing functions rebuild a key object from the
 * seed on each call, so no state is kept between calls. Signing a manifest runs from canonical
 * JSON through the raw signature to Base64. Failures come back as error results, after the OpenSSL
 * objects have been freed.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "sign_manifest.h"
#include "update/update.h"

namespace qd::signing {
namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string to_hex(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 128 up from becoming negative indexes. The byte 163 gives
  // 10 and 3, so "a3".
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<Seed> seed_from_hex(std::string_view hex) {
  // Trimming lets a key file end in a newline and still pass the exact length check below.
  hex = trim_unicode(hex);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 64) return err("a seed is 64 hexadecimal digits");
  Seed s;
  for (size_t i = 0; i < 64; i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return err("a seed is 64 hexadecimal digits");
    // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
    s.bytes += static_cast<char>(hi * 16 + lo);
  }
  return s;
}

Result<Seed> seed_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Text without a PEM header is taken as hexadecimal digits, so its errors are those of
  // seed_from_hex.
  if (text.find("-----BEGIN") == std::string::npos) return seed_from_hex(text);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // PEM can hold other key types, such as RSA, so the type is checked before the raw bytes are
  // read. Freeing a null key is harmless, which lets both failures share this branch.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return err(path + " holds no Ed25519 private key");
  }
  Seed s;
  s.bytes.resize(32);
  size_t len = 32;
  // On input len is the room in the buffer, on output the bytes written, hence the second check on
  // it.
  bool ok = EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(s.bytes.data()), &len) == 1;
  EVP_PKEY_free(key);
  if (!ok || len != 32) return err(path + " holds no Ed25519 private key");
  return s;
}

Result<Seed> generate_seed() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // The && chain stops at the first failed step, and key stays null unless generation got as far
  // as making one.
  const bool made = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made) {
    EVP_PKEY_free(key);
    return err("could not make an Ed25519 key");
  }
  Seed s;
  s.bytes.resize(32);
  size_t len = 32;
  bool ok = EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(s.bytes.data()), &len) == 1;
  EVP_PKEY_free(key);
  if (!ok || len != 32) return err("could not make an Ed25519 key");
  return s;
}

Result<std::string> public_key(const Seed& seed) {
  // OpenSSL refuses a seed of the wrong length, so an empty Seed ends in the error below.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed.bytes), seed.bytes.size());
  if (key == nullptr) return err("not an Ed25519 seed");
  std::string out(32, '\0');
  size_t len = 32;
  bool ok = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_free(key);
  if (!ok || len != 32) return err("could not derive the public key");
  return out;
}

Result<std::string> sign_bytes(const Seed& seed, std::string_view message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed.bytes), seed.bytes.size());
  if (key == nullptr) return err("not an Ed25519 seed");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = 64;
  // The digest argument is null because Ed25519 does its own hashing; it also needs the whole
  // message in one call, not in pieces.
  bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || len != 64) return err("signing failed");
  return sig;
}

Result<json::Value> sign_manifest(json::Value manifest, const Seed& seed) {
  if (!manifest.is_object()) return err("a manifest is a JSON object");
  // The signature cannot cover itself, so an old one must go before the canonical text is made.
  // Signing a signed manifest again with the same seed thus gives the same result.
  manifest.erase("signature");
  auto message = canonical_json(manifest);
  if (!message.ok()) return err(std::move(message).error());
  auto sig = sign_bytes(seed, *message);
  if (!sig.ok()) return err(std::move(sig).error());
  manifest["signature"] = base64_encode(*sig);
  return manifest;
}

}  // namespace qd::signing
