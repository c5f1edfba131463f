// Once-per-process text cells for the built-in texts (private to assets).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qd::assets_detail {

// Holds a text made on first use. Callers that arrive while it is being made
// wait and then read the same text; once set, reads take no lock. A failed
// make leaves the cell unset, so the next call tries again.
class TextCell {
 public:
  Result<std::string> get(const std::function<Result<std::string>()>& make);

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::string text_;  // written once, under mu_, before ready_ is set
};

// Deciphers a built-in blob and checks that it is UTF-8, with the texts that
// mark a broken build: "built-in asset decrypts: ..." and "UTF-8 asset: ...".
Result<std::string> open_builtin_blob(std::string_view blob);

// The sealed bytes of a built-in blob as compiled into the program.
std::string_view builtin_blob(int which);

}  // namespace qd::assets_detail
