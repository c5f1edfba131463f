// The demo manuals that the build seals into its runtime folder: they load
// with the build's key, every listed chapter reads, and every image that a
// chapter shows is served as an image.
#include <gtest/gtest.h>

#include <regex>

#include "books_fixture.h"

namespace qd::books {
namespace {

TEST(DemoManuals, EveryChapterAndImageIsServed) {
  testing::TestManuals t({QD_TEST_DEV_RUNTIME});
  auto source = t.manuals.source();
  ASSERT_TRUE(source.ok()) << source.error();
  ASSERT_TRUE(std::holds_alternative<PackSource>(**source));
  auto books = list_books(**source);
  ASSERT_TRUE(books.ok()) << books.error();
  ASSERT_EQ(books->size(), 2u);

  const std::regex image(R"(!\[[^\]]*\]\(([^)\s]+)\))");
  int images = 0;
  int pngs = 0;
  for (const Book& b : *books) {
    ASSERT_FALSE(b.chapters.empty()) << b.id;
    for (const Chapter& c : b.chapters) {
      auto text = books_chapter_command(t.manuals, b.id, c.file);
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(text->rfind("# ", 0), 0u) << c.file;
      EXPECT_NE(text->find("Page: "), std::string::npos) << c.file;
      for (std::sregex_iterator it(text->begin(), text->end(), image), end; it != end; ++it) {
        const std::string rel = b.id + "/" + (*it)[1].str();
        std::string encoded;
        for (char ch : rel) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
        const ManualResponse r = serve_manual_file(t.manuals, "books://localhost/" + encoded);
        EXPECT_EQ(r.status, 200) << rel;
        EXPECT_EQ(r.content_type.rfind("image/", 0), 0u) << rel;
        if (r.content_type == "image/png") {
          EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << rel;
          ++pngs;
        }
        ++images;
      }
    }
  }
  EXPECT_GE(images, 3);
  EXPECT_GE(pngs, 2);
  // Searching the demo finds a heading before body lines.
  auto found = search_manuals(**source, *books, "convergence", kDefaultSearchLimit);
  ASSERT_FALSE(found.hits.empty());
  EXPECT_TRUE(found.hits[0].heading.has_value());
}

}  // namespace
}  // namespace qd::books
