/*
 * Checks the sealed-asset format from both ends: the external seal_blob tool makes blobs and
 * decrypt_asset opens them, with exact error texts for each kind of damage. The same blobs then
 * feed the checks of the built-in texts, which add a UTF-8 check and a cell that makes a text once
 * for all threads. The last group covers the debug key, whose accepted codes decide between the
 * architecture help and the manuals. check_debug_key changes a process-wide flag read by
 * manuals_enabled, so the order of calls matters there, and tests that open the manuals close them
 * again or end on a key that does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "assets/text_cell.h"
#include "support/test_support.h"

namespace qd {
namespace {

using testing::read_file;
using testing::run_child;
using testing::TempDir;
using testing::write_file;

// The two messages mark two stages. Input shorter than 16 bytes or without the exact magic is not
// an asset; whatever passes that but fails to decrypt is reported as a wrong key, even when the
// cause is damage or a cut.
const std::string kNotAsset = "Not an encrypted Quorin Desk asset.";
const std::string kWrongKey = "The asset was encrypted with a different key.";
// Both codes come from the build, so the tests compare against these constants and spell neither
// code out.
const std::string kDeveloper = QD_TEST_DEVELOPER_CODE;
const std::string kManuals = QD_TEST_MANUALS_CODE;
// 64 hex digits give 32 bytes, the same length as the build's key, so the tool accepts it and only
// decryption fails.
const char kOtherKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Seals `plain` with the seal_blob tool (the build's key unless another is given).
std::string seal(const std::string& plain, const std::string& key_hex = "") {
  // The tool works on files, so the plaintext and the blob pass through a temporary folder made
  // for each call.
  TempDir dir;
  write_file(dir / "in", plain);
  std::vector<std::string> argv = {QD_SEAL_BLOB};
  if (!key_hex.empty()) argv.insert(argv.end(), {"--key-hex", key_hex});
  argv.push_back((dir / "in").string());
  argv.push_back((dir / "out").string());
  auto r = run_child(argv);
  // Not fatal, since a function that returns a value cannot use ASSERT; the tool's error output is
  // shown with the failure.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_file(dir / "out");
}

// A success is wrapped in a marker, so it cannot be mistaken for an expected error, and either
// outcome can be compared in one line.
std::string error_of(const Result<std::string>& r) { return r.ok() ? "<ok: " + *r + ">" : r.error(); }

TEST(AssetsDecrypt, TableOfBlobs) {
  const std::string text = "Hello, \xE4\xB8\x96\xE7\x95\x8C";
  const std::string good = seal(text);
  const std::string empty = seal("");
  // The overhead is fixed: 4 bytes of magic, 12 of nonce and 16 of tag. This text has 7 ASCII
  // bytes and two characters of 3 bytes, 13 in all, so its blob has 45 bytes.
  ASSERT_EQ(good.size(), text.size() + 32);
  ASSERT_EQ(empty.size(), 32u);
  struct Case {
    const char* name;
    std::string blob;
    const char* plain;  // nullptr: fails with `error`
    std::string error;
  };
  // The lengths sit on the borders. With the magic in place, 15 bytes cannot hold magic and nonce,
  // while 16 can but leave no room for a tag, so the error changes between them. From 32 bytes on
  // a blob can be valid, with an empty plaintext at exactly 32.
  const Case cases[] = {
      {"sealed text", good, "Hello, \xE4\xB8\x96\xE7\x95\x8C", ""},
      {"32 bytes: empty plaintext", empty, "", ""},
      {"empty input", "", nullptr, kNotAsset},
      {"3 bytes", "QDE", nullptr, kNotAsset},
      {"15 bytes with magic", "QDE1" + std::string(11, '\0'), nullptr, kNotAsset},
      {"lower-case magic", "qde1" + good.substr(4), nullptr, kNotAsset},
      {"other magic", "QDE2" + good.substr(4), nullptr, kNotAsset},
      {"16 bytes with magic", "QDE1" + std::string(12, '\0'), nullptr, kWrongKey},
      {"31 bytes with magic", empty.substr(0, 31), nullptr, kWrongKey},
      {"cut before the tag end", good.substr(0, good.size() - 1), nullptr, kWrongKey},
      {"one byte more", good + "x", nullptr, kWrongKey},
      {"foreign key", seal(text, kOtherKey), nullptr, kWrongKey},
      {"foreign key, empty", seal("", kOtherKey), nullptr, kWrongKey},
  };
  for (const auto& c : cases) {
    auto got = decrypt_asset(c.blob);
    if (c.plain != nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.plain) << c.name;
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.name;
    }
  }
}

// Any change of one byte makes the whole call fail; no partial plaintext.
TEST(AssetsDecrypt, EverySingleByteChangeFails) {
  // 20 bytes of text make a blob of 52 bytes, so the loops try 156 changed blobs that cover magic,
  // nonce, ciphertext and tag.
  const std::string blob = seal("twenty bytes of text");
  for (size_t i = 0; i < blob.size(); ++i) {
    // The lowest bit, the highest bit and all bits; none of the masks is zero, so each XOR really
    // changes the byte.
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string bad = blob;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      // Bytes 0 to 3 are the magic, so a change there is caught before the key is used.
      EXPECT_EQ(error_of(decrypt_asset(bad)), i < 4 ? kNotAsset : kWrongKey) << "byte " << i;
    }
  }
}

TEST(AssetsSealTool, FreshNonceAndLargeInput) {
  std::string big(3 << 20, '\0');
  // The product alone repeats every 256 bytes. The shifted term changes every 512 bytes, which
  // breaks that repetition, so blocks lost or swapped in the 3 MiB are likely to show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string a = seal(big);
  const std::string b = seal(big);
  ASSERT_EQ(a.size(), big.size() + 32);
  EXPECT_EQ(a.substr(0, 4), "QDE1");
  // Bytes 4 to 15 hold the nonce. Sealing the same input twice under one key must still give
  // different ones, as a repeated nonce would undermine the encryption.
  EXPECT_NE(a.substr(4, 12), b.substr(4, 12)) << "two seals share a nonce";
  auto got = decrypt_asset(a);
  ASSERT_TRUE(got.ok()) << got.error();
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(*got == big);
}

TEST(AssetsSealTool, RefusesBadArguments) {
  TempDir dir;
  write_file(dir / "in", "x");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // Exit code 2 stands for a wrong command line, including a key of only 2 bytes; 1 stands for a
  // well-formed call whose input cannot be read or whose output cannot be written.
  const Case cases[] = {
      {{}, 2},
      {{(dir / "in").string()}, 2},
      {{"--key-hex", "abcd", (dir / "in").string(), (dir / "out").string()}, 2},
      {{(dir / "missing").string(), (dir / "out").string()}, 1},
      {{(dir / "in").string(), (dir / "no-such-dir" / "out").string()}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {QD_SEAL_BLOB};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run_child(argv).exit_code, c.exit_code) << c.args.size();
  }
}

// The key is assembled at run time; its bytes never sit together in the program.
TEST(AssetsKey, NotStoredWhole) {
  std::string key;
  const std::string hex = QD_TEST_KEY_HEX;
  // Two hex digits make one byte. The hex text itself may well be in this test program, but it
  // does not match the raw bytes searched for below.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) key.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(key.size(), 32u);
  // On Linux this path leads to the running executable, so the search covers the code linked into
  // this very test.
  const std::string self = read_file("/proc/self/exe");
  ASSERT_GT(self.size(), 0u);
  EXPECT_EQ(self.find(key), std::string::npos);
  // The first 8 bytes are searched for on their own too, since a key split into larger pieces
  // would pass the search for the whole.
  EXPECT_EQ(self.find(key.substr(0, 8)), std::string::npos);
}

// ---- Built-in texts ----------------------------------------------------------

TEST(AssetsBuiltin, TextsMatchTheirSources) {
  struct Case {
    BuiltinText which;
    const char* file;
  };
  const Case cases[] = {
      {BuiltinText::kSystemPromptCore, "system_prompt_core.md"},
      {BuiltinText::kSystemPromptAnswering, "system_prompt_answering.md"},
      {BuiltinText::kArchitectureHelp, "architecture_help.md"},
  };
  for (const auto& c : cases) {
    auto text = builtin_text(c.which);
    ASSERT_TRUE(text.ok()) << c.file << ": " << text.error();
    EXPECT_EQ(*text, read_file(testing::source_dir() / "src/assets/texts" / c.file)) << c.file;
    // Guards the comparison above, which two empty strings would also satisfy.
    EXPECT_GT(text->size(), 1000u) << c.file;
    // The enum value doubles as the index of the blob, so the two orders have to stay in step.
    const std::string_view blob = assets_detail::builtin_blob(static_cast<int>(c.which));
    EXPECT_EQ(blob.substr(0, 4), "QDE1");
    EXPECT_EQ(blob.size(), text->size() + 32);
  }
}

TEST(AssetsBuiltin, BrokenBlobsAreReportedAsBuildDefects) {
  struct Case {
    const char* name;
    std::string blob;
    std::string error;
  };
  // The prefix of each error names the stage that failed, decryption or the UTF-8 check. Both bad
  // texts start with "ab", hence index 2: 0xFF can never occur in UTF-8, while E2 82 is the start
  // of a 3-byte character that lacks its end. The literal is split after \xFF because the hex
  // escape would otherwise swallow the "cd".
  const Case cases[] = {
      {"no magic", "garbage", "built-in asset decrypts: " + kNotAsset},
      {"foreign key", seal("text", kOtherKey), "built-in asset decrypts: " + kWrongKey},
      {"stray byte", seal("ab\xFF" "cd"), "UTF-8 asset: invalid utf-8 sequence of 1 bytes from index 2"},
      {"cut sequence", seal("ab\xE2\x82"), "UTF-8 asset: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(assets_detail::open_builtin_blob(c.blob)), c.error) << c.name;
  auto fine = assets_detail::open_builtin_blob(seal("\xC3\xA9t\xC3\xA9"));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, "\xC3\xA9t\xC3\xA9");
}

TEST(AssetsBuiltin, ConcurrentFirstUseMakesTheTextOnce) {
  assets_detail::TextCell cell;
  // Atomic because a faulty cell could run `make` in several threads at once, and the count must
  // stay right in just that case.
  std::atomic<int> makes{0};
  std::atomic<bool> go{false};
  auto make = [&]() -> Result<std::string> {
    ++makes;
    // Holds the first make open long enough for the other threads to reach the cell while it is
    // still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::string("the text");
  };
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> seen(16);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto r = cell.get(make);
      seen[i] = r.ok() ? *r : "error: " + r.error();
    });
  }
  // The threads spin until this is set, so they call the cell as nearly together as possible
  // rather than in the order they were created.
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(makes.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, "the text");
  // A call after all threads have ended must also take the kept text, so the count stays at 1.
  EXPECT_EQ(*cell.get(make), "the text");
  EXPECT_EQ(makes.load(), 1);
}

TEST(AssetsBuiltin, FailureIsNotKept) {
  assets_detail::TextCell cell;
  int makes = 0;
  auto make = [&]() -> Result<std::string> {
    // The first call fails and the second succeeds. The third must come from the cell, so `makes`
    // ends at 2; 1 would mean a kept failure, 3 a success that was not kept.
    if (++makes == 1) return err("built-in asset decrypts: broken");
    return std::string("second try");
  };
  EXPECT_EQ(error_of(cell.get(make)), "built-in asset decrypts: broken");
  EXPECT_EQ(error_of(cell.get(make)), "<ok: second try>");
  EXPECT_EQ(error_of(cell.get(make)), "<ok: second try>");
  EXPECT_EQ(makes, 2);
}

TEST(AssetsBuiltin, RealTextFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = error_of(builtin_text(BuiltinText::kSystemPromptAnswering)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // Without this, eight identical errors would satisfy the comparison above.
  EXPECT_EQ(seen[0].rfind("<ok: ", 0), 0u);
}

// ---- Debug key ---------------------------------------------------------------

TEST(AssetsDebugKey, SequenceOfKeys) {
  ASSERT_EQ(kDeveloper.size(), 4u);
  ASSERT_EQ(kManuals.size(), 4u);
  // Becomes a code that is neither of the real ones. Only the first digit is raised, at most
  // twice, so it stays four ASCII digits.
  std::string other = "0000";
  while (other == kDeveloper || other == kManuals) other[0]++;
  struct Case {
    std::string key;
    bool architecture;
    bool books;  // also what manuals_enabled is afterwards
  };
  // The order matters, because each key acts on the flag left by the one before. A refused or
  // empty key after the manuals code shows that the flag is closed, not merely left unset. White
  // space is trimmed at the ends only, Unicode spaces included; a space inside the code makes it
  // invalid.
  const Case cases[] = {
      {kDeveloper, true, false},
      {" \t" + kDeveloper + " \n", true, false},
      {kManuals, false, true},
      {"", false, false},  // closes the manuals again
      {"\xE3\x80\x80" + kManuals + "\xC2\xA0", false, true},  // ideographic and no-break space
      {kDeveloper, true, false},  // the developer code closes the manuals too
      {kManuals, false, true},
      {kManuals + "0", false, false},  // five digits
      {kManuals.substr(0, 2) + " " + kManuals.substr(2), false, false},
      {other, false, false},
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x94\xEF\xBC\x98", false, false},  // full-width digits
      {kManuals + "\xE2\x80\x8B", false, false},  // zero-width space is not white space
  };
  for (const auto& c : cases) {
    const DebugKeyAnswer got = check_debug_key(c.key);
    EXPECT_EQ(got.architecture, c.architecture) << "key '" << c.key << "'";
    EXPECT_EQ(got.books, c.books) << "key '" << c.key << "'";
    // The flag must equal the answer just given, so every check sets it anew, for refused keys as
    // well.
    EXPECT_EQ(manuals_enabled(), c.books) << "key '" << c.key << "'";
  }
}

TEST(AssetsDebugKey, SetDebugKeyAnswer) {
  // The leading space shows that the command trims its key just as check_debug_key does.
  EXPECT_EQ(json::dump(set_debug_key_command(" " + kDeveloper)), R"({"architecture":true,"books":false})");
  EXPECT_EQ(json::dump(set_debug_key_command(kManuals)), R"({"architecture":false,"books":true})");
  EXPECT_TRUE(manuals_enabled());
  EXPECT_EQ(json::dump(set_debug_key_command("")), R"({"architecture":false,"books":false})");
  EXPECT_FALSE(manuals_enabled());
}

TEST(AssetsDebugKey, HelpArchitecture) {
  const std::string refused = "A valid debug key is required (Settings \xE2\x80\xBA Debug).";
  auto help = builtin_text(BuiltinText::kArchitectureHelp);
  ASSERT_TRUE(help.ok());
  // help_architecture neither reads nor changes manuals_enabled.
  check_debug_key(kManuals);
  EXPECT_EQ(error_of(help_architecture(kDeveloper)), "<ok: " + *help + ">");
  EXPECT_EQ(error_of(help_architecture("\t" + kDeveloper + "\r\n")), "<ok: " + *help + ">");
  // Still open after two uses of the developer code, which would have closed the manuals had it
  // gone through check_debug_key.
  EXPECT_TRUE(manuals_enabled());
  // The manuals code is a valid debug key but not for this text, so it gets the same refusal as an
  // empty or overlong key.
  EXPECT_EQ(error_of(help_architecture(kManuals)), refused);
  EXPECT_EQ(error_of(help_architecture("")), refused);
  EXPECT_EQ(error_of(help_architecture(kDeveloper + "1")), refused);
  EXPECT_TRUE(manuals_enabled());
  // Closes the manuals again, so the process-wide flag does not leak into whatever runs next.
  check_debug_key("");

  auto answer = help_architecture_command(kDeveloper);
  ASSERT_TRUE(answer.ok());
  // The command gives the same text as a JSON string value, and below it passes the refusal on
  // unchanged.
  EXPECT_EQ(*answer, json::Value(*help));
  auto no = help_architecture_command("0000");
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error(), refused);
}

}  // namespace
}  // namespace qd
