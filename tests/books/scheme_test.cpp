// The "books" URI scheme: the path table over a pack and a books folder, and
// the closed and not-installed answers.
#include <gtest/gtest.h>

#include "books_fixture.h"

namespace qd::books {
namespace {

// Must equal the bytes of guide/img/flow.png in demo_files.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fake";

// Adds names that test the type table and the decoder. "gif" has no dot yet is served as
// image/gif, and "UP.PNG" and "pic.JPeG" show that case is ignored. "a%G1.txt" and "b%4" hold
// broken percent sequences that must stay as they are, and the U+FFFD name is what the path
// "/x%FF.png" decodes to. New entries go at the end, so that files[0] remains index.json.
Files scheme_files() {
  Files f = demo_files();
  f.push_back({"gif", "GIF89a"});
  f.push_back({"guide/img/UP.PNG", "upper"});
  f.push_back({"guide/pic.svg", "<svg/>"});
  f.push_back({"guide/pic.JPeG", "jpeg"});
  f.push_back({"guide/pic.webp", "webp"});
  f.push_back({"guide/pic.jpg", "jpg"});
  f.push_back({"a%G1.txt", "percent"});
  f.push_back({"b%4", "short percent"});
  f.push_back({"x\xEF\xBF\xBD.png", "replacement"});
  return f;
}

// Sends each path to a pack and to a folder with the same files, so a row with two different
// statuses marks a real difference between the two kinds of source.
TEST(BooksScheme, PathTableOverPackAndFolder) {
  const Files files = scheme_files();
  TempDir pack_dir, folder_dir;
  write_file(pack_dir / "books.pak", seal(make_zip(files)));
  write_tree(folder_dir.path() / "books", files);
  // Only the folder has this file. Both sources answer 404: the pack because the name is absent,
  // the folder because the file does not open with the program's key.
  write_file(folder_dir.path() / "books" / "guide" / "foreign.png", seal_foreign("x"));
  // Lies beside the books folder, where "../outside.png" would lead. As the file exists, the 403
  // answers must come from judging the path, not from a failed read.
  write_file(folder_dir.path() / "outside.png", "outside");
  TestManuals pack({pack_dir.path()});
  TestManuals folder({folder_dir.path()});

  struct Case {
    const char* path;  // after "books://localhost"
    int pack_status;
    int folder_status;
    const char* type;  // of a 200 answer
    std::string body;  // of a 200 answer
  };
  // The pack looks names up exactly, so "guide/./intro.md" and "guide//intro.md" are 404 there,
  // while the file system resolves both. Plain leading slashes are dropped, but an encoded one
  // survives decoding and is refused, as "/%2Fetc%2Fhostname" shows. A "." is refused only as the
  // first part of a path. Queries and fragments are cut off before the lookup.
  const Case cases[] = {
      {"/guide%2Fimg%2Fflow.png", 200, 200, "image/png", kPng},
      {"/guide/img/flow.png", 200, 200, "image/png", kPng},
      {"/guide%2fimg%2fflow.png?v=2#top", 200, 200, "image/png", kPng},
      {"/guide%2Fimg%2FUP.PNG", 200, 200, "image/png", "upper"},
      {"/gif", 200, 200, "image/gif", "GIF89a"},
      {"/guide%2Fpic.svg", 200, 200, "image/svg+xml", "<svg/>"},
      {"/guide%2Fpic.JPeG", 200, 200, "image/jpeg", "jpeg"},
      {"/guide%2Fpic.jpg", 200, 200, "image/jpeg", "jpg"},
      {"/guide%2Fpic.webp", 200, 200, "image/webp", "webp"},
      {"/guide%2Fintro.md", 200, 200, "application/octet-stream", "# Introduction\n\nPage: 1\n\nWelcome to the solver.\n"},
      {"/index.json", 200, 200, "application/octet-stream", files[0].second},
      {"///index.json", 200, 200, "application/octet-stream", files[0].second},
      {"/a%G1.txt", 200, 200, "application/octet-stream", "percent"},
      {"/b%4", 200, 200, "application/octet-stream", "short percent"},
      {"/x%FF.png", 200, 200, "image/png", "replacement"},
      {"/%252E%252E", 404, 404, "", ""},  // decoded once: "%2E%2E" is a plain name
      {"/guide%2F.%2Fintro.md", 404, 200, "application/octet-stream", ""},
      {"/guide%2F%2Fintro.md", 404, 200, "application/octet-stream", ""},
      {"/guide%2Fmissing.png", 404, 404, "", ""},
      {"/guide%2Fforeign.png", 404, 404, "", ""},
      {"/guide%2F", 200, 404, "application/octet-stream", ""},  // the pack's folder entry
      {"", 403, 403, "", ""},
      {"/", 403, 403, "", ""},
      {"///", 403, 403, "", ""},
      {"/%2E%2E%2Foutside.png", 403, 403, "", ""},
      {"/guide%2F%2E%2E%2F%2E%2E%2Foutside.png", 403, 403, "", ""},
      {"/..", 403, 403, "", ""},
      {"/%2Fetc%2Fhostname", 403, 403, "", ""},
      {"/%5Cguide%5Cintro.md", 403, 403, "", ""},
      {"/guide%5C..%5C..%5Coutside.png", 403, 403, "", ""},
      {"/C:%2Foutside.png", 403, 403, "", ""},
      {"/c%3Aoutside.png", 403, 403, "", ""},
      {"/.%2Findex.json", 403, 403, "", ""},
      {"/.", 403, 403, "", ""},
      {"/index.json%00", 403, 403, "", ""},
      {"/index.json%00.png", 403, 403, "", ""},
  };
  for (const Case& k : cases) {
    const std::string uri = std::string("books://localhost") + k.path;
    for (auto* t : {&pack, &folder}) {
      const bool is_pack = t == &pack;
      const int want = is_pack ? k.pack_status : k.folder_status;
      const ManualResponse r = serve_manual_file(t->manuals, uri);
      const std::string where = std::string(is_pack ? "pack " : "folder ") + k.path;
      EXPECT_EQ(r.status, want) << where;
      if (want == 200) {
        EXPECT_EQ(r.content_type, k.type) << where;
        // An empty body in a row that only the folder serves means "not compared here". For the
        // pack it is a real expectation: the "guide/" entry is empty.
        if (!k.body.empty() || is_pack) {
          EXPECT_EQ(r.body, k.body) << where;
        }
      } else {
        EXPECT_EQ(r.content_type, "text/plain") << where;
        EXPECT_EQ(r.body, "") << where;
      }
    }
  }
  // The folder's '.' and '//' names reach the same file as the plain name.
  EXPECT_EQ(serve_manual_file(folder.manuals, "books://localhost/guide%2F.%2Fintro.md").body,
            serve_manual_file(folder.manuals, "books://localhost/guide%2Fintro.md").body);
}

TEST(BooksScheme, ClosedAndNotInstalled) {
  TempDir installed, empty;
  write_file(installed / "books.pak", seal(make_zip(scheme_files())));
  // With open, installed manuals the first path gives 200 and the other three 403, so a uniform
  // answer below shows which check comes first.
  const char* paths[] = {"/guide%2Fimg%2Fflow.png", "/%2E%2E", "/", "/index.json%00"};

  TestManuals closed({installed.path()}, /*start_open=*/false);
  for (const char* p : paths) {
    const ManualResponse r = serve_manual_file(closed.manuals, std::string("books://localhost") + p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "");
  }
  // Refused requests must not load the pack either.
  EXPECT_FALSE(closed.manuals.loaded());

  // Here even the refused paths get 404 with a message: whether manuals are installed is settled
  // before the path is judged, and after the open flag.
  TestManuals missing({empty.path()});
  for (const char* p : paths) {
    const ManualResponse r = serve_manual_file(missing.manuals, std::string("books://localhost") + p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "manuals not installed");
  }
}

TEST(BooksScheme, DecodingAndJudgement) {
  struct Case {
    const char* uri;
    const char* path;
    bool refused;
  };
  // Decoding is a single pass: "%2541" gives "%41", not "A". In "%%41" the first "%" has no two
  // hex digits after it and stays, giving "%A". Backslashes turn into slashes, and a lone C3 byte
  // becomes U+FFFD. Only a whole ".." part is refused, so "..b" and "..." pass; a drive needs a
  // letter, so "1:x" passes and "Z:" does not. An empty path is refused.
  const Case cases[] = {
      {"books://localhost/a%2Fb", "a/b", false},
      {"books://localhost/a%2fb%", "a/b%", false},
      {"books://localhost/%41%4a%4A", "AJJ", false},
      {"books://localhost/%%41", "%A", false},
      {"books://localhost/%2541", "%41", false},
      {"books://localhost/a%5Cb", "a/b", false},
      {"books://localhost/a\\b", "a/b", false},
      {"books://localhost/a%2F.%2Fb", "a/./b", false},
      {"books://localhost/a%2F..b", "a/..b", false},
      {"books://localhost/...", "...", false},
      {"books://localhost/1:x", "1:x", false},
      {"books://localhost/a%2F..", "a/..", true},
      {"books://localhost/Z:", "Z:", true},
      {"books://localhost/%C3%A9", "\xC3\xA9", false},
      {"books://localhost/%C3", "\xEF\xBF\xBD", false},
      {"books:relative%2Fname", "relative/name", false},
      {"books://localhost", "", true},
      {"books://localhost?x", "", true},
  };
  for (const Case& k : cases) {
    // Refused paths are still decoded in full, because path_refused judges the decoded text and
    // not the URI.
    EXPECT_EQ(decode_request_path(k.uri), k.path) << k.uri;
    EXPECT_EQ(path_refused(decode_request_path(k.uri)), k.refused) << k.uri;
  }
}

}  // namespace
}  // namespace qd::books
