// The index of books, the book files, the listing and the three commands.
#include <unicode/uchar.h>

#include <cstdio>

#include "books/books.h"

namespace qd::books {

namespace {

// Null clears the field. A number is read into a local first, so a failed read leaves *out as it
// was.
Status read_opt_u32(const json::Node& n, std::optional<uint32_t>* out) {
  if (n.is_null()) {
    out->reset();
    return ok_status();
  }
  uint32_t v = 0;
  Status st = json::read_u32(n, &v);
  if (!st.ok()) return st;
  *out = v;
  return ok_status();
}

// The flag in each row says whether the key must be present: id and title must, version may be
// missing. The readers write straight into *out, so a record that fails can leave it half filled;
// parse_index therefore keeps an entry only when the status is ok.
Status read_index_entry(const json::Node& n, IndexEntry* out) {
  return json::read_record(
      n, "IndexEntry",
      {{"id", true, [out](const json::Node& v) { return json::read_string(v, &out->id); }},
       {"title", true, [out](const json::Node& v) { return json::read_string(v, &out->title); }},
       {"version", false, [out](const json::Node& v) { return json::read_opt_string(v, &out->version); }}});
}

// Both page numbers are optional and independent of each other, so a chapter may carry a first
// page without a last one. No check is made that they are in order.
Status read_chapter(const json::Node& n, Chapter* out) {
  return json::read_record(
      n, "Chapter",
      {{"file", true, [out](const json::Node& v) { return json::read_string(v, &out->file); }},
       {"title", true, [out](const json::Node& v) { return json::read_string(v, &out->title); }},
       {"first_page", false, [out](const json::Node& v) { return read_opt_u32(v, &out->first_page); }},
       {"last_page", false, [out](const json::Node& v) { return read_opt_u32(v, &out->last_page); }}});
}

Status read_book(const json::Node& n, BookFile* out) {
  return json::read_record(n, "BookFile", {{"chapters", true, [out](const json::Node& v) {
                                              return json::read_list(v, [out](const json::Node& item) {
                                                // A fresh Chapter for each item keeps optional pages
                                                // of one chapter from showing up in the next, and
                                                // also makes the move below harmless.
                                                Chapter c;
                                                Status st = read_chapter(item, &c);
                                                if (st.ok()) out->chapters.push_back(std::move(c));
                                                return st;
                                              });
                                            }}});
}

std::string invalid(std::string_view name, std::string_view error) {
  return "Invalid " + std::string(name) + ": " + std::string(error);
}

// Characters a debug print shows as \u{...}: controls, format and private
// characters, unassigned ones, separators other than the plain space, and a
// combining mark that would otherwise attach to the opening quote.
bool escaped_in_quotes(char32_t cp, bool first) {
  // The answer depends on the general category ICU gives the character, so which characters count
  // as unassigned follows the Unicode data of the linked ICU.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != ' ';
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return first;
    default:
      return false;
  }
}

// An unknown page becomes JSON null rather than a missing key, so a reader finds the same keys in
// every chapter.
json::OrderedValue opt_page(const std::optional<uint32_t>& p) {
  return p ? json::OrderedValue(*p) : json::OrderedValue(nullptr);
}

}  // namespace

// Parses the bytes into a node tree, then reads the list item by item. Any failure discards the
// entries gathered so far. Entries that share an id are both kept here; find_chapter later settles
// on the first.
Result<std::vector<IndexEntry>> parse_index(std::string_view bytes) {
  auto node = json::parse_node(bytes);
  if (!node.ok()) return err(std::move(node).error());
  std::vector<IndexEntry> out;
  Status st = json::read_list(*node, [&out](const json::Node& item) {
    IndexEntry e;
    Status r = read_index_entry(item, &e);
    if (r.ok()) out.push_back(std::move(e));
    return r;
  });
  if (!st.ok()) return err(std::move(st).error());
  return out;
}

Result<BookFile> parse_book_file(std::string_view bytes) {
  return json::read_text<BookFile>(bytes, read_book);
}

// The two kinds of failure read differently: an error from read_manual_file passes through
// unchanged, while a parse error gets the file's name in front, as in "Invalid guide/book.json:
// ...".
Result<BookFile> read_book_file(const ManualsSource& source, std::string_view name) {
  auto bytes = read_manual_file(source, name);
  if (!bytes.ok()) return err(std::move(bytes).error());
  auto book = parse_book_file(*bytes);
  if (!book.ok()) return err(invalid(name, book.error()));
  return book;
}

