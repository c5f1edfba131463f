// Runtime folders and loading the package: every load error, the row rules,
// the temporary copy of chunks.db.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "kb_fixture.h"
#include "knowledge/package.h"
#include "support/test_support.h"

#if defined(KFIX_SEAL_BLOB)
#include "assets/assets.h"
#endif

namespace qd::ktest {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Only the first row contains "pump", so a search for that word in a package built from these rows
// gives exactly one hit.
json::Value good_rows() { return json::Value::array({row("Pump inlet pressure"), row("Mesh skewness")}); }

TEST(knowledge_runtimedirs, CandidatesInOrder) {
  // On Linux /proc/self/exe links to the running binary, so the expected folder does not depend on
  // the working directory.
  fs::path exe_runtime = fs::read_symlink("/proc/self/exe").parent_path() / "runtime";
  struct Case {
    std::optional<std::string> env;
    std::vector<fs::path> want;
  };
  // A set variable comes first and is taken as it is: an empty value still gives an empty path,
  // and surrounding spaces stay. The value with the byte 0xFF is not valid UTF-8 and is dropped,
  // which leaves the same two folders as an unset variable.
  const Case cases[] = {
      {"/opt/quorin/rt", {"/opt/quorin/rt", exe_runtime, KFIX_DEV_RUNTIME}},
      {std::nullopt, {exe_runtime, KFIX_DEV_RUNTIME}},
      {"", {"", exe_runtime, KFIX_DEV_RUNTIME}},
      {" /untrimmed ", {" /untrimmed ", exe_runtime, KFIX_DEV_RUNTIME}},
      {"/bad\xff", {exe_runtime, KFIX_DEV_RUNTIME}},
  };
  for (const Case& c : cases) {
    ScopedEnv env("QUORIN_RUNTIME_DIR", c.env);
    EXPECT_EQ(runtime_dir_candidates(), c.want) << c.env.value_or("(unset)");
  }
}

TEST(knowledge_runtimedirs, FirstRegularFileWins) {
  TempDir t;
  fs::create_directories(t / "a" / "QUORIN.qkb");  // a folder does not count
  fs::create_directories(t / "b");
  fs::create_directories(t / "c");
  write_file(t / "c" / "QUORIN.qkb", "x");
  fs::create_symlink(t / "c" / "QUORIN.qkb", t / "b" / "QUORIN.qkb");  // links are followed
  // Folder a is passed over because its QUORIN.qkb is a directory. Folder b then wins over c by
  // order, and the result is the folder that holds the link, not the one the link points to.
  EXPECT_EQ(find_runtime_dir({t / "missing", t / "a", t / "b", t / "c"}, "QUORIN.qkb"), t / "b");
  EXPECT_EQ(find_runtime_dir({t / "a"}, "QUORIN.qkb"), std::nullopt);
  // The demo package is packed into the development folder by the build.
  EXPECT_EQ(find_runtime_dir({KFIX_DEV_RUNTIME}, "QUORIN.qkb"), fs::path(KFIX_DEV_RUNTIME));
}

// Each case prepares one broken runtime folder and then runs an ordinary search. The package is
// loaded by the first search on a handle, so the load error has to come back as the result of that
// search, word for word.
TEST(knowledge_package, LoadErrors) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& rt)> setup;
    std::string want;  // exact text, or a prefix when it ends with "…"
  };
  const std::string manifest_ok =
      R"({"format":"brantle-qkb","version":"1","embedding_model":"m","embedding_dimension":3})";
  const Case cases[] = {
      {"not installed", [](const fs::path&) {}, "The QUORIN knowledge base (QUORIN.qkb) is not installed."},
      {"folder of that name", [](const fs::path& rt) { fs::create_directories(rt / "QUORIN.qkb"); },
       "The QUORIN knowledge base (QUORIN.qkb) is not installed."},
      {"unreadable", [](const fs::path& rt) {
         write_file(rt / "QUORIN.qkb", "x");
         fs::permissions(rt / "QUORIN.qkb", fs::perms::none);
       },
       "Cannot read …"},
      {"short sealed", [](const fs::path& rt) { write_file(rt / "QUORIN.qkb", "QDE1abcdef"); },
       "Cannot decrypt the knowledge base: …"},
      {"not a zip", [](const fs::path& rt) { write_file(rt / "QUORIN.qkb", "hello, this is no archive"); },
       "The knowledge base is not a valid qkb: …"},
      {"no manifest", [](const fs::path& rt) { make_package(rt, good_rows(), {"--omit", "manifest.json"}); },
       "The qkb has no manifest.json: …"},
      {"bad manifest and no chunks.db",
       [](const fs::path& rt) {
         // Two faults at once fix the order of the checks: a missing chunks.db is reported before
         // the manifest is parsed, so the invalid JSON is not mentioned.
         make_package(rt, good_rows(), {"--omit", "chunks.db", "--manifest-raw", "not json"});
       },
       "The qkb has no chunks.db: …"},
      {"manifest not JSON", [](const fs::path& rt) { make_package(rt, good_rows(), {"--manifest-raw", "{"}); },
       "Invalid qkb manifest: …"},
      {"missing dimension",
       [](const fs::path& rt) {
         make_package(rt, good_rows(),
                      {"--manifest-raw", R"({"format":"brantle-qkb","version":"1","embedding_model":"m"})"});
       },
       "Invalid qkb manifest: missing field `embedding_dimension`…"},
      {"dimension of the wrong type",
       [](const fs::path& rt) {
         // A number written as a string is refused, not converted, and the message quotes the
         // value it found.
         make_package(rt, good_rows(),
                      {"--manifest-raw",
                       R"({"format":"brantle-qkb","version":"1","embedding_model":"m","embedding_dimension":"3"})"});
       },
       "Invalid qkb manifest: invalid type: string \"3\"…"},
      {"format in another case",
       [](const fs::path& rt) {
         // The format name is compared with case, and the message shows it as it was written in
         // the manifest.
         make_package(rt, good_rows(),
                      {"--manifest-raw",
                       R"({"format":"Brantle-QKB","version":"1","embedding_model":"m","embedding_dimension":3})"});
       },
       "Unsupported knowledge base format \"Brantle-QKB\""},
      {"format with escapes",
       [](const fs::path& rt) {
         // The raw literal holds JSON escapes, so the parsed format is a"b\c followed by a
         // newline. The message must escape it again, which keeps the error on one line.
         make_package(rt, good_rows(),
                      {"--manifest-raw",
                       R"({"format":"a\"b\\c\n","version":"1","embedding_model":"m","embedding_dimension":3})"});
       },
       "Unsupported knowledge base format \"a\\\"b\\\\c\\n\""},
      {"chunks.db not a database",
       [&](const fs::path& rt) {
         // The junk file lies in the runtime folder, not in the cache folder, so it does not
         // disturb the check for leftovers at the end of the loop.
         write_file(rt / "junk.db", std::string(2048, 'j'));
         make_package(rt, good_rows(), {"--chunks-db-file", (rt / "junk.db").string()});
       },
       "Unexpected chunks.db layout: …"},
      {"missing column",
       [&](const fs::path& rt) {
         std::string db = (rt / "nocol.db").string();
         // Both tables exist but have only two columns each, so a check of the table names alone
         // would not catch this layout.
         testing::run_child({KFIX_PYTHON, "-c",
                             "import sqlite3,sys; sqlite3.connect(sys.argv[1]).executescript("
                             "'CREATE TABLE chunks(id, text); CREATE TABLE vectors(chunk_id, embedding);')",
                             db});
         make_package(rt, good_rows(), {"--chunks-db-file", db});
       },
       "Unexpected chunks.db layout: …"},
      {"embedding stored as text",
       [](const fs::path& rt) {
         // The "text" wrapper stores the embedding as an SQLite TEXT value where a blob is needed.
         // The expected message gives its column as index 5, counted from 0, so changing the
         // column order of the loading query would change this text.
         json::Value r = row("x");
         r["embedding"] = {{"text", "1,2,3"}};
         make_package(rt, json::Value::array({r}));
       },
       "Cannot read chunks: Invalid column type Text at index: 5, name: embedding"},
      {"null text", [](const fs::path& rt) { make_package(rt, json::Value::array({row("x"), {{"source", "s"}}})); },
       "Cannot read chunks: Invalid column type Null at index: 0, name: text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directories(t / "rt");
    c.setup(t / "rt");
    if (c.name == "unreadable" && ::geteuid() == 0) continue;  // root reads anything
    auto kb = make_kb(t / "cache", {t / "rt"});
    auto r = knowledge_search(*kb, "pump", 5);
    ASSERT_FALSE(r.ok());
    if (ends_with(c.want, "…")) {
      // The ellipsis is one character but three bytes in UTF-8, so its length is taken from the
      // string itself; cutting a single byte would leave a broken prefix that matches nothing.
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(starts_with(r.error(), prefix)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
    // Nothing of a failed load is left in the cache folder.
    if (fs::exists(t / "cache")) {
      for (const auto& e : fs::directory_iterator(t / "cache")) ADD_FAILURE() << "left behind: " << e.path();
    }
  }
}

#if defined(KFIX_SEAL_BLOB)
TEST(knowledge_package, SealedPackages) {
  TempDir t;
  write_file(t / "QUORIN.qkb", "QDE1abcdef");
  auto kb = make_kb(t / "cache", {t.path()});
  auto r = knowledge_search(*kb, "pump", 5);
  ASSERT_FALSE(r.ok());
  // The expected text is built from the error of decrypt_asset, so this checks that the reason is
  // passed on without fixing its wording here.
  EXPECT_EQ(r.error(), "Cannot decrypt the knowledge base: " + decrypt_asset("QDE1abcdef").error());

  ASSERT_TRUE(make_package(t / "sealed", good_rows(), {"--seal-with", KFIX_SEAL_BLOB}));
  // Makes sure the tool really sealed the package. A plain package would also satisfy the search
  // below and prove nothing about decryption.
  EXPECT_EQ(testing::read_file(t / "sealed" / "QUORIN.qkb").substr(0, 4), "QDE1");
  // A second handle is needed because the first one keeps its load error.
  auto kb2 = make_kb(t / "cache2", {t / "sealed"});
  auto r2 = knowledge_search(*kb2, "pump", 5);
  ASSERT_TRUE(r2.ok()) << r2.error();
  ASSERT_EQ(r2->hits.size(), 1u);
  EXPECT_EQ(r2->hits[0].text, "Pump inlet pressure");
}
#endif

TEST(knowledge_package, CacheFolderThatCannotBeCreated) {
  TempDir t;
  ASSERT_TRUE(make_package(t / "rt", good_rows()));
  // A regular file stands where a parent folder is needed, so creating the cache folder fails even
  // for root, which a permission change would not ensure.
  write_file(t / "file", "x");
  auto kb = make_kb(t / "file" / "knowledge", {t / "rt"});
  auto r = knowledge_search(*kb, "pump", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "Cannot create " + (t / "file" / "knowledge").string() + ": ")) << r.error();
}

TEST(knowledge_package, TemporaryFileThatCannotBeWritten) {
  TempDir t;
  ASSERT_TRUE(make_package(t / "rt", good_rows()));
  // The size of the unpacked chunks.db is part of the temporary file's name, so it is read from
  // the archive's own directory. The newline that print adds does no harm, as std::stoull stops at
  // it.
  auto size = testing::run_child({KFIX_PYTHON, "-c",
                                  "import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo('chunks.db').file_size)",
                                  (t / "rt" / "QUORIN.qkb").string()});
  ASSERT_EQ(size.exit_code, 0);
  // Puts a folder under the exact name the loader will choose, built from this process's id and
  // the size. With process 42 and 8192 bytes that would be kb-42-8192.tmp. Opening a folder for
  // writing then fails in a predictable way.
  fs::path blocked = t / "cache" / knowledge::temp_chunks_name(::getpid(), std::stoull(size.out));
  fs::create_directories(blocked);
  auto kb = make_kb(t / "cache", {t / "rt"});
  auto r = knowledge_search(*kb, "pump", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot write " + blocked.string() + ": Is a directory");
}

TEST(knowledge_package, RowRules) {
  TempDir t;
  // Builds a raw blob of the given number of floats, four bytes each. With the default dimension
  // of 3, blob(3) is a full vector of 12 bytes and blob(2) is too short.
  auto blob = [](int floats) {
    std::string hex;
    for (int i = 0; i < floats; ++i) hex += "0000803f";  // 1.0f little-endian
    return json::Value{{"hex", hex}};
  };
  json::Value rows = json::Value::array();
  // A document name that starts with "$" after leading blanks is replaced by one made from the
  // source: the folder and extension go, and "-" and "_" become spaces, which gives "pump curves
  // metric".
  rows.push_back(row("a", " $name", nullptr, nullptr, "docs/pump-curves_metric.pdf"));
  // "None" as a chapter counts as absent, but the match is exact: the section " None" with its
  // leading space is kept.
  rows.push_back(row("b", "$x", "None", " None", "README"));
  // A blank chapter and a section starting with "$" both count as absent. In ".profile" everything
  // from the last dot on is taken as the extension, so the document name ends up empty.
  rows.push_back(row("c", "\t$x", "   ", "$word", "notes/.profile"));
  // A real name is kept and the source is ignored. The chapter keeps its outer spaces, since
  // blanks matter only for deciding whether a value is absent; the empty section is absent.
  rows.push_back(row("d", "Real name", " Intro ", "", "a\\b\\c.d.e"));
  json::Value short_vec = row("short vector");
  // Two floats do not fit dimension 3. The chunk must still load, only with an empty embedding, so
  // that keyword search can find it.
  short_vec["vectors"] = json::Value::array({blob(2)});
  rows.push_back(short_vec);
  json::Value two = row("two vectors");
  two["vectors"] = json::Value::array({blob(3), json::Value::array({0.5, -2.0, 3.25})});
  rows.push_back(two);
  json::Value null_vec = row("null vector");
  null_vec["vectors"] = json::Value::array({nullptr});
  rows.push_back(null_vec);
  // The Greek word ends in a capital sigma, whose lowercase at the end of a word is U+03C2 and not
  // U+03C3, so lowering letter by letter without context would fail here.
  rows.push_back(row("\u6C34\u6CF5\u6D41\u91CF \u039F\u0394\u039F\u03A3 PUMP"));
  ASSERT_TRUE(make_package(t / "rt", rows));

  auto pkg = knowledge::open_knowledge_package(t / "cache", {t / "rt"});
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  EXPECT_EQ(pkg->version, "v-test");
  EXPECT_EQ(pkg->embedding_model, "test-model");
  EXPECT_EQ(pkg->model_dir, std::nullopt);
  const auto& c = pkg->chunks;
  // Eight rows give nine chunks: the row with two vectors appears twice, and rows without a usable
  // vector still appear once.
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0].document_name, "pump curves metric");
  EXPECT_EQ(c[1].document_name, "README");
  EXPECT_EQ(c[1].chapter, std::nullopt);
  EXPECT_EQ(c[1].section, std::optional<std::string>(" None"));
  EXPECT_EQ(c[2].document_name, "");
  EXPECT_EQ(c[2].chapter, std::nullopt);
  EXPECT_EQ(c[2].section, std::nullopt);
  EXPECT_EQ(c[3].document_name, "Real name");
  EXPECT_EQ(c[3].chapter, std::optional<std::string>(" Intro "));
  EXPECT_EQ(c[3].section, std::nullopt);
  EXPECT_TRUE(c[4].embedding.empty());
  // One chunk per matching vectors row (in whatever order SQLite joins them).
  EXPECT_EQ(c[5].text, "two vectors");
  EXPECT_EQ(c[6].text, "two vectors");
  std::set<std::vector<float>> got = {c[5].embedding, c[6].embedding};
  EXPECT_EQ(got, (std::set<std::vector<float>>{{1, 1, 1}, {0.5f, -2.0f, 3.25f}}));
  EXPECT_TRUE(c[7].embedding.empty());
  EXPECT_EQ(c[8].text_lower, "\u6C34\u6CF5\u6D41\u91CF \u03BF\u03B4\u03BF\u03C2 pump");
  EXPECT_TRUE(c[0].embedding.empty());

  // Backslashes separate folders too, and only the last extension is dropped.
  EXPECT_EQ(knowledge::document_name_from_source("a\\b\\c.d.e"), "c.d");
}

