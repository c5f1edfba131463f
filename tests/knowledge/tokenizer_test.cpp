// Our tokenizer against references: the real bert-base-uncased WordPiece
// vocabulary with known ids, and SentencePiece's own ids for a Unigram model
// trained here.
#include <gtest/gtest.h>

#include "kb_fixture.h"
#include "knowledge/tokenizer.h"
#include "support/test_support.h"

namespace qd::knowledge {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<int64_t>;

// Records a failure and returns null when the JSON is refused, so each caller asserts on the
// pointer before using it. EXPECT is used here because ASSERT cannot return from a function that
// has a value to return.
std::shared_ptr<const Tokenizer> load(const std::string& text) {
  auto t = Tokenizer::from_json(text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : nullptr;
}

std::string bert_json() { return testing::read_file(ktest::fixtures_dir() / "bert-tiny" / "tokenizer.json"); }

TEST(knowledge_tokenizer, WordPieceKnownIds) {
  auto tok = load(bert_json());
  ASSERT_TRUE(tok);
  // The same row serves both calls: ids is what encode_plain gives, and the loop adds the special
  // ids for encode.
  struct Case {
    std::string text;
    Ids ids;  // without [CLS] and [SEP]
  };
  // The control character row passes an explicit length of 5, since a plain literal would end at
  // its NUL. Id 100 stands wherever the vocabulary has no match: for one CJK character, and once
  // for the whole run of 101 letters.
  const Case cases[] = {
      {"Hello, world!", {7592, 1010, 2088, 999}},
      {"HE\u0301LLO   w\u00F6rld", {7592, 2088}},           // accents stripped, lowercased
      {"\u6C34\u6CF5 pump", {1893, 100, 10216}},              // CJK split per character
      {"unaffable", {14477, 20961, 3468}},                    // word pieces
      {"Caf\u00E9 na\u00EFve", {7668, 15743}},
      {"k-epsilon", {1047, 1011, 28038}},                     // punctuation isolated
      {std::string("a\0b\tc", 5), {11113, 1039}},             // control removed, tab is space
      {std::string(101, 'x'), {100}},                         // longer than 100 characters
      {"pumps.", {15856, 1012}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tok->encode_plain(c.text), c.ids) << c.text;
    Encoding e = tok->encode(c.text, 512);
    // An empty text still becomes {101, 102}, so encode never yields an empty sequence here.
    Ids want = {101};
    want.insert(want.end(), c.ids.begin(), c.ids.end());
    want.push_back(102);
    EXPECT_EQ(e.ids, want) << c.text;
    // One text is one segment, hence type 0 throughout. The mask is as long as the ids and holds
    // no 0: the limit of 512 cuts but does not pad.
    EXPECT_EQ(e.type_ids, Ids(want.size(), 0));
    EXPECT_EQ(e.attention_mask, Ids(want.size(), 1));
  }
}

TEST(knowledge_tokenizer, TruncationKeepsSpecialTokens) {
  std::string long_text;
  // Each "pump" is the single id 10216, so the text comes to 3000 ids, far over the limit.
  for (int i = 0; i < 3000; ++i) long_text += "pump ";
  auto tj = json::parse_value(bert_json());
  ASSERT_TRUE(tj.ok());
  json::Value bert_processing = *tj;
  // Swaps in the other way of describing the same [CLS] and [SEP] wrapping, with the ids given in
  // the JSON itself. Both forms must pass the same checks below.
  bert_processing["post_processor"] = {{"type", "BertProcessing"},
                                       {"sep", json::Value::array({"[SEP]", 102})},
                                       {"cls", json::Value::array({"[CLS]", 101})}};
  for (const json::Value& j : {*tj, bert_processing}) {
    auto tok = load(json::dump(j));
    ASSERT_TRUE(tok);
    Encoding e = tok->encode(long_text, 512);
    // The limit counts the special ids too: 510 ids of text remain between 101 and 102. Cutting
    // after the wrapping would lose the closing 102.
    ASSERT_EQ(e.ids.size(), 512u);
    EXPECT_EQ(e.ids.front(), 101);
    EXPECT_EQ(e.ids[1], 10216);
    EXPECT_EQ(e.ids.back(), 102);
    EXPECT_EQ(tok->encode("Hello, world!", 512).ids, (Ids{101, 7592, 1010, 2088, 999, 102}));
  }
}

TEST(knowledge_tokenizer, UnigramMatchesSentencePiece) {
  fs::path dir = ktest::fixtures_dir() / "unigram";
  auto tok = load(testing::read_file(dir / "tokenizer.json"));
  ASSERT_TRUE(tok);
  auto ref = json::parse_value(testing::read_file(dir / "reference.json"));
  ASSERT_TRUE(ref.ok());
  // The special ids come from the reference file, so the test holds no ids of its own that must
  // follow the model.
  int64_t bos = (*ref)["bos"].get<int64_t>();
  int64_t eos = (*ref)["eos"].get<int64_t>();
  for (const json::Value& c : (*ref)["texts"]) {
    std::string text = c["text"].get<std::string>();
    Ids want = c["ids"].get<Ids>();
    // The reference pieces are printed only on a failure, to show where the split differs.
    EXPECT_EQ(tok->encode_plain(text), want) << text << " / " << json::dump(c["pieces"]);
    Ids with_specials = {bos};
    with_specials.insert(with_specials.end(), want.begin(), want.end());
    with_specials.push_back(eos);
    EXPECT_EQ(tok->encode(text, 512).ids, with_specials) << text;
  }
}

// Piece scores near the limit of a double sum to -infinity along every path;
// the best path is still a path of vocabulary pieces, never an id of -1.
TEST(knowledge_tokenizer, UnigramScoresAtTheLimitStillGiveVocabularyIds) {
  // Ids are positions in vocab: "<unk>" 0, "a" 1, U+2581 2. Two scores of -1e308 already sum past
  // the lowest double, so comparing path totals alone cannot pick a path.
  auto tok = load(R"({"pre_tokenizer": {"type": "Metaspace"},
    "model": {"type": "Unigram", "unk_id": 0,
              "vocab": [["<unk>", 0.0], ["a", -1e308], ["\u2581", -1e308]]}})");
  ASSERT_TRUE(tok);
  // Metaspace puts the U+2581 mark before each word, the first included, which gives the 2 ahead
  // of four and then two "a".
  EXPECT_EQ(tok->encode_plain("aaaa aa"), Ids({2, 1, 1, 1, 1, 2, 1, 1}));
  // "b" is not in the vocabulary and takes unk_id, 0.
  EXPECT_EQ(tok->encode_plain("ab"), Ids({2, 1, 0}));
}

// Each row replaces one member of a configuration that loads, so the refusal can only come from
// that member. A null pre-tokenizer is refused as well, and is named "null" in the error.
TEST(knowledge_tokenizer, OtherFamiliesAreRefused) {
  auto base = json::parse_value(bert_json());
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* member;
    json::Value value;
    std::string error;
  };
  const Case cases[] = {
      {"model", {{"type", "BPE"}, {"vocab", json::Value::object()}, {"merges", json::Value::array()}},
       "unsupported tokenizer model BPE"},
      {"pre_tokenizer", {{"type", "ByteLevel"}}, "unsupported tokenizer pre-tokenizer ByteLevel"},
      {"pre_tokenizer", nullptr, "unsupported tokenizer pre-tokenizer null"},
      {"normalizer", {{"type", "Lowercase"}}, "unsupported tokenizer normalizer Lowercase"},
      {"post_processor", {{"type", "RobertaProcessing"}}, "unsupported tokenizer post-processor RobertaProcessing"},
  };
  for (const Case& c : cases) {
    json::Value j = *base;
    j[c.member] = c.value;
    auto t = Tokenizer::from_json(json::dump(j));
    ASSERT_FALSE(t.ok()) << c.error;
    EXPECT_EQ(t.error(), c.error);
  }
  // JSON that is not an object and JSON that does not parse both give an error instead of
  // throwing. Their wording is left open.
  EXPECT_FALSE(Tokenizer::from_json("[1,2]").ok());
  EXPECT_FALSE(Tokenizer::from_json("{").ok());
}

}  // namespace
}  // namespace qd::knowledge
