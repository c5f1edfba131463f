// The index and book files, the listing, find_chapter and the commands.
#include <gtest/gtest.h>

#include "books_fixture.h"

namespace qd::books {
namespace {

// Each row is parsed by one of the two parsers, and the outcome is turned into one string: the
// value's JSON, or "!" and the error. That lets good and bad input share a table.
TEST(BookRecords, IndexAndBookFileRules) {
  struct Case {
    const char* name;
    std::string json;
    bool index;      // parse as index.json, else as book.json
    const char* want;  // the listing's JSON of the parsed value, or "!" + an error fragment
  };
  // A missing version and a null one must give the same record. Repeating a known key is an error,
  // while an unknown key may repeat, as "x" does. Page numbers are u32: 4294967295 is the largest
  // that fits, and 4294967296, a negative, a fraction or a text is refused. An empty chapter list
  // is valid, but a missing one is not.
  const Case cases[] = {
      {"version missing", R"([{"id":"a","title":"A"}])", true, R"([{"id":"a","title":"A","version":null}])"},
      {"version null", R"([{"id":"a","title":"A","version":null}])", true, R"([{"id":"a","title":"A","version":null}])"},
      {"unknown keys ignored", R"([{"id":"a","title":"A","x":[1],"x":2}])", true,
       R"([{"id":"a","title":"A","version":null}])"},
      {"duplicate id", R"([{"id":"a","id":"b","title":"A"}])", true, "!duplicate field `id`"},
      {"missing title", R"([{"id":"a"}])", true, "!missing field `title`"},
      {"object, not array", R"({"id":"a","title":"A"})", true, "!expected a sequence"},
      {"version a number", R"([{"id":"a","title":"A","version":1}])", true, "!invalid type: integer `1`"},
      {"not JSON", "[", true, "!EOF"},
      {"pages missing and null", R"({"chapters":[{"file":"f","title":"T","last_page":null}]})", false,
       R"([{"file":"f","title":"T","first_page":null,"last_page":null}])"},
      {"largest u32", R"({"chapters":[{"file":"f","title":"T","first_page":0,"last_page":4294967295}]})", false,
       R"([{"file":"f","title":"T","first_page":0,"last_page":4294967295}])"},
      {"u32 overflow", R"({"chapters":[{"file":"f","title":"T","last_page":4294967296}]})", false,
       "!expected u32"},
      {"negative page", R"({"chapters":[{"file":"f","title":"T","first_page":-1}]})", false, "!expected u32"},
      {"fractional page", R"({"chapters":[{"file":"f","title":"T","first_page":1.5}]})", false, "!expected u32"},
      {"page as text", R"({"chapters":[{"file":"f","title":"T","first_page":"3"}]})", false, "!expected u32"},
      {"duplicate chapters", R"({"chapters":[],"chapters":[]})", false, "!duplicate field `chapters`"},
      {"no chapters", R"({})", false, "!missing field `chapters`"},
      {"empty chapters", R"({"chapters":[]})", false, "[]"},
  };
  for (const Case& k : cases) {
    std::string got;
    if (k.index) {
      auto r = parse_index(k.json);
      if (r.ok()) {
        json::OrderedValue v = json::OrderedValue::array();
        for (auto& e : *r) v.push_back(book_to_json(Book{e.id, e.title, e.version, {}}));
        // The erase count 14 is the length of `,"chapters":[]`; the two must change together.
        // `{"id":"a","title":"A","version":null,"chapters":[]}` becomes
        // `{"id":"a","title":"A","version":null}`.
        got = json::dump(v);
        // book_to_json adds the empty chapter list; compare without it.
        std::string::size_type at;
        while ((at = got.find(",\"chapters\":[]")) != std::string::npos) got.erase(at, 14);
      } else {
        got = "!" + r.error();
      }
    } else {
      // The parsed chapters are put into a made-up book only to reach the listing's JSON form; its
      // id and title are dropped when "chapters" is picked out.
      auto r = parse_book_file(k.json);
      got = r.ok() ? json::dump(book_to_json(Book{"b", "B", std::nullopt, r->chapters})["chapters"])
                   : "!" + r.error();
    }
    // For an error row, `want + 1` skips the mark and the rest may stand anywhere in the message.
    // The check of got[0] is needed as well, or a successful parse whose JSON happened to hold the
    // fragment would pass.
    if (k.want[0] == '!') {
      EXPECT_NE(got.find(k.want + 1), std::string::npos) << k.name << ": " << got;
      EXPECT_EQ(got[0], '!') << k.name;
    } else {
      EXPECT_EQ(got, k.want) << k.name;
    }
  }
}

// The PackSource is filled straight from the list, so no archive, key or runtime folder takes
// part. The text comparison pins the order of books, chapters and keys, and pages or versions that
// are absent must be written as null rather than left out.
TEST(BookRecords, ListingWritesTheRecordsInOrder) {
  const Files files = demo_files();
  const ManualsSource src = PackSource{{files.begin(), files.end()}};
  auto books = list_books(src);
  ASSERT_TRUE(books.ok()) << books.error();
  json::OrderedValue v = json::OrderedValue::array();
  for (const Book& b : *books) v.push_back(book_to_json(b));
  EXPECT_EQ(json::dump(v),
            R"([{"id":"guide","title":"User Guide","version":"1.0","chapters":[)"
            R"({"file":"intro.md","title":"Introduction","first_page":1,"last_page":2},)"
            R"({"file":"parts/mesh.md","title":"Meshing","first_page":null,"last_page":null}]},)"
            R"({"id":"theory","title":"Theory","version":null,"chapters":[)"
            R"({"file":"ns.md","title":"Navier-Stokes","first_page":null,"last_page":null}]}])");
}

// One unreadable book file turns the whole listing into an error, even when the books before it
// were fine.
TEST(BookRecords, ListingFailsWholeOnTheFirstBadFile) {
  struct Case {
    const char* name;
    Files files;
    const char* error;  // prefix
  };
  // In the third row book "a" parses and "b" is missing, and no partial list comes back. In the
  // fourth "a" is broken and "b" is missing too; the error names "a", so the files are taken in
  // index order and the first failure ends the work.
  const Case cases[] = {
      {"no index", {}, "index.json is not in the manuals"},
      {"index an object", {{"index.json", "{}"}}, "Invalid index.json: invalid type: map"},
      {"missing book file",
       {{"index.json", R"([{"id":"a","title":"A"},{"id":"b","title":"B"}])"}, {"a/book.json", R"({"chapters":[]})"}},
       "b/book.json is not in the manuals"},
      {"bad book file before a missing one",
       {{"index.json", R"([{"id":"a","title":"A"},{"id":"b","title":"B"}])"}, {"a/book.json", R"({"chapters":5})"}},
       "Invalid a/book.json: invalid type: integer `5`, expected a sequence"},
  };
  for (const Case& k : cases) {
    const ManualsSource src = PackSource{{k.files.begin(), k.files.end()}};
    const std::string e = error_of(list_books(src));
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // messages may go on after the expected part.
    EXPECT_EQ(e.rfind(k.error, 0), 0u) << k.name << ": " << e;
  }
}

// The names in the message are quoted with escapes, so quotes, control characters and invisible
// characters in a request stay readable in the error.
TEST(BookRecords, FindChapterQuotesLikeADebugPrint) {
  // Two books share the id "a" on purpose: "two.md" exists only in the second and must not be
  // found.
  const std::vector<Book> books = {
      Book{"a", "A", std::nullopt, {Chapter{"one.md", "One", {}, {}}}},
      Book{"a", "A again", std::nullopt, {Chapter{"two.md", "Two", {}, {}}}},
      Book{"b", "B", std::nullopt, {}},
  };
  EXPECT_EQ(*find_chapter(books, "a", "one.md"), "a/one.md");
  struct Case {
    const char* book;
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"a", "two.md", R"(No chapter "two.md" in book "a")"},  // only the first book "a" is searched
      {"A", "one.md", R"(No chapter "one.md" in book "A")"},
      {"b", "x.md", R"(No chapter "x.md" in book "b")"},
      {"c\"d", "say \"hi\"\\\t\n\r.md", R"(No chapter "say \"hi\"\\\t\n\r.md" in book "c\"d")"},
      {"\x01", "\xC3\xA9", "No chapter \"\xC3\xA9\" in book \"\\u{1}\""},
      // No-break space, zero-width space, a leading combining acute, then one after a letter.
      {"b", "\xC2\xA0\xE2\x80\x8B.md", R"(No chapter "\u{a0}\u{200b}.md" in book "b")"},
      {"b", "\xCC\x81" "e\xCC\x81", "No chapter \"\\u{301}" "e\xCC\x81\" in book \"b\""},
  };
  for (const Case& k : cases) EXPECT_EQ(error_of(find_chapter(books, k.book, k.file)), k.error);
}

TEST(BookCommands, ChapterIsServedExactlyAsStored) {
  Files files = demo_files();
  // This second guide/book.json is written after the demo's own and takes its place on disk, so
  // the new chapters are listed. "gone.md" is listed but never written.
  files.push_back({"guide/book.json", R"({"chapters":[{"file":"intro.md","title":"I"},{"file":"bom.md","title":"B"},
      {"file":"latin1.md","title":"L"},{"file":"gone.md","title":"G"},{"file":"sealed.md","title":"S"},
      {"file":"foreign.md","title":"F"}]})"});
  // The byte order mark, the CRLF line ends and the outer blanks must all come back unchanged.
  files.push_back({"guide/bom.md", "\xEF\xBB\xBF# T\r\n  spaced  \r\n"});
  // A lone E9 byte is "é" in Latin-1 but an incomplete sequence in UTF-8, so the chapter is
  // refused rather than converted.
  files.push_back({"guide/latin1.md", "caf\xE9"});
  // Sealed files may lie among plain ones in a books folder: this one is opened with the program's
  // key, while the foreign one below fails with its own message.
  files.push_back({"guide/sealed.md", seal("# Sealed\n")});
  files.push_back({"guide/foreign.md", seal_foreign("# Foreign\n")});
  TempDir d;
  write_tree(d.path() / "books", files);
  TestManuals t({d.path()});
  EXPECT_EQ(*books_chapter_command(t.manuals, "guide", "bom.md"), "\xEF\xBB\xBF# T\r\n  spaced  \r\n");
  EXPECT_EQ(*books_chapter_command(t.manuals, "guide", "sealed.md"), "# Sealed\n");
  EXPECT_EQ(error_of(books_chapter_command(t.manuals, "guide", "latin1.md")), "guide/latin1.md is not UTF-8");
  EXPECT_EQ(error_of(books_chapter_command(t.manuals, "guide", "foreign.md")),
            "The asset was encrypted with a different key.");
  EXPECT_EQ(error_of(books_chapter_command(t.manuals, "guide", "gone.md")).rfind("Cannot read ", 0), 0u);
  // Listed in no book file: refused before any file is read.
  EXPECT_EQ(error_of(books_chapter_command(t.manuals, "guide", "../index.json")),
            R"(No chapter "../index.json" in book "guide")");
  // guide does have an intro.md, but a chapter is looked up only in the book that was asked for.
  EXPECT_EQ(error_of(books_chapter_command(t.manuals, "theory", "intro.md")),
            R"(No chapter "intro.md" in book "theory")");
  // A missing chapter file does not spoil the listing.
  EXPECT_TRUE(books_list_command(t.manuals).ok());
}

// The fault is in theory, yet reading a chapter of guide and even an empty search fail with the
// same error, as each command depends on the complete listing.
TEST(BookCommands, ABrokenBookFileFailsEveryCommand) {
  Files files = demo_files();
  files.push_back({"theory/book.json", R"({"chapters": "none"})"});
  TempDir d;
  // make_zip replaces the demo's theory/book.json with the broken one, so the pack holds a single
  // entry of that name.
  write_file(d / "books.pak", seal(make_zip(files)));
  TestManuals t({d.path()});
  const std::string want = R"(Invalid theory/book.json: invalid type: string "none", expected a sequence)";
  EXPECT_EQ(error_of(books_list_command(t.manuals)).rfind(want, 0), 0u);
  EXPECT_EQ(error_of(books_chapter_command(t.manuals, "guide", "intro.md")).rfind(want, 0), 0u);
  EXPECT_EQ(error_of(books_search_command(t.manuals, "", std::nullopt)).rfind(want, 0), 0u);
}

}  // namespace
}  // namespace qd::books
