// seal_blob: seals a file into the program's blob format.
//
//   seal_blob [--key-hex HEX] INPUT OUTPUT
//
// Writes "QDE1", a fresh random 12-byte nonce, the AES-256-GCM ciphertext of
// INPUT and its 16-byte tag to OUTPUT. The key is the one this build was
// configured with (QD_BLOB_KEY_HEX), unless --key-hex names another 32-byte
// key (64 hex digits), which the tests use to make blobs of a foreign key.
// INPUT or OUTPUT may be "-" for standard input or output.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "assets/build_secrets.h"
#include "seal.h"

namespace {

constexpr size_t kKeySize = qd::assets_detail::kBlobKeySize;

int usage() {
  std::fprintf(stderr, "usage: seal_blob [--key-hex HEX] INPUT OUTPUT\n");
  return 2;
}

bool parse_key_hex(const std::string& hex, unsigned char out[kKeySize]) {
  if (hex.size() != kKeySize * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

bool read_input(const std::string& path, std::string* out) {
  if (path == "-") {
    out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_output(const std::string& path, const std::string& bytes) {
  if (path == "-") {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    return static_cast<bool>(std::cout);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string key_hex;
  if (args.size() >= 2 && args[0] == "--key-hex") {
    key_hex = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) return usage();

  unsigned char key[kKeySize];
  if (key_hex.empty()) {
    qd::assets_detail::produce_blob_key(key);
  } else if (!parse_key_hex(key_hex, key)) {
    std::fprintf(stderr, "seal_blob: --key-hex needs 64 hexadecimal digits\n");
    return 2;
  }

  std::string plain;
  if (!read_input(args[0], &plain)) {
    OPENSSL_cleanse(key, sizeof key);
    std::fprintf(stderr, "seal_blob: cannot read %s: %s\n", args[0].c_str(), std::strerror(errno));
    return 1;
  }
  std::string blob;
  unsigned char nonce[qd::kSealNonceSize];
  const bool sealed = RAND_bytes(nonce, sizeof nonce) == 1 && qd::seal_blob(key, nonce, plain, &blob);
  OPENSSL_cleanse(key, sizeof key);
  if (!sealed) {
    std::fprintf(stderr, "seal_blob: sealing failed\n");
    return 1;
  }
  if (!write_output(args[1], blob)) {
    std::fprintf(stderr, "seal_blob: cannot write %s: %s\n", args[1].c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
