// Strict Ed25519 verification (private to the update module).
#pragma once

#include <string_view>

namespace qd::ed25519 {

// Whether 32 bytes encode a point of the curve (canonically, y below p).
bool is_curve_point(std::string_view point);
// Whether an encoded point is one of the eight points of small order.
bool has_small_order(std::string_view point);

// RFC 8032 verification with the refusals that make a signature unique and
// bind it to the key: S must be below the group order, the key and R must be
// canonical encodings of curve points and not of small order. OpenSSL 3.0
// checks S but accepts small-order keys (with the identity as the key, any
// message "verifies" under R = identity, S = 0) and small-order R, so those
// checks are ours.
bool verify_strict(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace qd::ed25519
