// Values fixed when the program is built: the blob key and the two debug
// codes. Their definitions are generated from the build settings, so the
// source tree holds none of them.
#pragma once

#include <cstddef>
#include <string_view>

namespace qd::assets_detail {

constexpr size_t kBlobKeySize = 32;

// Writes the blob key into `out`. The caller wipes the buffer after use.
void produce_blob_key(unsigned char out[kBlobKeySize]);

// The four-digit codes that open the developer help and the manuals.
std::string_view developer_debug_code();
std::string_view manuals_debug_code();

}  // namespace qd::assets_detail
