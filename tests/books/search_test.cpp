// The manuals search: headings, cleaning, snippets, order and limits.
#include <gtest/gtest.h>

#include "books_fixture.h"

namespace qd::books {
namespace {

// One book "b" with the given chapters (file name -> text), listed in order.
struct OneBook {
  // Each pair becomes a chapter listed by its file name, with its text stored in the pack under
  // "b/" plus that name. The book's id and the key prefix must agree, because the search finds a
  // chapter's text through both.
  explicit OneBook(const Files& chapters) {
    Book book{"b", "Book", std::nullopt, {}};
    PackSource pack;
    for (const auto& [file, text] : chapters) {
      book.chapters.push_back(Chapter{file, "Title of " + file, {}, {}});
      pack.entries["b/" + file] = text;
    }
    books.push_back(std::move(book));
    source = std::move(pack);
  }
  ManualSearchResult search(std::string_view query, uint64_t limit = kDefaultSearchLimit) const {
    return search_manuals(source, books, query, limit);
  }
  std::vector<Book> books;
  ManualsSource source;
};

// Flattens a hit to "[heading]index snippet" so that a whole result can be compared as a list of
// strings. An absent heading prints as "[-]" and a present but empty one as "[]", which keeps the
// two cases apart in the expectations.
std::string hit_text(const ManualHit& h) {
  return (h.heading ? "[" + *h.heading + "]" : std::string("[-]")) +
         (h.heading_index ? std::to_string(*h.heading_index) : std::string("-")) + " " + h.snippet;
}

std::vector<std::string> texts(const ManualSearchResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.push_back(hit_text(h));
  return out;
}

TEST(ManualSearch, HeadingLinesAndTheirIndex) {
  // Seven hash marks, or a hash with no space after it, leave a line in the body. Hashes followed
  // only by spaces do make a heading, with empty text, and it takes index 1.
  const OneBook b(Files{{"c.md",
                    "zeta before any heading\n"
                    "#zeta no space\n"
                    "# zeta One\n"
                    "####### zeta seven\n"
                    "###\n"
                    "######      \n"
                    "zeta under empty\n"
                    "# Page: 3 zeta\n"
                    "page: 4 zeta\n"
                    "Page: 5 zeta\n"
                    "## **Bold** zeta\n"
                    "zeta under bold\n"}});
  const auto r = b.search("zeta");
  // Heading hits come first, then body hits in line order. Two lines containing the term give no
  // hit: the heading "# Page: 3 zeta" and the body line "Page: 5 zeta". That heading still counts,
  // so it has index 2 and the bold one 3, while the lower-case "page: 4 zeta" is found as usual.
  EXPECT_EQ(texts(r), (std::vector<std::string>{
                          "[zeta One]0 zeta One",
                          "[**Bold** zeta]3 Bold zeta",
                          "[-]- zeta before any heading",
                          "[-]- #zeta no space",
                          "[zeta One]0 ####### zeta seven",
                          "[]1 zeta under empty",
                          "[Page: 3 zeta]2 page: 4 zeta",
                          "[**Bold** zeta]3 zeta under bold",
                      }));
  EXPECT_EQ(r.total, 8u);
  // "###" alone is a body line with its text, not a heading.
  EXPECT_EQ(texts(b.search("###")),
            (std::vector<std::string>{"[zeta One]0 ####### zeta seven", "[zeta One]0 ###"}));
}

TEST(ManualSearch, CleaningImagesAndBoldMarks) {
  // An image is replaced by an ellipsis, and an image that is never closed drops the rest of its
  // line. Cleaning comes before matching, so neither the dropped text nor an image's path can be
  // found.
  const OneBook b(Files{{"c.md",
                    "![a figure](img/a.png) word1\n"
                    "text ![one](x.png) mid ![two](y.png) end word2\n"
                    "before word3 ![never closed\n"
                    "![only](img.png)\n"
                    "**word4** and ** stray\n"
                    "***word5***\n"}});
  EXPECT_EQ(texts(b.search("word1")), std::vector<std::string>{"[-]- \u2026 word1"});
  EXPECT_EQ(texts(b.search("word2")), std::vector<std::string>{"[-]- text \u2026 mid \u2026 end word2"});
  EXPECT_EQ(texts(b.search("word3")), std::vector<std::string>{"[-]- before word3"});
  EXPECT_EQ(b.search("never").total, 0u);
  EXPECT_EQ(b.search("img.png").total, 0u);
  // Only the marks go: the spaces on both sides of the stray pair stay, which leaves two in a row.
  EXPECT_EQ(texts(b.search("word4")), std::vector<std::string>{"[-]- word4 and  stray"});
  // Pairs of asterisks are taken from the left, so three in a row lose two and keep one on each
  // side of the word.
  EXPECT_EQ(texts(b.search("word5")), std::vector<std::string>{"[-]- *word5*"});
}

TEST(ManualSearch, SnippetWindow) {
  const std::string a180(180, 'a');
  const std::string tail = std::string(150, 'x') + " needle " + std::string(40, 'y');  // 198 chars
  const std::string mid = std::string(100, 'x') + "needle" + std::string(200, 'y');   // 306 chars
  // Code points, not bytes: 181 characters of two bytes each.
  std::string wide;
  for (int i = 0; i < 181; ++i) wide += "\xC3\xA9";
  // The first two lines sit on either side of the limit: "key" plus 177 letters is exactly 180
  // characters and is shown whole, while "key" plus 178 is 181 and loses its last letter to an
  // ellipsis.
  const OneBook b(Files{{"c.md", "key" + a180.substr(3) + "\n" + "key" + a180.substr(2) + "\n" + tail + "\n" + mid +
                                "\n" + wide + "\n"}});
  const auto exact = b.search("key");
  ASSERT_EQ(exact.hits.size(), 2u);
  EXPECT_EQ(exact.hits[0].snippet, "key" + a180.substr(3));
  EXPECT_EQ(exact.hits[1].snippet, "key" + a180.substr(3) + "\u2026");
  const auto t = b.search("needle yyy");
  ASSERT_EQ(t.hits.size(), 2u);
  // The match is at 151, and a window starting 60 characters before it would run past the end of
  // the 198. The window is moved back to the last 180 characters instead, so only the front is
  // marked as cut.
  EXPECT_EQ(t.hits[0].snippet, "\u2026" + tail.substr(tail.size() - 180));
  // Here "needle" is at 100, so the window runs from 40 to 220 of 306 characters and is marked as
  // cut at both ends.
  EXPECT_EQ(t.hits[1].snippet, "\u2026" + mid.substr(40, 180) + "\u2026");
  const auto w = b.search("\xC3\x89");  // upper-case query term
  ASSERT_EQ(w.hits.size(), 1u);
  // 360 bytes are 180 of the two-byte characters. The upper-case query finds them, so case is
  // ignored beyond ASCII too.
  EXPECT_EQ(w.hits[0].snippet, wide.substr(0, 360) + "\u2026");
}

TEST(ManualSearch, TermsOrderLimitsAndLineEnds) {
  Files first = {{"1.md", "body alpha beta\r\n# Heading in first\r\nOverflow of ALPHA\r\nlast alpha"}};
  Files second = {{"2.md", "nothing\n# Alpha heading last\n"}};
  OneBook b(first);
  OneBook other(second);
  // The second helper stored its text under "b/2.md", but this book's id is "c". Its chapter list
  // can be reused as it is, while the text has to be entered again under "c/2.md".
  b.books.push_back(Book{"c", "Second", std::nullopt, other.books[0].chapters});
  std::get<PackSource>(b.source).entries["c/2.md"] = "nothing\n# Alpha heading last\n";

  const auto r = b.search("alpha");
  // The only heading hit is in the second book and still precedes the body hits of the first, so
  // headings rank above book order. The snippets also show that the carriage returns of the first
  // book are gone.
  EXPECT_EQ(texts(r), (std::vector<std::string>{"[Alpha heading last]0 Alpha heading last",
                                                  "[-]- body alpha beta", "[Heading in first]0 Overflow of ALPHA",
                                                  "[Heading in first]0 last alpha"}));
  EXPECT_EQ(r.hits[0].book, "c");
  EXPECT_EQ(r.hits[0].file, "2.md");
  EXPECT_EQ(r.hits[0].chapter, "Title of 2.md");
  EXPECT_EQ(texts(b.search("ALPHA alpha")), texts(r));
  // A term matches inside a word.
  EXPECT_EQ(texts(b.search("flow")), std::vector<std::string>{"[Heading in first]0 Overflow of ALPHA"});
  // One term that is missing from the line is enough to rule the line out.
  EXPECT_EQ(b.search("alpha gamma").total, 0u);
  EXPECT_EQ(b.search("\"alpha").total, 0u);  // quotation marks are part of a term

  // The limit shortens only the list of hits; the total still counts what was found, even with a
  // limit of 0.
  const auto none = b.search("alpha", 0);
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.total, 4u);
  const auto two = b.search("alpha", 2);
  const std::vector<std::string> all = texts(r);
  EXPECT_EQ(texts(two), (std::vector<std::string>(all.begin(), all.begin() + 2)));
  EXPECT_EQ(two.total, 4u);
  // A query without terms finds nothing, rather than every line. The ideographic space U+3000
  // counts as white space here.
  for (const char* empty : {"", "  \t\u3000 "}) {
    const auto e = b.search(empty);
    EXPECT_TRUE(e.hits.empty());
    EXPECT_EQ(e.total, 0u);
  }
  EXPECT_EQ(json::dump(manual_search_to_json(b.search("beta"))),
            R"({"hits":[{"book":"b","file":"1.md","chapter":"Title of 1.md","heading":null,)"
            R"("heading_index":null,"snippet":"body alpha beta"}],"total":1})");
}

TEST(ManualSearch, UnreadableChaptersAreSkipped) {
  qd::testing::TempDir d;
  testing::write_tree(d.path(), {{"b/latin1.md", "found caf\xE9"},
                                 {"b/foreign.md", seal_foreign("found secret")},
                                 {"b/ok.md", "found here"}});
  Book book{"b", "Book", std::nullopt, {}};
  // The readable chapter is listed last, so the search reaches it only if a missing, a wrongly
  // encoded and a foreign-key chapter before it are each passed over without ending the search.
  for (const char* f : {"missing.md", "latin1.md", "foreign.md", "ok.md"}) book.chapters.push_back({f, f, {}, {}});
  const auto r = search_manuals(FolderSource{d.path()}, {book}, "found", kDefaultSearchLimit);
  EXPECT_EQ(texts(r), std::vector<std::string>{"[-]- found here"});
  EXPECT_EQ(r.total, 1u);
}

}  // namespace
}  // namespace qd::books
