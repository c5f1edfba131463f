// Feeds arbitrary bytes to the embedding model's tokenizer. The first byte
// chooses what the rest is:
//  * even: a text (any bytes, so also invalid UTF-8) encoded by a WordPiece
//    and a SentencePiece Unigram tokenizer read from small tokenizer.json
//    files, with a maximum length taken from the input;
//  * odd: a tokenizer.json, which, when it is read, encodes a few texts.
// Every encoding has as many type ids and mask values as ids, stays within
// its maximum length (when that leaves room for the special tokens) and
// starts and ends with the template's special tokens. A Unigram model's
// plain ids are positions in its vocabulary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "knowledge/tokenizer.h"

using qd::knowledge::Encoding;
using qd::knowledge::Tokenizer;

namespace {

const char kWordPiece[] = R"({
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                 "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "pump": 4, "##s": 5, "in": 6, "##let": 7,
                      "\u6c34": 8, "\u6cf5": 9, "a": 10, "##a": 11, ".": 12, "pre": 13, "##ssure": 14}},
  "post_processor": {"type": "TemplateProcessing",
                     "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                {"Sequence": {"id": "A", "type_id": 0}},
                                {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                     "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                                        "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}}
})";

const char kUnigram[] = R"({
  "added_tokens": [{"id": 0, "content": "<s>", "special": true}, {"id": 2, "content": "</s>", "special": true}],
  "normalizer": {"type": "Sequence", "normalizers": [
      {"type": "Precompiled", "precompiled_charsmap": null},
      {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
      {"type": "NFKC"}]},
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
  "model": {"type": "Unigram", "unk_id": 3, "byte_fallback": false,
            "vocab": [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0],
                      ["\u2581pump", -3.0], ["s", -4.0], ["\u2581in", -4.5], ["let", -5.0], ["\u6c34", -6.0],
                      ["\u2581\u6c34\u6cf5", -6.5], ["a", -7.0], ["\u2581a", -7.5], ["pressure", -8.0]]},
  "post_processor": {"type": "TemplateProcessing",
                     "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                {"Sequence": {"id": "A", "type_id": 0}},
                                {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                     "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                                        "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}}
})";

struct Shape {
  int64_t first;
  int64_t last;
};

// The vocabulary size of a Unigram tokenizer.json, or 0 for other models.
int64_t unigram_size(const std::string& json_text) {
  auto v = qd::json::parse_value(json_text);
  if (!v.ok() || !v->is_object()) return 0;
  auto model = v->find("model");
  if (model == v->end() || !model->is_object() || model->value("type", std::string()) != "Unigram") return 0;
  auto vocab = model->find("vocab");
  return vocab != model->end() && vocab->is_array() ? static_cast<int64_t>(vocab->size()) : 0;
}

void check(const Tokenizer& tok, const std::string& text, size_t max_length, const Shape* shape,
           int64_t vocabulary = 0) {
  if (vocabulary > 0) {
    for (int64_t id : tok.encode_plain(text)) {
      if (id < 0 || id >= vocabulary) std::abort();
    }
  }
  Encoding e = tok.encode(text, max_length);
  if (e.type_ids.size() != e.ids.size() || e.attention_mask.size() != e.ids.size()) std::abort();
  if (shape != nullptr) {
    if (max_length >= 2 && e.ids.size() > max_length) std::abort();
    if (e.ids.size() < 2 || e.ids.front() != shape->first || e.ids.back() != shape->last) std::abort();
  }
  (void)tok.encode_plain(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    static const auto wordpiece = Tokenizer::from_json(kWordPiece);
    static const auto unigram = Tokenizer::from_json(kUnigram);
    if (!wordpiece.ok() || !unigram.ok()) std::abort();
    static const Shape wp_shape{2, 3};
    static const Shape uni_shape{0, 2};
    const size_t max_length = 2 + data[0] / 2 % 40;
    check(**wordpiece, rest, max_length, &wp_shape);
    check(**unigram, rest, max_length, &uni_shape, 14);
    check(**wordpiece, rest, 512, &wp_shape);
    check(**unigram, rest, 512, &uni_shape);
    return 0;
  }
  auto tok = Tokenizer::from_json(rest);
  if (!tok.ok()) return 0;
  const int64_t vocabulary = unigram_size(rest);
  for (const char* text : {"pump inlet pressure", "  \xE6\xB0\xB4\xE6\xB3\xB5  ", "", "\xFF\xFE a\x80"}) {
    check(**tok, text, 512, nullptr, vocabulary);
    check(**tok, text, 0, nullptr);
    check(**tok, text, 3, nullptr);
  }
  check(**tok, rest.substr(0, 256), 512, nullptr, vocabulary);
  return 0;
}