TEST(knowledge_package, TemporaryCopyIsRemovedAndStaleCopiesCleared) {
  TempDir t;
  ASSERT_TRUE(make_package(t / "rt", good_rows()));
  fs::create_directories(t / "cache" / "qkb-folder");
  write_file(t / "cache" / "qkb-old", "x");
  // Linux process ids stay far below this number, so the owner of this copy cannot be running.
  // Process 1 exists as long as the system runs, so its copy below must be left alone.
  write_file(t / "cache" / "kb-99999999-10.tmp", "dead process");
  write_file(t / "cache" / "kb-1-10.tmp", "a live process (init)");
  write_file(t / "cache" / "keep.txt", "x");
  auto kb = make_kb(t / "cache", {t / "rt"});
  auto r = knowledge_search(*kb, "pump", 5);
  ASSERT_TRUE(r.ok()) << r.error();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(t / "cache")) left.insert(e.path().filename().string());
  // Of the two qkb- entries only the regular file is cleared; the folder stays. The set also shows
  // that the copy made for this load is gone after a successful search.
  EXPECT_EQ(left, (std::set<std::string>{"qkb-folder", "kb-1-10.tmp", "keep.txt"}));
  EXPECT_EQ(knowledge::temp_chunks_name(42, 8192), "kb-42-8192.tmp");
}

