// Finding and loading the manuals, the one-time cell, and reading files.
#include <gtest/gtest.h>

#include "books_fixture.h"

namespace qd::books {
namespace {

namespace fs = std::filesystem;

// Compared in full by several tests, so a change to the program's wording must be repeated here.
const char kNotInstalled[] = "The QUORIN manuals are not installed.";

// Turns a load result into one comparable string. The error is checked first because the value may
// only be read from a successful result. For a pack the number of entries is shown, so "pack of 8"
// depends on what the demo archive holds.
std::string kind_of(const Result<ManualsSource>& r) {
  if (!r.ok()) return "error: " + r.error();
  if (const auto* f = std::get_if<FolderSource>(&*r)) return "folder " + f->dir.string();
  return "pack of " + std::to_string(std::get<PackSource>(*r).entries.size());
}

TEST(ManualsSource, PackAnywhereWinsOverFolderAnywhere) {
  TempDir a, b, c;
  write_tree(a.path() / "books", demo_files());  // a complete books folder first
  write_file(c / "books.pak", seal(make_zip(demo_files())));
  const std::string folder_a = "folder " + (a.path() / "books").string();

  struct Case {
    const char* name;
    std::vector<fs::path> dirs;
    std::string want;
  };
  // In the first case a complete books folder comes first and the pack last, so stopping at the
  // first usable folder would give the wrong answer. The second case lists an empty folder first
  // to show that it is passed over.
  const Case cases[] = {
      {"pack in the last folder beats an earlier books folder", {a.path(), b.path(), c.path()}, "pack of 8"},
      {"books folder when no folder has a pack", {b.path(), a.path()}, folder_a},
      {"nothing installed", {b.path()}, std::string("error: ") + kNotInstalled},
      {"no runtime folders", {}, std::string("error: ") + kNotInstalled},
  };
  for (const Case& k : cases) EXPECT_EQ(kind_of(load_manuals_source(k.dirs)), k.want) << k.name;

  // A books folder without index.json is not used, even with its books.
  TempDir d;
  write_tree(d.path() / "books", {{"guide/book.json", "{}"}});
  EXPECT_EQ(kind_of(load_manuals_source({d.path()})), std::string("error: ") + kNotInstalled);
  // A directory named books.pak is no pack.
  fs::create_directories(d.path() / "books.pak");
  // The first folder now has both an incomplete books folder and a directory in the pack's place.
  // Neither counts as an installation or as an error, and the search goes on to the next folder.
  EXPECT_EQ(kind_of(load_manuals_source({d.path(), a.path()})), folder_a);
}

TEST(ManualsSource, BrokenPackDecidesAndNoFolderIsTried) {
  const std::string zip = make_zip(demo_files());
  struct Case {
    const char* name;
    std::string pack;
    std::string error;  // a prefix
  };
  // The cases fail at successive stages: deciphering, then opening the archive. A ZIP file ends
  // with its directory and an end record of at least 22 bytes, so cutting off 30 bytes removes
  // that record.
  const Case cases[] = {
      {"plain zip", zip, "Cannot decrypt the manuals: Not an encrypted Quorin Desk asset."},
      {"another key", seal_foreign(zip), "Cannot decrypt the manuals: The asset was encrypted with a different key."},
      {"sealed text, no zip", seal("just some text, not an archive"), "Invalid books.pak: "},
      {"truncated archive", seal(zip.substr(0, zip.size() - 30)), "Invalid books.pak: "},
  };
  for (const Case& k : cases) {
    TempDir pack_dir, folder_dir;
    write_file(pack_dir / "books.pak", k.pack);
    write_tree(folder_dir.path() / "books", demo_files());
    // The missing first folder is passed over, then the broken pack ends the search. The last
    // folder is complete and would load, so an error here means it was not used as a fallback.
    auto r = load_manuals_source({folder_dir.path() / "missing", pack_dir.path(), folder_dir.path()});
    ASSERT_FALSE(r.ok()) << k.name;
    // Finding the text at position 0 means that the message starts with it; what follows comes
    // from the archive code and is left open.
    EXPECT_EQ(r.error().rfind(k.error, 0), 0u) << k.name << ": " << r.error();
  }
}

TEST(ManualsSource, CorruptEntryFailsTheWholePack) {
  // Noise hardly compresses, so the entry keeps about 2000 bytes in the archive. The local header
  // and the name take only the first 40 or so, which puts byte 200 well inside the data. The fixed
  // seed gives the same bytes on each run.
  std::string noise(2000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string zip = make_zip({{"index.json", noise}});
  // Flip a byte inside the entry's data: the CRC-32 or the inflater notices.
  zip[200] = static_cast<char>(zip[200] ^ 0x55);
  TempDir d;
  // The archive is sealed after the damage, so deciphering succeeds and the fault can only show
  // while unpacking. The load itself must report it, before a file is asked for.
  write_file(d / "books.pak", seal(zip));
  auto r = load_manuals_source({d.path()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Invalid books.pak: ", 0), 0u) << r.error();
}

TEST(ManualsSource, PackLookupsAreExactAndKeepFolderEntries) {
  TempDir d;
  write_file(d / "books.pak", seal(make_zip(demo_files())));
  auto loaded = load_manuals_source({d.path()});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const ManualsSource& src = *loaded;
  EXPECT_EQ(*read_manual_file(src, "guide/parts/mesh.md"), "# Meshing\n\nRefine the mesh near walls.\n");
  // Folder entries of the archive are kept and can be looked up under their name with the final
  // slash.
  EXPECT_TRUE(read_manual_file(src, "guide/").ok());
  struct Case {
    const char* name;
    const char* error;
  };
  // A pack is looked up by the exact entry name: letter case, backslashes, doubled slashes and "."
  // parts are not normalised. A folder source differs for the last two, as the next test shows.
  const Case misses[] = {
      {"Guide/intro.md", "Guide/intro.md is not in the manuals"},
      {"guide\\intro.md", "guide\\intro.md is not in the manuals"},
      {"guide//intro.md", "guide//intro.md is not in the manuals"},
      {"guide/./intro.md", "guide/./intro.md is not in the manuals"},
  };
  for (const Case& k : misses) EXPECT_EQ(error_of(read_manual_file(src, k.name)), k.error);
}

TEST(ManualsSource, FolderReadsDecipherAndStayInsideTheFolder) {
  TempDir root;
  // The books folder lies two levels down so that names climbing out of it reach a real file. Were
  // outside.txt absent, those reads would fail for the wrong reason.
  const fs::path books = root.path() / "rt" / "books";
  write_tree(books, demo_files());
  write_file(books / "guide" / "sealed.md", seal("secret chapter"));
  write_file(books / "guide" / "foreign.md", seal_foreign("x"));
  write_file(books / "guide" / "short.md", "QDE");
  write_file(root.path() / "rt" / "outside.txt", "must never be served");
  write_file(root.path() / "outside.txt", "must never be served");
  const ManualsSource src = FolderSource{books};

  EXPECT_EQ(*read_manual_file(src, "guide/sealed.md"), "secret chapter");
  // A file of three bytes is served as plain text and not reported as a damaged sealed file.
  EXPECT_EQ(*read_manual_file(src, "guide/short.md"), "QDE");
  EXPECT_EQ(error_of(read_manual_file(src, "guide/foreign.md")), "The asset was encrypted with a different key.");
  EXPECT_EQ(*read_manual_file(src, "guide//intro.md"), *read_manual_file(src, "guide/intro.md"));
  EXPECT_EQ(*read_manual_file(src, "guide/./intro.md"), *read_manual_file(src, "guide/intro.md"));
  const std::string missing = error_of(read_manual_file(src, "guide/none.md"));
  EXPECT_EQ(missing, "Cannot read " + (books / "guide/none.md").string() + ": No such file or directory");

  // Names from index.json and book files are outside input too.
  const std::string refused[] = {"../outside.txt", "guide/../../outside.txt", "/etc/hostname", "./index.json",
                                 "C:outside.txt", "..\\outside.txt", "guide\\..\\..\\outside.txt",
                                 std::string("index.json\0x", 12), ""};
  // The file system would resolve some of these names to existing files, so the refusal must come
  // from the name check. The name with a NUL is built with its length of 12; as a C string it
  // would end after "index.json", which exists.
  for (const std::string& name : refused) {
    auto r = read_manual_file(src, name);
    EXPECT_FALSE(r.ok()) << name;
    if (r.ok()) {
      EXPECT_NE(*r, "must never be served");
    }
  }
}

TEST(ManualsSource, ChapterTextMustBeUtf8) {
  // The byte 0xFF never occurs in UTF-8. The good chapter keeps its byte order mark and its CRLF,
  // so the text is checked but not altered.
  const ManualsSource src = PackSource{{{"b/bad.md", "ok \xff"}, {"b/good.md", "\xEF\xBB\xBFtext\r\n"}}};
  EXPECT_EQ(error_of(chapter_text(src, "b/bad.md")), "b/bad.md is not UTF-8");
  EXPECT_EQ(*chapter_text(src, "b/good.md"), "\xEF\xBB\xBFtext\r\n");
  EXPECT_EQ(error_of(chapter_text(src, "b/none.md")), "b/none.md is not in the manuals");
}

TEST(ManualsCell, ClosedLoadsNothingAndErrorsAreSticky) {
  TempDir d;
  TestManuals t({d.path()}, /*start_open=*/false);
  EXPECT_EQ(error_of(books_list_command(t.manuals)), "The manuals are not available.");
  EXPECT_EQ(error_of(books_chapter_command(t.manuals, "guide", "intro.md")), "The manuals are not available.");
  EXPECT_EQ(error_of(books_search_command(t.manuals, "x", std::nullopt)), "The manuals are not available.");
  ManualResponse closed = serve_manual_file(t.manuals, "books://localhost/index.json");
  EXPECT_EQ(closed.status, 403);
  // A refused command must not load the manuals as a side effect.
  EXPECT_FALSE(t.manuals.loaded());

  t.open = true;
  // The first command after opening does the load. Its failure is kept as the outcome, so loaded()
  // is true from then on even though there are no manuals.
  EXPECT_EQ(error_of(books_list_command(t.manuals)), kNotInstalled);
  EXPECT_TRUE(t.manuals.loaded());
  // Installing the manuals now changes nothing until the program starts again.
  write_file(d / "books.pak", seal(make_zip(demo_files())));
  EXPECT_EQ(error_of(books_list_command(t.manuals)), kNotInstalled);
  EXPECT_EQ(error_of(books_search_command(t.manuals, "", std::nullopt)), kNotInstalled);
  // The status tells the two situations apart: 403 while closed, 404 once open but without
  // manuals.
  EXPECT_EQ(serve_manual_file(t.manuals, "books://localhost/..").status, 404);

  // A fresh cell finds the pack; closing and opening keeps what was loaded.
  TestManuals u({d.path()});
  ASSERT_TRUE(books_list_command(u.manuals).ok());
  // With the pack deleted, the last listing can succeed only from what is already in memory.
  fs::remove(d / "books.pak");
  u.open = false;
  EXPECT_EQ(error_of(books_list_command(u.manuals)), "The manuals are not available.");
  u.open = true;
  EXPECT_TRUE(books_list_command(u.manuals).ok());
}

}  // namespace
}  // namespace qd::books
