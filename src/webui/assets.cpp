// The asset table: lookups in the generated index, Brotli decoding per call.

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "webui/asset_table.h"
#include "webui/webui.h"

namespace qd::webui {
namespace {

using detail::AssetEntry;

// Binary search, so it holds only while kAssets stays sorted by key in byte order, the order
// string_view's "<" uses too.
const AssetEntry* find_asset(std::string_view key) {
  const AssetEntry* begin = detail::kAssets;
  const AssetEntry* end = detail::kAssets + detail::kAssetCount;
  const AssetEntry* it = std::lower_bound(
      begin, end, key, [](const AssetEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  // lower_bound stops at the first key not below the wanted one, which may be a different key.
  // With "/b" in the table but no "/a", a search for "/a" lands on "/b", so equality has to be
  // checked as well as the end.
  return (it != end && std::string_view(it->key) == key) ? it : nullptr;
}

}  // namespace

namespace detail {
bool asset_contains(std::string_view key) { return find_asset(key) != nullptr; }
}  // namespace detail

std::optional<std::string> asset_get(std::string_view key) {
  const AssetEntry* e = find_asset(key);
  if (e == nullptr || e->offset + e->size > detail::kBlobSize) return std::nullopt;
  std::string out(e->plain_size, '\0');
  // Holds the room in the buffer on the way in and the bytes written on the way out.
  size_t decoded = out.size();
  // An empty file still needs a valid output pointer.
  uint8_t empty = 0;
  uint8_t* dst = out.empty() ? &empty : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(e->size, qd_page_blob + e->offset, &decoded, dst) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != e->plain_size) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> asset_keys() {
  std::vector<std::string> keys;
  keys.reserve(detail::kAssetCount);
  for (size_t i = 0; i < detail::kAssetCount; ++i) keys.emplace_back(detail::kAssets[i].key);
  return keys;
}

std::vector<std::string> asset_script_hashes(std::string_view key) {
  // The page-wide hashes come first whatever the key is; one key may then match several rows.
  std::vector<std::string> out(detail::kScriptHashes, detail::kScriptHashes + detail::kScriptHashCount);
  for (size_t i = 0; i < detail::kPageScriptHashCount; ++i) {
    if (key == detail::kPageScriptHashes[i].key) out.emplace_back(detail::kPageScriptHashes[i].hash);
  }
  return out;
}

}  // namespace qd::webui
