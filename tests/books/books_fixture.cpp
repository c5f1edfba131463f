/*
 * Builds the inputs of the manuals tests from lists of names and bytes. A list such as demo_files
 * goes through make_zip and then seal to become a pack, or through write_tree to become the same
 * manuals as a folder. Both sealing helpers share seal_with and differ only in the key they pass.
 * A failed archive open, archive close or sealing throws, which ends the test at its setup.
 */
#include "books_fixture.h"

#include <zip.h>

#include <stdexcept>

#include "assets/build_secrets.h"
#include "seal.h"

namespace qd::books::testing {

namespace fs = std::filesystem;

std::string make_zip(const Files& files) {
  qd::testing::TempDir tmp;
  const fs::path path = tmp / "a.zip";
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : files) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The last argument, 0, leaves the bytes owned by `files`; libzip reads them when zip_close
    // writes the archive, so they have to stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    // With ZIP_FL_OVERWRITE a later file replaces an earlier one of the same name. Tests rely on
    // this when they append a second book.json.
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  return qd::testing::read_file(path);
}

namespace {

std::string seal_with(const std::string& plain, const unsigned char* key) {
  const unsigned char nonce[qd::kSealNonceSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  std::string blob;
  if (!qd::seal_blob(key, nonce, plain, &blob)) throw std::runtime_error("sealing failed");
  return blob;
}

}  // namespace

std::string seal(const std::string& plain) {
  unsigned char key[assets_detail::kBlobKeySize];
  assets_detail::produce_blob_key(key);
  return seal_with(plain, key);
}

std::string seal_foreign(const std::string& plain) {
  unsigned char key[assets_detail::kBlobKeySize];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(0xA5 ^ i);
  return seal_with(plain, key);
}

void write_tree(const fs::path& dir, const Files& files) {
  for (const auto& [name, data] : files) {
    const fs::path p = dir / name;
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(p);
      continue;
    }
    fs::create_directories(p.parent_path());
    qd::testing::write_file(p, data);
  }
}

// index.json has to stay first: the scheme tests take files[0] as its content.
Files demo_files() {
  return {
      {"index.json", R"([{"id": "guide", "title": "User Guide", "version": "1.0"},
                         {"id": "theory", "title": "Theory"}])"},
      {"guide/", ""},
      {"guide/book.json", R"({"chapters": [
          {"file": "intro.md", "title": "Introduction", "first_page": 1, "last_page": 2},
          {"file": "parts/mesh.md", "title": "Meshing"}]})"},
      {"guide/intro.md", "# Introduction\n\nPage: 1\n\nWelcome to the solver.\n"},
      {"guide/parts/mesh.md", "# Meshing\n\nRefine the mesh near walls.\n"},
      {"guide/img/flow.png", std::string("\x89PNG\r\n\x1a\n", 8) + "fake"},
      {"theory/book.json", R"({"chapters": [{"file": "ns.md", "title": "Navier-Stokes", "first_page": null}]})"},
      {"theory/ns.md", "# Equations\n\nThe momentum equation.\n"},
  };
}

// Both lambdas hold `this` and read the fields at call time, so a test can change `open` or `dirs`
// later, but the object must stay where it was built.
TestManuals::TestManuals(std::vector<fs::path> runtime_dirs, bool start_open)
    : open(start_open),
      dirs(std::move(runtime_dirs)),
      manuals([this] { return open; }, [this] { return dirs; }) {}

}  // namespace qd::books::testing
