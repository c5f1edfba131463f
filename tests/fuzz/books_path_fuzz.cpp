// Feeds arbitrary request URIs to the "books" scheme over a books folder that
// sits next to a file it must never serve. A 200 answer must come from a path
// the judgement accepts and never carry the outside file; a refused path is
// always 403; decoding always gives UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "books/books.h"
#include "core/core.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "outside the manuals";

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path g_root;

void remove_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

fs::path make_runtime() {
  char tmpl[] = "/tmp/qd-books-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  fs::path root(dir);
  g_root = root;
  std::atexit(remove_root);
  put(root / "secret.png", kSecret);
  put(root / "rt" / "secret.png", kSecret);
  put(root / "rt" / "books" / "index.json", "[]");
  put(root / "rt" / "books" / "b" / "img.png", "png bytes");
  put(root / "rt" / "books" / "gif", "gif bytes");
  return root / "rt";
}

qd::books::Manuals& manuals() {
  static const fs::path runtime = make_runtime();
  static qd::books::Manuals m([] { return true; }, [] { return std::vector<fs::path>{runtime}; });
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const std::string& uri : {input, "books://localhost/" + input}) {
    const std::string path = qd::books::decode_request_path(uri);
    if (!qd::is_valid_utf8(path)) std::abort();
    const bool refused = qd::books::path_refused(path);
    const qd::books::ManualResponse r = qd::books::serve_manual_file(manuals(), uri);
    if (r.content_type.empty()) std::abort();
    if (refused && r.status != 403) std::abort();
    if (r.status == 200 && (refused || r.body == kSecret)) std::abort();
    if (r.status != 200 && r.status != 403 && r.status != 404) std::abort();
    if (r.status != 200 && !r.body.empty()) std::abort();

    // The same name read straight from a pack never fails any other way.
    const qd::books::ManualsSource pack = qd::books::PackSource{{{"b/img.png", "png"}}};
    auto bytes = qd::books::read_manual_file(pack, path);
    if (bytes.ok() && path != "b/img.png") std::abort();
  }
  return 0;
}
