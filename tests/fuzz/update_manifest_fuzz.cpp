// Feeds arbitrary bytes to the manifest verifier and its parts.
//  * Base64: a text the strict decoder accepts is the one spelling of its bytes.
//  * Canonical JSON: the form reads back to itself.
//  * Signatures: a manifest signed with a key made for the run verifies, and
//    the same manifest with any one signature byte changed does not.
//  * Versions: the order is antisymmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sign_manifest.h"
#include "update/update.h"

namespace {

int sign_of(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A key pair made once per run: no signing key is kept in the tree.
  static const qd::signing::Seed seed = qd::signing::generate_seed().value();
  static const std::string key = qd::base64_encode(qd::signing::public_key(seed).value());

  if (auto bytes = qd::base64_decode_strict(text); bytes && qd::base64_encode(*bytes) != text) std::abort();
  for (std::string_view other : {"0.6.0", "1.2.3-alpha", "v2", ""}) {
    if (sign_of(qd::compare_versions(text, other)) != -sign_of(qd::compare_versions(other, text))) std::abort();
  }
  (void)qd::url_authority(text);

  auto value = qd::json::parse_value(text);
  if (!value.ok()) return 0;
  (void)qd::check_update_manifest(*value, "0.6.0", key);

  auto canonical = qd::canonical_json(*value);
  if (!canonical.ok()) return 0;
  auto reread = qd::json::parse_value(*canonical);
  if (!reread.ok()) std::abort();
  auto again = qd::canonical_json(*reread);
  if (!again.ok() || *again != *canonical) std::abort();

  if (!value->is_object()) return 0;
  auto signed_manifest = qd::signing::sign_manifest(*value, seed);
  if (!signed_manifest.ok()) std::abort();
  auto info = qd::check_update_manifest(*signed_manifest, "0.6.0", key);
  if (!info.ok() && info.error() != "The update manifest has no version or download link.") std::abort();
  std::string sig = *qd::base64_decode_strict((*signed_manifest)["signature"].get<std::string>());
  sig[size % 64] = static_cast<char>(sig[size % 64] ^ (1 + size % 255));
  (*signed_manifest)["signature"] = qd::base64_encode(sig);
  qd::json::Value body = *value;
  body.erase("signature");
  if (qd::verify_signature(body, (*signed_manifest)["signature"].get<std::string>(), key).ok()) std::abort();
  return 0;
}
