/*
 * Verifies Ed25519 signatures under stricter rules than OpenSSL applies alone. verify_strict
 * settles the lengths, then S against the group order, then the key and R as canonical curve
 * points outside the small-order table, and asks OpenSSL last. The curve test works out x squared
 * from y with big numbers and asks whether it has a root. Nothing is kept between calls, and a
 * refusal is a plain false without a reason.
 */
#include "update/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace qd::ed25519 {
namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little endian.
const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The encodings of the points of order 1, 2, 4 and 8, without the sign bit
// (a point and its negation share y). Non-canonical spellings of these (y at
// or above p) are refused separately as non-canonical.
const uint8_t kSmallOrder[5][32] = {
    // y = 0: order 4
    {0},
    // y = 1: the identity
    {1},
    // y = p - 1: order 2
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // order 8
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// y below p = 2^255 - 19 (sign bit ignored).
bool is_canonical(const uint8_t* p) {
  // p is the bytes ed, thirty times ff, then 7f, so a smaller top or middle byte already puts y
  // below it. Otherwise the low byte decides: 0xec is p - 1 and passes, 0xed is p itself and
  // fails.
  if ((p[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; --i) {
    if (p[i] != 0xff) return true;
  }
  return p[0] < 0xed;
}

// S below the group order (both little endian).
bool scalar_is_reduced(const uint8_t* s) {
  // The most significant byte comes last, so the walk goes down from 31 and the first difference
  // decides: a top byte of 0x0f passes at once, 0x11 fails at once, 0x10 moves on to byte 30.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to L
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

}  // namespace

bool is_curve_point(std::string_view point) {
  if (point.size() != 32) return false;
  const uint8_t* p = bytes(point);
  if (!is_canonical(p)) return false;
  const bool sign = (p[31] & 0x80) != 0;
  uint8_t be[32];
  // BN_bin2bn reads big endian, so the bytes are turned round. The sign bit lands in be[0] and is
  // cleared there, since it belongs to x and not to y.
  for (int i = 0; i < 32; ++i) be[i] = p[31 - i];
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX* c = ctx.get();
  BN_CTX_start(c);
  BIGNUM* prime = BN_CTX_get(c);
  BIGNUM* y = BN_CTX_get(c);
  BIGNUM* y2 = BN_CTX_get(c);
  BIGNUM* d = BN_CTX_get(c);
  BIGNUM* t = BN_CTX_get(c);
  BIGNUM* u = BN_CTX_get(c);
  BIGNUM* v = BN_CTX_get(c);
  BIGNUM* x2 = BN_CTX_get(c);
  BIGNUM* e = BN_CTX_get(c);
  bool ok = false;
  bool good = x2 != nullptr;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  good = good && BN_set_bit(t, 255) && BN_sub(prime, t, BN_value_one()) && BN_sub_word(prime, 18);
  good = good && BN_set_word(d, 121666) && BN_mod_inverse(d, d, prime, c) != nullptr && BN_set_word(t, 121665) &&
         BN_mod_mul(d, d, t, prime, c) && BN_sub(d, prime, d);
  good = good && BN_bin2bn(be, 32, y) != nullptr && BN_mod_sqr(y2, y, prime, c);
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  good = good && BN_mod_sub(u, y2, BN_value_one(), prime, c) && BN_mod_mul(v, d, y2, prime, c) &&
         BN_mod_add(v, v, BN_value_one(), prime, c) && BN_mod_inverse(v, v, prime, c) != nullptr &&
         BN_mod_mul(x2, u, v, prime, c);
  if (good) {
    if (BN_is_zero(x2)) {
      // Reached for y = 1 and y = p - 1, where y^2 - 1 is 0 mod p.
      ok = !sign;  // x = 0 has no negative
    } else {
      // A square exactly when x2^((p-1)/2) = 1 (Euler's criterion).
      good = BN_sub(e, prime, BN_value_one()) && BN_rshift1(e, e) && BN_mod_exp(t, x2, e, prime, c);
      ok = good && BN_is_one(t);
    }
  }
  BN_CTX_end(c);
  return ok;
}

bool has_small_order(std::string_view point) {
  if (point.size() != 32) return false;
  const uint8_t* p = bytes(point);
  for (const auto& bad : kSmallOrder) {
    // Masking the sign bit lets five rows cover eight points: y = 1 and y = p - 1 have one point
    // each, the other three rows two each.
    if (std::memcmp(p, bad, 31) == 0 && (p[31] & 0x7f) == bad[31]) return true;
  }
  return false;
}

bool verify_strict(std::string_view public_key, std::string_view signature, std::string_view message) {
  // scalar_is_reduced gets a bare pointer and reads 32 bytes, so the lengths must be settled
  // first.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::string_view r = signature.substr(0, 32);
  if (!scalar_is_reduced(bytes(signature.substr(32)))) return false;
  if (!is_curve_point(public_key) || has_small_order(public_key)) return false;
  if (!is_curve_point(r) || has_small_order(r)) return false;

  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), 32);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing. EVP_DigestVerify may return a
  // negative value on error, so the result is compared with 1 and not taken as a truth value.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, bytes(signature), 64, bytes(message), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace qd::ed25519
