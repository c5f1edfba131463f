// Feeds arbitrary bytes to the index.json and book.json readers and, split at
// the first line feed into a query and a chapter, to the manuals search.
// Readers either fail with a text or give records that write back as JSON;
// the search keeps its counts and snippet bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "books/books.h"
#include "core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace qd::books;

  auto index = parse_index(input);
  if (index.ok()) {
    for (const IndexEntry& e : *index) (void)qd::json::dump(book_to_json(Book{e.id, e.title, e.version, {}}));
  } else if (index.error().empty()) {
    std::abort();
  }
  auto book = parse_book_file(input);
  if (book.ok()) {
    (void)qd::json::dump(book_to_json(Book{"b", "B", std::nullopt, book->chapters}));
    auto name = find_chapter({Book{"b", "B", std::nullopt, book->chapters}}, "b", "x");
    (void)name;
  } else if (book.error().empty()) {
    std::abort();
  }

  const size_t eol = input.find('\n');
  const std::string query(input.substr(0, eol == std::string_view::npos ? 0 : eol));
  const std::string text(eol == std::string_view::npos ? input : input.substr(eol + 1));
  const ManualsSource source = PackSource{{{"b/c.md", text}}};
  const Book b{"b", "B", std::nullopt, {Chapter{"c.md", "C", {}, {}}}};
  const uint64_t limit = size % 5;
  const ManualSearchResult r = search_manuals(source, {b}, query, limit);
  if (r.hits.size() > limit || r.hits.size() > r.total) std::abort();
  for (const ManualHit& h : r.hits) {
    if (h.heading.has_value() != h.heading_index.has_value()) std::abort();
    if (qd::count_scalars(h.snippet) > kSnippetChars + 2 || h.snippet.empty()) std::abort();
    if (!qd::is_valid_utf8(h.snippet)) std::abort();
  }
  (void)qd::json::dump(manual_search_to_json(r));
  return 0;
}
