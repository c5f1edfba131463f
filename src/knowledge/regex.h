// Regular expressions of tokenizer.json (Oniguruma, Ruby syntax, UTF-8).
// Kept apart from the ICU code: the two libraries' headers clash.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace qd::knowledge {

class Regex {
 public:
  static Result<std::shared_ptr<Regex>> compile(const std::string& pattern);
  ~Regex();
  // Replaces every non-overlapping match with `with`.
  std::string replace_all(const std::string& s, const std::string& with) const;

 private:
  Regex() = default;
  void* re_ = nullptr;
};

}  // namespace qd::knowledge
