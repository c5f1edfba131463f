// The embedding model's tokenizer, read from tokenizer.json. Two families
// are supported, the ones sentence-embedding models of this kind use:
//  * BERT WordPiece: BertNormalizer, BertPreTokenizer, WordPiece,
//    TemplateProcessing or BertProcessing;
//  * SentencePiece Unigram: Precompiled (charsmap), Replace, NFKC/NFC
//    normalizers, Metaspace, Unigram (Viterbi), TemplateProcessing.
// Anything else is refused when the file is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace qd::knowledge {

struct Encoding {
  std::vector<int64_t> ids;
  std::vector<int64_t> type_ids;
  std::vector<int64_t> attention_mask;
};

class Tokenizer {
 public:
  static Result<std::shared_ptr<const Tokenizer>> from_json(std::string_view tokenizer_json);
  virtual ~Tokenizer() = default;

  // The model's ids with the special tokens of the template, the text cut so
  // that the whole stays within `max_length` tokens.
  virtual Encoding encode(std::string_view text, size_t max_length) const = 0;
  // The ids of the text alone (no special tokens, no cut).
  virtual std::vector<int64_t> encode_plain(std::string_view text) const = 0;
};

}  // namespace qd::knowledge
