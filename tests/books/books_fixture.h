// Shared fixtures of the manuals tests: zip archives and sealed blobs made in
// the test, manuals trees on disk, and a Manuals cell whose open flag and
// runtime folders the test controls.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "books/books.h"
#include "support/test_support.h"

namespace qd::books::testing {

using Files = std::vector<std::pair<std::string, std::string>>;

// A zip archive (deflated entries, in the given order) holding `files`; a
// name ending in '/' becomes a folder entry.
std::string make_zip(const Files& files);
// The blob form of `plain` under the program's key, or under another one.
std::string seal(const std::string& plain);
std::string seal_foreign(const std::string& plain);

// Writes each file under `dir`, making folders as needed.
void write_tree(const std::filesystem::path& dir, const Files& files);

// A small, valid set of manuals: two books, three chapters, one image.
Files demo_files();

// A Manuals cell over the given runtime folders, open while `*open` is true.
struct TestManuals {
  explicit TestManuals(std::vector<std::filesystem::path> dirs, bool start_open = true);
  bool open;
  std::vector<std::filesystem::path> dirs;
  Manuals manuals;
};

// The error text of a failed result, or "<ok>".
template <typename T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error();
}

}  // namespace qd::books::testing

// The manuals tests name these fixtures without their namespaces.
namespace qd::books {
using testing::demo_files;
using testing::error_of;
using testing::Files;
using testing::make_zip;
using testing::seal;
using testing::seal_foreign;
using testing::TestManuals;
using testing::write_tree;
using qd::testing::TempDir;
using qd::testing::write_file;
}  // namespace qd::books
