// Feeds arbitrary bytes to the package load as the content of QUORIN.qkb
// (the zip archive read from memory, or a sealed blob), and to the manifest
// reader on their own.
//  * A load that fails says so with one of its texts; one that succeeds has
//    valid UTF-8 chunk texts with their lowercased forms.
//  * Nothing of the load stays in the cache folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/text.h"
#include "fuzz_cache_dir.h"
#include "knowledge/package.h"
#include "knowledge/unicode.h"

namespace fs = std::filesystem;

namespace {

const fs::path& cache_dir() { return qd::fuzz::cache_dir("qd-fuzz-kb-package-"); }

bool starts_with_any(const std::string& s, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes) {
    if (qd::starts_with(s, p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  if (auto m = qd::knowledge::manifest_from_json(bytes); m.ok()) {
    if (!qd::is_valid_utf8(m->format) || !qd::is_valid_utf8(m->version)) std::abort();
  }

  auto pkg = qd::knowledge::knowledge_package_from_bytes(bytes, cache_dir(), cache_dir() / "runtime");
  if (pkg.ok()) {
    for (const auto& c : pkg->chunks) {
      if (!qd::is_valid_utf8(c.text) || c.text_lower != qd::knowledge::lower_text(c.text)) std::abort();
      if (!c.embedding.empty() && c.embedding.size() != pkg->embedding_dimension) std::abort();
    }
    if (pkg->model_dir) std::abort();  // no model folder exists here
  } else if (!starts_with_any(pkg.error(), {"Cannot decrypt the knowledge base: ",
                                            "The knowledge base is not a valid qkb: ", "The qkb has no ",
                                            "Cannot unpack ", "Invalid qkb manifest: ",
                                            "Unsupported knowledge base format ", "Cannot write ",
                                            "Cannot open chunks.db: ", "Unexpected chunks.db layout: ",
                                            "Cannot read chunks: "})) {
    std::abort();
  }
  if (!fs::is_empty(cache_dir())) std::abort();
  return 0;
}