// Nothing is cached here: each call reads index.json and every book file again from the source.
// One unreadable or malformed book.json fails the whole listing, and with it all three commands,
// since they all go through open_listing.
Result<std::vector<Book>> list_books(const ManualsSource& source) {
  constexpr std::string_view kIndex = "index.json";
  auto bytes = read_manual_file(source, kIndex);
  if (!bytes.ok()) return err(std::move(bytes).error());
  auto entries = parse_index(*bytes);
  if (!entries.ok()) return err(invalid(kIndex, entries.error()));
  std::vector<Book> books;
  books.reserve(entries->size());
  for (IndexEntry& e : *entries) {
    // For an entry with id "guide" this reads "guide/book.json". The path must be built before the
    // id is moved into the Book below.
    auto file = read_book_file(source, e.id + "/book.json");
    if (!file.ok()) return err(std::move(file).error());
    books.push_back(Book{std::move(e.id), std::move(e.title), std::move(e.version), std::move(file->chapters)});
  }
  return books;
}

// Walks the text one code point at a time and copies or escapes each. The text a"b followed by a
// tab comes out as "a\"b\t", outer quotes included. find_chapter uses it so that odd names stay
// readable in its error.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t n = decode_utf8(text, i, &cp);
    if (n == 0) {  // not reachable for JSON texts; keep the byte visible
      char buf[16];
      // The cast matters where char is signed: byte 0xff would otherwise widen to a negative int
      // and print as \xffffffff instead of \xff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        // The index is an offset into the input, so zero means the character directly after the
        // opening quote.
        if (escaped_in_quotes(cp, i == 0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Both names must match exactly, case included. The returned name is put together only after the
// file was found in the book's own chapter list, so books_chapter_command cannot read a file that
// no listing names. With "guide" and "ch01.md" the result is "guide/ch01.md".
Result<std::string> find_chapter(const std::vector<Book>& books, std::string_view book, std::string_view file) {
  for (const Book& b : books) {
    if (b.id != book) continue;
    for (const Chapter& c : b.chapters) {
      if (c.file == file) return std::string(book) + "/" + std::string(file);
    }
    break;  // only the first book with that id is searched
  }
  return err("No chapter " + quoted(file) + " in book " + quoted(book));
}

// A missing version or page is written as null, so the shape of the object does not depend on the
// data.
json::OrderedValue book_to_json(const Book& book) {
  json::OrderedValue v = json::OrderedValue::object();
  v["id"] = book.id;
  v["title"] = book.title;
  v["version"] = book.version ? json::OrderedValue(*book.version) : json::OrderedValue(nullptr);
  json::OrderedValue chapters = json::OrderedValue::array();
  for (const Chapter& c : book.chapters) {
    json::OrderedValue ch = json::OrderedValue::object();
    ch["file"] = c.file;
    ch["title"] = c.title;
    ch["first_page"] = opt_page(c.first_page);
    ch["last_page"] = opt_page(c.last_page);
    chapters.push_back(std::move(ch));
  }
  v["chapters"] = std::move(chapters);
  return v;
}

// ---- Commands --------------------------------------------------------------------

namespace {

// The open manuals' source and book list, or the command's error.
struct Listing {
  // Points at the source kept in the Manuals cell and does not own it, so a Listing must not
  // outlive the Manuals it came from.
  const ManualsSource* source = nullptr;
  std::vector<Book> books;
};

// Shared first step of the three commands. The flag has to be tested before source() is called,
// because source() leaves that test to its callers and would load the manuals even while they are
// closed. The first error met, from the load or the listing, becomes the command's error.
Result<Listing> open_listing(Manuals& manuals) {
  if (!manuals.enabled()) return err(std::string(kManualsClosed));
  auto source = manuals.source();
  if (!source.ok()) return err(std::move(source).error());
  // The first star opens the Result, the second follows the pointer inside it.
  auto books = list_books(**source);
  if (!books.ok()) return err(std::move(books).error());
  return Listing{*source, std::move(books).value()};
}

}  // namespace

// An index without entries gives an empty array, not an error.
Result<json::OrderedValue> books_list_command(Manuals& manuals) {
  auto listing = open_listing(manuals);
  if (!listing.ok()) return err(std::move(listing).error());
  json::OrderedValue out = json::OrderedValue::array();
  for (const Book& b : listing->books) out.push_back(book_to_json(b));
  return out;
}

// Goes through the full listing even for one chapter, because find_chapter needs it to check the
// pair. Only then does chapter_text read the file and require UTF-8.
Result<std::string> books_chapter_command(Manuals& manuals, std::string_view book, std::string_view file) {
  auto listing = open_listing(manuals);
  if (!listing.ok()) return err(std::move(listing).error());
  auto name = find_chapter(listing->books, book, file);
  if (!name.ok()) return name;
  return chapter_text(*listing->source, *name);
}

Result<json::OrderedValue> books_search_command(Manuals& manuals, std::string_view query,
                                                std::optional<uint64_t> limit) {
  auto listing = open_listing(manuals);
  if (!listing.ok()) return err(std::move(listing).error());
  // Only a missing limit takes the default. An explicit 0 stays 0 and yields no hits, though the
  // total is still counted.
  return manual_search_to_json(
      search_manuals(*listing->source, listing->books, query, limit.value_or(kDefaultSearchLimit)));
}

}  // namespace qd::books