TEST(knowledge_package, LoadErrorIsKeptForTheProcess) {
  TempDir t;
  auto kb = make_kb(t / "cache", {t / "rt"});
  EXPECT_FALSE(fs::exists(t / "cache"));  // creating the handle touches nothing
  auto first = knowledge_search(*kb, "pump", 5);
  ASSERT_FALSE(first.ok());
  // Installed between two searches on the same handle, so the equal error shows that the first
  // result is remembered and the folder is not looked at again.
  ASSERT_TRUE(make_package(t / "rt", good_rows()));
  auto second = knowledge_search(*kb, "pump", 5);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), first.error());
  // A fresh handle (the next start of the program) sees the package.
  auto kb2 = make_kb(t / "cache", {t / "rt"});
  EXPECT_TRUE(knowledge_search(*kb2, "pump", 5).ok());
}

TEST(knowledge_package, ModelFolderNames) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Slashes are allowed, but each part between them must be non-empty and neither "." nor "..", so
  // "a/" fails on its empty last part. Backslashes and zero bytes are refused. The length 3 is
  // given because a plain literal would end at the zero byte and test just "a".
  const Case cases[] = {{"e5-small", true}, {"org/e5-small", true}, {"", false},         {".", false},
                        {"..", false},       {"../x", false},        {"a/./b", false},    {"a//b", false},
                        {"/abs", false},     {"a\\b", false},        {std::string("a\0b", 3), false},
                        {"a/", false}};
  for (const Case& c : cases) EXPECT_EQ(knowledge::is_plain_relative_name(c.name), c.plain) << c.name;

  TempDir t;
  make_model_folder(t / "rt" / "models" / "good");
  make_model_folder(t / "models" / "escaped");
  // A folder named model.onnx must not pass for the model file.
  fs::create_directories(t / "rt" / "models" / "dironly" / "onnx" / "model.onnx");
  struct Install {
    std::string model;
    bool present;
  };
  const Install installs[] = {{"good", true}, {"missing", false}, {"../models/escaped", false}, {"dironly", false}};
  for (const Install& i : installs) {
    std::string manifest = json::dump(json::Value{
        {"format", "brantle-qkb"}, {"version", "1"}, {"embedding_model", i.model}, {"embedding_dimension", 3}});
    // Replaces the package in the same folder for each model name. It is opened directly below,
    // not through a handle, so no earlier result is remembered.
    ASSERT_TRUE(make_package(t / "rt", good_rows(), {"--manifest-raw", manifest}));
    auto pkg = knowledge::open_knowledge_package(t / "cache", {t / "rt"});
    // A model that is missing or badly named is no load error: the package opens and only
    // model_dir stays empty.
    ASSERT_TRUE(pkg.ok()) << pkg.error();
    EXPECT_EQ(pkg->model_dir.has_value(), i.present) << i.model;
    if (i.present) {
      EXPECT_EQ(*pkg->model_dir, t / "rt" / "models" / "good");
    }
  }
}

}  // namespace
}  // namespace qd::ktest
