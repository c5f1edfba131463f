// The manuals: the Quorin manuals as Markdown, installed beside the program as
// the enciphered pack books.pak or as a plain books folder. This module finds
// and loads them once, lists the books and their chapters, reads a chapter,
// searches every chapter line by line, and serves any manual file to the page
// through the "books" URI scheme.
//
// The manuals are closed until the user enters the manuals debug key: every
// entry point reads the process-wide flag first and, while it is false,
// neither loads nor reads anything. The first entry point that finds the
// manuals open loads them into a one-time cell that keeps the source, or the
// load's error, until the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/core.h"

namespace qd::books {

// ---- Source ----------------------------------------------------------------------

// Every entry of the unpacked pack (folder entries included), by exact name.
struct PackSource {
  std::unordered_map<std::string, std::string> entries;
};
// A books folder: <runtime folder>/books.
struct FolderSource {
  std::filesystem::path dir;
};
using ManualsSource = std::variant<PackSource, FolderSource>;

inline constexpr std::string_view kPackName = "books.pak";
inline constexpr std::string_view kFolderName = "books";

// The first runtime folder holding books.pak as a regular file decides (its
// pack is read, deciphered and unpacked, or its error is the result);
// otherwise the first holding books/index.json gives a FolderSource;
// otherwise "The QUORIN manuals are not installed.".
Result<ManualsSource> load_manuals_source(const std::vector<std::filesystem::path>& runtime_dirs);

// The bytes of one manual file by its relative name ('/' between parts).
// Pack: exact look-up, "{name} is not in the manuals" when absent. Folder:
// the file under the folder ("Cannot read {path}: {error}"), deciphered when
// it begins with "QDE1"; a name that would leave the folder (see
// path_refused) or holds a NUL is never read and fails like a missing entry.
Result<std::string> read_manual_file(const ManualsSource& source, std::string_view name);
// read_manual_file, then the bytes must be UTF-8 ("{name} is not UTF-8").
Result<std::string> chapter_text(const ManualsSource& source, std::string_view name);

// The one-time cell around load_manuals_source, with the open/closed flag it
// answers to. Thread-safe: concurrent first callers wait for one load.
class Manuals {
 public:
  using EnabledFn = std::function<bool()>;
  using DirsFn = std::function<std::vector<std::filesystem::path>()>;
  Manuals(EnabledFn enabled, DirsFn runtime_dirs);
  ~Manuals();
  Manuals(const Manuals&) = delete;
  Manuals& operator=(const Manuals&) = delete;

  // Whether the manuals are open now (read once at the start of each call).
  bool enabled() const;
  // Loads on the first call, then gives the source or a copy of the stored
  // error. Callers check enabled() first.
  Result<const ManualsSource*> source();
  // Whether the cell has been filled (a load ran).
  bool loaded() const;

 private:
  struct Cell;
  EnabledFn enabled_;
  DirsFn runtime_dirs_;
  std::unique_ptr<Cell> cell_;
};

// The program's manuals: the debug key's flag and the runtime folders.
Manuals& process_manuals();

// ---- Books and chapters ----------------------------------------------------------

struct IndexEntry {
  std::string id;
  std::string title;
  std::optional<std::string> version;
};

struct Chapter {
  std::string file;
  std::string title;
  std::optional<uint32_t> first_page;
  std::optional<uint32_t> last_page;
};

struct BookFile {
  std::vector<Chapter> chapters;
};

struct Book {
  std::string id;
  std::string title;
  std::optional<std::string> version;
  std::vector<Chapter> chapters;
};

// Strict readers (unknown keys ignored, duplicate keys refused, missing
// optional keys and null mean none). The error is the JSON reader's text.
Result<std::vector<IndexEntry>> parse_index(std::string_view bytes);
Result<BookFile> parse_book_file(std::string_view bytes);

// read_manual_file + parse; a parse failure is "Invalid {name}: {error}".
Result<BookFile> read_book_file(const ManualsSource& source, std::string_view name);
// index.json and every book file, in index order; the first failure is the
// result.
Result<std::vector<Book>> list_books(const ManualsSource& source);
// The relative name "{book}/{file}" of a chapter that the first book with
// that id lists, or "No chapter {file:?} in book {book:?}".
Result<std::string> find_chapter(const std::vector<Book>& books, std::string_view book, std::string_view file);

// A text in double quotes with '"', '\' and control characters escaped.
std::string quoted(std::string_view text);

// {"id", "title", "version", "chapters": [{"file", "title", "first_page", "last_page"}]}
json::OrderedValue book_to_json(const Book& book);

// ---- Search ----------------------------------------------------------------------

inline constexpr uint64_t kDefaultSearchLimit = 200;
inline constexpr size_t kSnippetChars = 180;
inline constexpr size_t kSnippetLead = 60;

struct ManualHit {
  std::string book;
  std::string file;
  std::string chapter;
  std::optional<std::string> heading;
  std::optional<uint64_t> heading_index;
  std::string snippet;
};

struct ManualSearchResult {
  std::vector<ManualHit> hits;  // heading lines first, then body lines
  uint64_t total = 0;           // every match, also those past the limit
};

// Lines that hold every word of `query` (lower-cased, as substrings), over all
// chapters of `books`. Chapters that cannot be read or are not UTF-8 are
// skipped. Never fails.
ManualSearchResult search_manuals(const ManualsSource& source, const std::vector<Book>& books,
                                  std::string_view query, uint64_t limit);

// {"hits": [{"book", "file", "chapter", "heading", "heading_index", "snippet"}], "total"}
json::OrderedValue manual_search_to_json(const ManualSearchResult& result);

// ---- The "books" URI scheme ------------------------------------------------------

struct ManualResponse {
  int status = 200;
  std::string content_type;  // the only header
  std::string body;
};

// The request's path: taken from the URI, leading '/' removed, percent-
// decoded once, read as UTF-8 (U+FFFD for invalid bytes), '\' made '/'.
std::string decode_request_path(std::string_view uri);
// Whether a decoded path leaves the manuals: empty, rooted, a drive prefix,
// '.' as first part, any '..' part, or a NUL anywhere.
bool path_refused(std::string_view path);
// By the text after the last '.' (the whole path without one), ASCII case
// ignored; "application/octet-stream" for anything unknown.
std::string content_type_for(std::string_view path);

// 403 while closed or for a refused path, 404 "manuals not installed" when
// the load failed, 404 for an unreadable file, else 200 with the bytes.
ManualResponse serve_manual_file(Manuals& manuals, std::string_view uri);

// ---- Commands --------------------------------------------------------------------

inline constexpr std::string_view kManualsClosed = "The manuals are not available.";

// books_list: the books as a JSON array.
Result<json::OrderedValue> books_list_command(Manuals& manuals);
// books_chapter: the chapter's Markdown text exactly as stored.
Result<std::string> books_chapter_command(Manuals& manuals, std::string_view book, std::string_view file);
// books_search: the search result; a missing limit means 200.
Result<json::OrderedValue> books_search_command(Manuals& manuals, std::string_view query,
                                                std::optional<uint64_t> limit);

}  // namespace qd::books
