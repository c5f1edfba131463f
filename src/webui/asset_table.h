// The generated asset table (page_index.cpp and page_blob.S, made from the
// page build by tools/pack_page.py). Private to the webui module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" const unsigned char qd_page_blob[];

namespace qd::webui::detail {

struct AssetEntry {
  const char* key;         // URL path beginning with "/"
  std::uint64_t offset;    // of the Brotli stream in qd_page_blob
  std::uint64_t size;      // of the Brotli stream
  std::uint64_t plain_size;
};

struct PageScriptHash {
  const char* key;   // an HTML file
  const char* hash;  // CSP hash source of one of its inline scripts
};

extern const std::size_t kBlobSize;
// Sorted by key, byte order.
extern const AssetEntry kAssets[];
extern const std::size_t kAssetCount;
// One hash source per script file of the page.
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const PageScriptHash kPageScriptHashes[];
extern const std::size_t kPageScriptHashCount;

// True when the table holds `key` (assets.cpp).
bool asset_contains(std::string_view key);

}  // namespace qd::webui::detail
